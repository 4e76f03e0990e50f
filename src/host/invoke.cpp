/*
 * Carries a page's command call from its arguments to its answer. `Commands::dispatch` finds the
 * handler by name; argument helpers look up keys in the JSON body and convert them to typed values
 * or to error texts naming the key and command. The answer goes through a `Responder`, whose
 * copies share one state that lets a single answer through. Resource tables and channels cover
 * what outlives a call: objects known to the page by number, and a numbered stream of messages to
 * the page that opened it.
 */
#include "host/invoke.h"

#include <limits>

#include "host/app_host.h"
#include "host/windows.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tolvex::host {

std::string json_string(std::string_view text) {
  std::string out;
  // Room for the two quotes; escapes may still make the text longer.
  out.reserve(text.size() + 2);
  json::append_quoted(out, text);
  return out;
}

std::string json_text(const json::Value& value) { return json::to_string(value); }

// ---- Responder ---------------------------------------------------------------

struct Responder::State {
  State(std::string c, Sink s) : command(std::move(c)), sink(std::move(s)) {}
  // Runs when the last copy of the responder goes away. If none of them answered, the caller gets
  // this error rather than waiting forever.
  ~State() {
    if (!answered.exchange(true) && sink) sink(Answer::error("command `" + command + "` ended without an answer"));
  }
  std::string command;
  Sink sink;  // immutable after construction
  std::atomic<bool> answered{false};
};

Responder::Responder(std::string command, Sink sink)
    : state_(std::make_shared<State>(std::move(command), std::move(sink))) {}

bool Responder::respond(Answer answer) const {
  // The exchange is atomic, so of several threads answering at once one wins and the others get
  // false. The flag is set before the sink runs, so answering again from inside the sink is
  // refused too.
  if (!state_ || state_->answered.exchange(true)) return false;
  if (state_->sink) state_->sink(std::move(answer));
  return true;
}

// May already be true while the sink is still running. A responder without state counts as
// unanswered.
bool Responder::answered() const { return state_ && state_->answered.load(); }

// ---- Resource table ------------------------------------------------------------

ResourceTable::ResourceTable() : random_(std::random_device{}()) {}

std::uint32_t ResourceTable::add(std::shared_ptr<Resource> resource) {
  std::lock_guard lock(mutex_);
  std::uint32_t rid = 0;
  // Ids are random rather than consecutive and are drawn again while one is in use, so an open
  // resource is not overwritten.
  do {
    rid = static_cast<std::uint32_t>(random_());
  } while (entries_.contains(rid));
  entries_.emplace(rid, std::move(resource));
  return rid;
}

Result<void> ResourceTable::close(std::uint32_t rid) {
  std::shared_ptr<Resource> removed;  // released outside the lock
  {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return invalid(rid);
    // Moved out before the erase so that the entry's reference is dropped after the lock ends. A
    // resource destructor that uses this table would otherwise find the mutex held.
    removed = std::move(it->second);
    entries_.erase(it);
  }
  return {};
}

std::size_t ResourceTable::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

void ResourceTable::clear() {
  std::unordered_map<std::uint32_t, std::shared_ptr<Resource>> removed;
  {
    std::lock_guard lock(mutex_);
    // Swapping empties the table at once, and the resources are released after the lock ends, for
    // the same reason as in `close`.
    removed.swap(entries_);
  }
}

std::unexpected<Error> ResourceTable::invalid(std::uint32_t rid) {
  return fail("The resource id " + std::to_string(rid) + " is invalid.");
}

// ---- Channels ------------------------------------------------------------------

namespace {
constexpr std::string_view kChannelPrefix = "__channel__:";
}

// Reads a reference such as "__channel__:42" as 42. Anything else, including a sign, a space or no
// digits, gives no value.
std::optional<std::uint64_t> Channel::parse_reference(const json::Value& value) {
  const std::string* text = value.as_string();
  if (text == nullptr || !text->starts_with(kChannelPrefix)) return std::nullopt;
  std::string_view digits = std::string_view(*text).substr(kChannelPrefix.size());
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop below
  // cannot overflow. Twenty digits could.
  if (digits.empty() || digits.size() > 19) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return id;
}

void Channel::send_json(std::string text) { deliver(std::move(text)); }
void Channel::send_bytes(Bytes data) { deliver(std::move(data)); }

void Channel::deliver(std::variant<std::string, Bytes> body) {
  // Held during the delivery as well, so messages from several threads reach the web view in the
  // order of their indexes.
  std::lock_guard lock(mutex_);
  auto webview = webview_.lock();
  // The index is used up even when the web view is gone and the message is dropped.
  std::uint64_t index = next_index_++;
  if (webview) webview->deliver_to(generation_, ChannelMessage{.channel = id_, .index = index, .body = std::move(body)});
}

