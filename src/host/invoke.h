// host/invoke: command invocation. A page calls a command by name with JSON
// arguments (an object with camelCase keys) or raw bytes; the host hands the
// call to a handler, which answers exactly once: JSON text, raw bytes, or a
// failure value. Also the per-web-view resource table and progress channels.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "host/acl.h"
#include "host/service_registry.h"
#include "json/record.h"
#include "json/value.h"
#include "runtime/executor.h"

namespace tolvex::host {

class AppHost;
class WebView;

using Bytes = std::vector<std::uint8_t>;

// The compact JSON text of `text` as a JSON string.
[[nodiscard]] std::string json_string(std::string_view text);
// The compact JSON text of a value.
[[nodiscard]] std::string json_text(const json::Value& value);

// The one answer of a call: success with JSON text or raw bytes, or failure
// with a JSON value (as a rule the error's display text as a JSON string).
class Answer {
 public:
  enum class Kind : std::uint8_t { json, bytes, failure };

  [[nodiscard]] static Answer json(std::string text) { return Answer(Kind::json, std::move(text), {}); }
  [[nodiscard]] static Answer null() { return json("null"); }
  [[nodiscard]] static Answer bytes(Bytes data) { return Answer(Kind::bytes, {}, std::move(data)); }
  // A failure carrying the JSON text of its value.
  [[nodiscard]] static Answer failure_json(std::string text) { return Answer(Kind::failure, std::move(text), {}); }
  // A failure carrying `message` as a JSON string.
  [[nodiscard]] static Answer error(std::string_view message) { return failure_json(json_string(message)); }

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] bool ok() const noexcept { return kind_ != Kind::failure; }
  // The JSON text of a json or failure answer.
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  [[nodiscard]] const Bytes& data() const noexcept { return data_; }

  friend bool operator==(const Answer&, const Answer&) = default;

 private:
  Answer(Kind kind, std::string text, Bytes data) : kind_(kind), text_(std::move(text)), data_(std::move(data)) {}
  Kind kind_;
  std::string text_;
  Bytes data_;
};

// Messages from the host to a page's bridge script.
struct AnswerMessage {  // settles a pending call: `callback` on success, `error` on failure
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
  Answer answer = Answer::null();
};
struct EventMessage {  // one event for one page listener
  std::uint64_t handler = 0;   // the listener's callback id
  std::string event;           // the event name
  std::uint32_t event_id = 0;  // the listener's id
  std::string payload;         // compact JSON text
};
struct ChannelMessage {  // one message of a progress channel; `index` counts from 0
  std::uint64_t channel = 0;
  std::uint64_t index = 0;
  std::variant<std::string, Bytes> body;  // JSON text or raw bytes
};
using PageMessage = std::variant<AnswerMessage, EventMessage, ChannelMessage>;

// Delivers each answer once: the first `respond` wins, later ones are
// ignored. A call whose every copy of the responder is dropped unanswered is
// answered with the failure "command `C` ended without an answer", so no page
// call stays pending. Copies share the state; thread-safe.
class Responder {
 public:
  using Sink = std::function<void(Answer)>;

  Responder() = default;
  Responder(std::string command, Sink sink);

  // True when this call delivered the answer.
  bool respond(Answer answer) const;
  [[nodiscard]] bool answered() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Anything a command keeps in a web view's resource table.
class Resource {
 public:
  virtual ~Resource() = default;
};

// Resources of one web view under random 32-bit ids, drawn again while an id
// is taken. Thread-safe; the lock is held only for the table operation.
//
//   auto rid = webview.resources().add(std::make_shared<FetchRequest>(...));
//   auto request = webview.resources().get<FetchRequest>(rid);  // "The resource id 7 is invalid."
class ResourceTable {
 public:
  ResourceTable();