Result<std::shared_ptr<Channel>> take(const Invocation& invocation, const ChannelArg& spec) {
  auto value = detail::argument_value(invocation, spec.key, false);
  if (!value) return std::unexpected(value.error());
  // The key was required, so a successful lookup holds a non-null pointer.
  auto id = Channel::parse_reference(**value);
  if (!id) {
    return fail(invalid_args_text(spec.key, invocation.command,
                                  json::invalid_type_message(json::found_value(**value), "a channel")));
  }
  // Remembers which page made the call. Each message carries this number, so the web view can tell
  // the page that opened the channel from one loaded later.
  const std::uint64_t generation = invocation.webview ? invocation.webview->page_generation() : 0;
  return std::make_shared<Channel>(*id, invocation.webview, generation);
}

// ---- Argument texts and readers ----------------------------------------------------

std::string state_not_managed_text(std::string_view key, std::string_view command) {
  return "state not managed for field `" + std::string(key) + "` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(reason);
}

std::string missing_key_text(std::string_view key, std::string_view command) {
  return "command " + std::string(command) + " missing required key " + std::string(key);
}

std::string bytes_payload_text(std::string_view key, std::string_view command) {
  return "command " + std::string(command) + " expected a value for key " + std::string(key) +
         " but the IPC call used a bytes payload";
}

Error invalid_type(const json::Value& found, std::string_view expected) {
  return Error(json::invalid_type_message(json::found_value(found), expected));
}

namespace {
// For values of a fitting kind but outside the range; `invalid_type` is for values of another
// kind.
Error invalid_value(const json::Value& found, std::string_view expected) {
  return Error(json::invalid_value_message(json::found_value(found), expected));
}

template <class U>
Result<U> read_unsigned(const json::Value& value, std::string_view name) {
  // Signed integers are numbers of the wrong range, so they get the value error; strings,
  // fractions and the like fall to the type error below.
  if (value.type() == json::Value::Type::signed_integer) return std::unexpected(invalid_value(value, name));
  if (!value.is_u64()) return std::unexpected(invalid_type(value, name));
  std::uint64_t n = value.u64_unchecked();
  // For u32, 4294967295 passes and 4294967296 is refused instead of being cut to 0. For u64 the
  // test cannot fail.
  if (n > std::numeric_limits<U>::max()) return std::unexpected(invalid_value(value, name));
  return static_cast<U>(n);
}
}  // namespace

Result<std::string> ArgReader<std::string>::read(const json::Value& value) {
  if (const std::string* s = value.as_string()) return *s;
  return std::unexpected(invalid_type(value, "a string"));
}

Result<bool> ArgReader<bool>::read(const json::Value& value) {
  if (auto b = value.as_bool()) return *b;
  return std::unexpected(invalid_type(value, "a boolean"));
}

Result<std::uint64_t> ArgReader<std::uint64_t>::read(const json::Value& value) {
  return read_unsigned<std::uint64_t>(value, "u64");
}

Result<std::uint32_t> ArgReader<std::uint32_t>::read(const json::Value& value) {
  return read_unsigned<std::uint32_t>(value, "u32");
}

Result<std::int64_t> ArgReader<std::int64_t>::read(const json::Value& value) {
  if (value.type() == json::Value::Type::unsigned_integer || value.type() == json::Value::Type::signed_integer) {
    // Unsigned values above 9223372036854775807 have no i64 form and get the value error, as both
    // integer kinds are accepted here.
    if (auto n = value.as_i64()) return *n;
    return std::unexpected(invalid_value(value, "i64"));
  }
  return std::unexpected(invalid_type(value, "i64"));
}

Result<double> ArgReader<double>::read(const json::Value& value) {
  if (auto d = value.as_double()) return *d;
  return std::unexpected(invalid_type(value, "f64"));
}

namespace detail {

// This and `runtime_of` dereference `app` unchecked, so the invocation must have one.
Registry& registry_of(const Invocation& invocation) { return invocation.app->registry(); }

runtime::Runtime& runtime_of(const Invocation& invocation) { return invocation.app->runtime(); }

// Returns a pointer into the invocation's body, valid only as long as that body. A missing
// optional key succeeds with a null pointer, which callers must test before use.
Result<const json::Value*> argument_value(const Invocation& invocation, std::string_view key, bool optional) {
  const json::Value* body = std::get_if<json::Value>(&invocation.body);
  // A raw bytes body has no keys, so this fails even for optional arguments.
  if (body == nullptr) return fail(invalid_args_text(key, invocation.command, bytes_payload_text(key, invocation.command)));
  const json::Object* object = body->as_object();
  // A JSON body that is not an object is treated as one lacking the key.
  const json::Value* value = object != nullptr ? object->find(key) : nullptr;
  if (value == nullptr && !optional) {
    return fail(invalid_args_text(key, invocation.command, missing_key_text(key, invocation.command)));
  }
  return value;
}

void answer_state_not_managed(const Invocation& invocation, const StateNotManaged& error) {
  invocation.respond(Answer::error(error.what()));
}

}  // namespace detail

// False means no handler ran and nothing was answered here, so the caller still has to deal with
// the call. True only says that the handler was called; it may answer later.
bool Commands::dispatch(Invocation& invocation) const {
  auto it = entries_.find(invocation.command);
  if (it == entries_.end()) return false;
  it->second(invocation);
  return true;
}

}  // namespace tolvex::host