  [[nodiscard]] std::uint32_t add(std::shared_ptr<Resource> resource);
  // The entry of type T under `rid`; fails when there is none or it is of another type.
  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>> get(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return invalid(rid);
    auto typed = std::dynamic_pointer_cast<T>(it->second);
    if (!typed) return invalid(rid);
    return typed;
  }
  // Removes and returns the entry of type T under `rid` (nothing changes on failure).
  template <class T>
  [[nodiscard]] Result<std::shared_ptr<T>> take(std::uint32_t rid) {
    std::lock_guard lock(mutex_);
    auto it = entries_.find(rid);
    if (it == entries_.end()) return invalid(rid);
    auto typed = std::dynamic_pointer_cast<T>(it->second);
    if (!typed) return invalid(rid);
    entries_.erase(it);
    return typed;
  }
  // Removes the entry under `rid`, whatever its type.
  [[nodiscard]] Result<void> close(std::uint32_t rid);
  [[nodiscard]] std::size_t size() const;
  void clear();

  // "The resource id " + rid + " is invalid."
  [[nodiscard]] static std::unexpected<Error> invalid(std::uint32_t rid);

 private:
  mutable std::mutex mutex_;  // guards entries_ and random_
  std::unordered_map<std::uint32_t, std::shared_ptr<Resource>> entries_;
  std::mt19937 random_;
};

// A progress channel to the page: messages arrive in the order they are sent.
// Thread-safe.
//
//   channel.send_json(R"({"event":"Progress","data":{"chunkLength":512}})");
class Channel {
 public:
  // Messages go to the web view's page of `generation` only (a page loaded
  // later does not know the channel).
  Channel(std::uint64_t id, std::weak_ptr<WebView> webview, std::uint64_t generation = 0)
      : id_(id), webview_(std::move(webview)), generation_(generation) {}

  [[nodiscard]] std::uint64_t id() const noexcept { return id_; }
  void send_json(std::string text);
  void send(const json::Value& value) { send_json(json_text(value)); }
  void send_bytes(Bytes data);

  // A channel argument as the bridge sends it: the string "__channel__:<id>".
  [[nodiscard]] static std::optional<std::uint64_t> parse_reference(const json::Value& value);

 private:
  void deliver(std::variant<std::string, Bytes> body);

  const std::uint64_t id_;
  std::weak_ptr<WebView> webview_;
  const std::uint64_t generation_;
  std::mutex mutex_;           // guards next_index_ and keeps deliveries in index order
  std::uint64_t next_index_ = 0;
};

// What a call carries: JSON arguments or raw bytes.
using InvokeBody = std::variant<json::Value, Bytes>;

// One call of a command, as the host hands it to a handler. Whoever holds it
// owns the answer; `responder` settles the page's pending call.
struct Invocation {
  std::string command;  // the full name ("cmd_stop_recording", "plugin:http|fetch")
  InvokeBody body = json::Value(json::Object{});
  std::shared_ptr<WebView> webview;  // the calling web view (and its window)
  AppHost* app = nullptr;            // the application handle
  Responder responder;
  // The allow-list entries that admitted a page's module command and the
  // scopes assembled from them (empty for the program's own commands).
  Grant grant;

  // Answers the call; false when it was answered before.
  bool respond(Answer answer) const { return responder.respond(std::move(answer)); }
};

// A handler of calls: returns false for a command name it does not know (the
// host then answers "Command N not found"), true once it answered the call or
// handed it to a task that will.
using InvokeHandler = std::function<bool(Invocation&)>;

// ---- Taking arguments ------------------------------------------------------

// The failure texts of argument taking.
[[nodiscard]] std::string state_not_managed_text(std::string_view key, std::string_view command);
[[nodiscard]] std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
[[nodiscard]] std::string missing_key_text(std::string_view key, std::string_view command);
[[nodiscard]] std::string bytes_payload_text(std::string_view key, std::string_view command);

// Converts one JSON argument value to T. Specialised here for text, booleans,
// integers, floating point, any JSON and lists; any other type (records,
// enumerations) is read through its json::Codec.
template <class T>
struct ArgReader {
  static Result<T> read(const json::Value& value) { return json::from_value<T>(value); }
};

template <>
struct ArgReader<std::string> {
  static Result<std::string> read(const json::Value& value);
};
template <>
struct ArgReader<bool> {
  static Result<bool> read(const json::Value& value);
};
template <>
struct ArgReader<std::uint64_t> {
  static Result<std::uint64_t> read(const json::Value& value);
};
template <>
struct ArgReader<std::uint32_t> {
  static Result<std::uint32_t> read(const json::Value& value);
};
template <>
struct ArgReader<std::int64_t> {
  static Result<std::int64_t> read(const json::Value& value);
};
template <>
struct ArgReader<double> {
  static Result<double> read(const json::Value& value);
};
template <>
struct ArgReader<json::Value> {
  static Result<json::Value> read(const json::Value& value) { return value; }
};
template <class T>
struct ArgReader<std::vector<T>> {
  static Result<std::vector<T>> read(const json::Value& value);
};
[[nodiscard]] Error invalid_type(const json::Value& found, std::string_view expected);

template <class T>
Result<std::vector<T>> ArgReader<std::vector<T>>::read(const json::Value& value) {
  const json::Array* array = value.as_array();
  if (array == nullptr) return std::unexpected(invalid_type(value, "a sequence"));
  std::vector<T> out;
  out.reserve(array->size());
  for (const auto& element : *array) {
    auto item = ArgReader<T>::read(element);
    if (!item) return std::unexpected(item.error());
    out.push_back(std::move(*item));
  }
  return out;
}

// Argument kinds, taken in the order a command declares them.
template <class T>
struct Service {  // a shared service by type; `key` names it in error texts only
  std::string_view key;
  using type = std::shared_ptr<T>;
};
template <class T>
struct Required {  // a value under `key`, converted to T
  std::string_view key;
  using type = T;
};
template <class T>
struct Optional {  // a missing key and JSON null both give none
  std::string_view key;
  using type = std::optional<T>;
};
struct ChannelArg {  // a progress channel the page passed under `key`
  std::string_view key;
  using type = std::shared_ptr<Channel>;
};
struct AppHandle {  // the running application; reads nothing
  using type = AppHost*;
};
struct CallingWebView {  // the calling web view; reads nothing
  using type = std::shared_ptr<WebView>;
};
struct CommandScopeArg {  // the command scope the call was admitted with; reads nothing
  using type = ScopeValues;
};
struct GlobalScopeArg {  // the module's global scope the call was admitted with; reads nothing
  using type = ScopeValues;
};

namespace detail {
Registry& registry_of(const Invocation& invocation);
// The JSON value under `key`: Error text T2 with R2 or R1, or null for a missing optional.
Result<const json::Value*> argument_value(const Invocation& invocation, std::string_view key, bool optional);
}  // namespace detail

template <class T>
Result<std::shared_ptr<T>> take(const Invocation& invocation, const Service<T>& spec) {
  auto service = detail::registry_of(invocation).try_state<T>();
  if (!service) return fail(state_not_managed_text(spec.key, invocation.command));
  return service;
}
template <class T>
Result<T> take(const Invocation& invocation, const Required<T>& spec) {
  auto value = detail::argument_value(invocation, spec.key, false);
  if (!value) return std::unexpected(value.error());
  auto converted = ArgReader<T>::read(**value);
  if (!converted) return fail(invalid_args_text(spec.key, invocation.command, converted.error().message()));
  return converted;
}
template <class T>
Result<std::optional<T>> take(const Invocation& invocation, const Optional<T>& spec) {
  auto value = detail::argument_value(invocation, spec.key, true);
  if (!value) return std::unexpected(value.error());
  if (*value == nullptr || (*value)->is_null()) return std::optional<T>();
  auto converted = ArgReader<T>::read(**value);
  if (!converted) return fail(invalid_args_text(spec.key, invocation.command, converted.error().message()));
  return std::optional<T>(std::move(*converted));
}
[[nodiscard]] Result<std::shared_ptr<Channel>> take(const Invocation& invocation, const ChannelArg& spec);
[[nodiscard]] inline Result<AppHost*> take(const Invocation& invocation, const AppHandle&) { return invocation.app; }
[[nodiscard]] inline Result<std::shared_ptr<WebView>> take(const Invocation& invocation, const CallingWebView&) {
  return invocation.webview;
}
[[nodiscard]] inline Result<ScopeValues> take(const Invocation& invocation, const CommandScopeArg&) {
  return invocation.grant.command_scope;
}
[[nodiscard]] inline Result<ScopeValues> take(const Invocation& invocation, const GlobalScopeArg&) {
  return invocation.grant.global_scope;
}

namespace detail {
template <std::size_t I, class... Specs, class... Done>
Result<std::tuple<typename Specs::type...>> take_from(const Invocation& invocation, const std::tuple<Specs...>& specs,
                                                      std::tuple<Done...>&& done) {
  if constexpr (I == sizeof...(Specs)) {
    return std::move(done);
  } else {
    using Spec = std::tuple_element_t<I, std::tuple<Specs...>>;
    auto taken = take(invocation, std::get<I>(specs));
    if (!taken) return std::unexpected(taken.error());
    return take_from<I + 1>(invocation, specs,
                            std::tuple_cat(std::move(done), std::tuple<typename Spec::type>(std::move(*taken))));
  }
}
}  // namespace detail

// Takes every argument in order; the first failure ends the taking.
template <class... Specs>
Result<std::tuple<typename Specs::type...>> take_all(const Invocation& invocation, const std::tuple<Specs...>& specs) {
  return detail::take_from<0>(invocation, specs, std::tuple<>());
}

template <class... Specs>
[[nodiscard]] std::tuple<Specs...> args(Specs... specs) {
  return std::tuple<Specs...>(std::move(specs)...);
}

// ---- Answers ---------------------------------------------------------------

// Writes a command's result as an answer: through the type's json::Codec
// (records, enumerations), unless specialised:
//   template <> struct AnswerWriter<AuthState> { static Result<std::string> write(const AuthState&); };
template <class T>
struct AnswerWriter {
  static Result<std::string> write(const T& value) { return json::to_text(value); }
};

template <class T>
Answer to_answer(T&& outcome);

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<std::expected<T, Error>> : std::true_type {};
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// nothing → null; bool → true/false; text → JSON string; JSON value → its
// text; bytes → raw bytes; none → null; Result → its value or the error's
// text as a JSON string; Answer as is; other types through AnswerWriter (a
// write failure becomes a failure with the writer's message).
template <class T>
Answer to_answer(T&& outcome) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, Answer>) {
    return std::forward<T>(outcome);
  } else if constexpr (detail::is_result<U>::value) {
    if (!outcome) return Answer::error(outcome.error().message());
    if constexpr (std::is_void_v<typename U::value_type>) {
      return Answer::null();
    } else {
      return to_answer(std::move(*outcome));
    }
  } else if constexpr (detail::is_optional<U>::value) {
    if (!outcome) return Answer::null();
    return to_answer(std::move(*outcome));
  } else if constexpr (std::is_same_v<U, bool>) {
    return Answer::json(outcome ? "true" : "false");
  } else if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view> ||
                       std::is_same_v<U, const char*>) {
    return Answer::json(json_string(outcome));
  } else if constexpr (std::is_same_v<U, json::Value>) {
    return Answer::json(json_text(outcome));
  } else if constexpr (std::is_same_v<U, Bytes>) {
    return Answer::bytes(std::forward<T>(outcome));
  } else if constexpr (std::is_arithmetic_v<U>) {
    return Answer::json(json_text(json::Value(outcome)));
  } else {
    auto text = AnswerWriter<U>::write(outcome);
    if (!text) return Answer::error(text.error().message());
    return Answer::json(std::move(*text));
  }
}

// ---- Command tables --------------------------------------------------------

namespace detail {
template <class F, class Tuple>
using body_result_t = decltype(std::apply(std::declval<F&>(), std::declval<Tuple&&>()));

template <class T>
struct awaitable_value;
template <class T>
struct awaitable_value<runtime::Awaitable<T>> {
  using type = T;
};

void answer_state_not_managed(const Invocation& invocation, const StateNotManaged& error);
runtime::Runtime& runtime_of(const Invocation& invocation);

// Takes the arguments, runs the synchronous `body` on the calling thread and
// answers.
template <class... Specs, class F>
void run_command_now(Invocation& invocation, const std::tuple<Specs...>& specs, F& body) {
  try {
    auto taken = take_all(invocation, specs);
    if (!taken) {
      invocation.respond(Answer::error(taken.error().message()));
      return;
    }
    using R = body_result_t<F, std::tuple<typename Specs::type...>>;
    if constexpr (std::is_void_v<R>) {
      std::apply(body, std::move(*taken));
      invocation.respond(Answer::null());
    } else {
      invocation.respond(to_answer(std::apply(body, std::move(*taken))));
    }
  } catch (const StateNotManaged& e) {
    answer_state_not_managed(invocation, e);
  }
}

template <class... Specs, class F>
runtime::Awaitable<void> run_command_task(Invocation invocation, std::tuple<Specs...> specs, F body) {
  try {
    auto taken = take_all(invocation, specs);
    if (!taken) {
      invocation.respond(Answer::error(taken.error().message()));
      co_return;
    }
    using R = typename awaitable_value<body_result_t<F, std::tuple<typename Specs::type...>>>::type;
    if constexpr (std::is_void_v<R>) {
      co_await std::apply(body, std::move(*taken));
      invocation.respond(Answer::null());
    } else {
      invocation.respond(to_answer(co_await std::apply(body, std::move(*taken))));
    }
  } catch (const StateNotManaged& e) {
    answer_state_not_managed(invocation, e);
  }
}
}  // namespace detail

// Named commands of three kinds: answered at once (on the thread that
// dispatches, the main thread), run as a task of their own on the runtime, or
// blocking (run on the runtime's blocking pool through its one serial queue).
// Matching is exact. Registration happens before the table is used; dispatch
// is thread-safe.
//
//   Commands commands;
//   commands.at_once("get_device_id", args(), [] { return std::string("id"); });
//   commands.task("cmd_abort_recording", args(Service<RecordingManager>{"manager"}, Required<std::string>{"reason"}),
//                 [](std::shared_ptr<RecordingManager> m, std::string reason) -> runtime::Awaitable<Result<void>> {...});
//   commands.blocking("set_app_setting", args(Service<AppSettingsService>{"appSettingsService"}, ...),
//                     [](std::shared_ptr<AppSettingsService> s, std::string key, json::Value value) {...});
//   InvokeHandler handler = commands.handler();
class Commands {
 public:
  using Entry = std::function<void(Invocation&)>;

  // `body` takes the converted arguments and returns its outcome (see to_answer).
  template <class... Specs, class F>
  void at_once(std::string name, std::tuple<Specs...> specs, F body) {
    entries_[std::move(name)] = [specs = std::move(specs), body = std::move(body)](Invocation& invocation) mutable {
      detail::run_command_now(invocation, specs, body);
    };
  }

  // `body` returns runtime::Awaitable<outcome>; the call is handed to a new
  // task, which takes the arguments, awaits the body and answers.
  template <class... Specs, class F>
  void task(std::string name, std::tuple<Specs...> specs, F body) {
    entries_[std::move(name)] = [specs = std::move(specs), body = std::move(body)](Invocation& invocation) {
      auto& rt = detail::runtime_of(invocation);
      (void)rt.spawn(detail::run_command_task(std::move(invocation), specs, body));
    };
  }

  // `body` is plain synchronous code that may block (store reads and writes)
  // and returns its outcome, as for at_once. The call is queued on the
  // runtime's serial queue when it arrives; there, on a blocking thread, its
  // arguments are taken, the body runs and the call is answered. Blocking
  // calls therefore run one at a time, in the order they arrived, and answer
  // in that order; a body that waits holds up the blocking calls behind it,
  // never a runtime worker.
  template <class... Specs, class F>
  void blocking(std::string name, std::tuple<Specs...> specs, F body) {
    entries_[std::move(name)] = [specs = std::move(specs), body = std::move(body)](Invocation& invocation) {
      auto& rt = detail::runtime_of(invocation);
      rt.post_serial([invocation = std::move(invocation), specs, body]() mutable {
        // As with a task, any other exception ends the call unanswered; the
        // dropped invocation then answers "command `C` ended without an answer".
        try {
          detail::run_command_now(invocation, specs, body);
        } catch (...) {
        }
      });
    };
  }

  // Handles `invocation` when its command is in the table.
  bool dispatch(Invocation& invocation) const;
  [[nodiscard]] bool contains(std::string_view name) const { return entries_.contains(name); }
  // A handler over this table (the table must outlive it).
  [[nodiscard]] InvokeHandler handler() const {
    return [this](Invocation& invocation) { return dispatch(invocation); };
  }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

}  // namespace tolvex::host
