/*
 * Turns captured messages and exceptions into envelope texts and posts them over HTTP. The capture
 * methods build an event; send fills its gaps, scrubs and serialises it; send_envelope posts the
 * result, and queue_envelope joins at that last step with a finished text. Background sends go
 * through track, which counts them in the shared State so that flush can wait for the count to
 * reach zero. One mutex in State guards the counter, the breadcrumb ring and the scope's user, and
 * it is not held while a request is under way.
 */
#include "core/error_reporting.h"

// Must stand before the include: pcre2.h maps its generic names to the 8-bit functions by this
// value.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <random>

#include "json/value.h"
#include "json/writer.h"
#include "net/http_client.h"
#include "runtime/clock.h"
#include "tolvex/tier.h"

namespace tolvex::core {

namespace {

// Verbose, case-insensitive: UUID | ULID | long digit run.
constexpr std::string_view kScrubPattern =
    "(?ix)\n"
    "        # UUID: 8-4-4-4-12 hex digits\n"
    "        \\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\\b\n"
    "        |\n"
    "        # ULID: 26 Crockford base32 chars, first char canonical (0..=7)\n"
    "        \\b[0-7][0-9A-HJ-NP-TV-Z]{25}\\b\n"
    "        |\n"
    "        # Long integer ID: 6+ consecutive digits\n"
    "        \\b\\d{6,}\\b\n"
    "        ";

// Compiled once, on first use, and kept for the life of the process; initialisation of a
// function's static is thread-safe, so concurrent first callers share one result.
const pcre2_code* scrub_code() {
  static const pcre2_code* code = [] {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kScrubPattern.data()), kScrubPattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &error, &offset, nullptr);
    // The pattern is a constant, so a failure here does not come from the text being scrubbed; the
    // process ends rather than run without a scrubber.
    if (compiled == nullptr) {
      std::fputs("sentry scrub regex is valid\n", stderr);
      std::abort();
    }
    return compiled;
  }();
  return code;
}

// Two 64-bit draws, each zero-padded to 16 hex digits, give the 32 characters; the 33rd byte of
// the buffer holds the terminator. The engine is shared and not thread-safe, hence the lock around
// both draws.
std::string random_event_id() {
  static std::mutex mutex;
  static std::mt19937_64 engine{std::random_device{}()};
  const std::lock_guard lock(mutex);
  char text[33];
  std::snprintf(text, sizeof text, "%016llx%016llx", static_cast<unsigned long long>(engine()),
                static_cast<unsigned long long>(engine()));
  return std::string(text, 32);
}

// Keeps the fraction of a second: 1500 ms after the epoch gives 1.5.
double unix_seconds_now() {
  const auto since_epoch = runtime::clock().utc_now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::duration<double>>(since_epoch).count();
}

// Rewrites the text in place; a missing member or one that is not a string stays as it is.
void scrub_text_member(json::Object& object, std::string_view key) {
  if (json::Value* value = object.find(key); value != nullptr) {
    if (std::string* text = value->as_string(); text != nullptr) *text = scrub_identifiers(*text);
  }
}

}  // namespace

// Held through a shared_ptr by the client and by each running task, so the mutex, the counter and
// the HTTP client last until the final task has let go of them.
struct ErrorReportingClient::State {
  net::HttpClient http{net::HttpClient::Options{.total_timeout = std::chrono::seconds(30),
                                                .connect_timeout = std::chrono::seconds(10)}};
  std::mutex mutex;
  // Signalled after every finished background send, not just the last; flush checks the count
  // itself.
  std::condition_variable idle;
  int in_flight = 0;                  // guarded by mutex
  std::deque<json::Value> breadcrumbs;  // guarded by mutex; oldest first, at most kMaxBreadcrumbs
  std::optional<std::string> user_id;   // guarded by mutex; the scope's user
};

const std::string& error_reporting_release() {
  static const std::string release = "tolvex_desktop@" + std::string(kAppVersion);
  return release;
}

std::string scrub_identifiers(std::string_view text) {
  const pcre2_code* code = scrub_code();
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const auto* replacement = reinterpret_cast<PCRE2_SPTR>("*");
  // A match has at least six characters and becomes a single "*", so the result is not longer than
  // the input; the extra byte is for the terminating zero that PCRE2 writes.
  std::string out(text.size() + 1, '\0');
  PCRE2_SIZE length = out.size();
  // Reads out.data() and length afresh on each call, so the same lambda serves the retry after the
  // buffer has been replaced.
  auto substitute = [&] {
    return pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                            PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, data, nullptr, replacement,
                            1, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
  };
  int rc = substitute();
  // With the overflow option PCRE2 goes on counting when the buffer is too small and leaves the
  // needed size, terminator included, in length; the second call gets exactly that much.
  if (rc == PCRE2_ERROR_NOMEMORY) {
    out.assign(length, '\0');
    rc = substitute();
  }
  pcre2_match_data_free(data);
  if (rc < 0) return std::string(text);
  // On success length no longer counts the terminator, so this trims the buffer to the text:
  // "order 123456 failed" ends as "order * failed", while "order 12345 failed" is unchanged.
  out.resize(length);
  return out;
}

Result<Dsn> parse_dsn(std::string_view text) {
  auto invalid = [] { return fail("invalid value for DSN"); };
  auto scheme_end = text.find("://");
  if (scheme_end == std::string_view::npos) return invalid();
  Dsn dsn;
  dsn.scheme = std::string(text.substr(0, scheme_end));
  if (dsn.scheme != "https" && dsn.scheme != "http") return invalid();
  std::string_view rest = text.substr(scheme_end + 3);
  auto at = rest.find('@');
  auto slash = rest.find('/');
  // The "@" has to come before the first "/", otherwise it belongs to the path and there is no key
  // part.
  if (at == std::string_view::npos || slash == std::string_view::npos || at > slash) return invalid();
  // Keeps only what precedes a ":" in the key part, so "abc:def" gives the key "abc".
  dsn.public_key = std::string(rest.substr(0, at).substr(0, rest.substr(0, at).find(':')));
  dsn.host = std::string(rest.substr(at + 1, slash - at - 1));
  dsn.project_id = std::string(rest.substr(slash + 1));
  while (!dsn.project_id.empty() && dsn.project_id.back() == '/') dsn.project_id.pop_back();
  // The project id must be all digits, which also rejects a longer path: "a/42" fails on the
  // letter and the slash, while "42/" has already lost its trailing slash and passes.
  if (dsn.public_key.empty() || dsn.host.empty() || dsn.project_id.empty() ||
      dsn.project_id.find_first_not_of("0123456789") != std::string::npos) {
    return invalid();
  }
  return dsn;
}

// The key is left out of this URL; send_envelope passes it in the X-Sentry-Auth header instead.
std::string Dsn::envelope_url() const { return scheme + "://" + host + "/api/" + project_id + "/envelope/"; }

std::string Dsn::text() const { return scheme + "://" + public_key + "@" + host + "/" + project_id; }

void scrub_event(ErrorEvent& event) {
  if (event.message) event.message = scrub_identifiers(*event.message);
  for (auto& exception : event.exceptions) {
    if (exception.value) exception.value = scrub_identifiers(*exception.value);
  }
}

void scrub_event_payload(json::Object& event) {
  if (json::Value* message = event.find("message"); message != nullptr) {
    if (std::string* text = message->as_string(); text != nullptr) {
      *text = scrub_identifiers(*text);
    } else if (json::Object* object = message->as_object(); object != nullptr) {
      scrub_text_member(*object, "formatted");
      scrub_text_member(*object, "message");
    }
  }
  // Each step yields null when the member is missing or has another type, so a payload without an
  // "exception"."values" array ends at the check below with only its message scrubbed.
  json::Value* exception = event.find("exception");
  json::Object* exception_object = exception != nullptr ? exception->as_object() : nullptr;
  json::Value* values = exception_object != nullptr ? exception_object->find("values") : nullptr;
  json::Array* entries = values != nullptr ? values->as_array() : nullptr;
  if (entries == nullptr) return;
  for (json::Value& entry : *entries) {
    if (json::Object* object = entry.as_object(); object != nullptr) scrub_text_member(*object, "value");
  }
}

// Optional parts are left out entirely when empty instead of being written as null or empty
// objects. The text is built from the event as given, so scrubbing has to happen before this call,
// as send does.
std::string envelope_text(const ErrorEvent& event, const Dsn& dsn) {
  json::Object header;
  // The same id goes into the header and the payload, so event_id must be filled before this
  // point.
  header.set("event_id", json::Value(event.event_id));
  header.set("dsn", json::Value(dsn.text()));

  json::Object payload;
  payload.set("event_id", json::Value(event.event_id));
  payload.set("level", json::Value(event.level));
  payload.set("platform", json::Value("native"));
  payload.set("release", json::Value(error_reporting_release()));
  payload.set("environment", json::Value(std::string(kErrorReportingEnvironment)));
  // This is the time at which the envelope is built, not a time stored in the event.
  payload.set("timestamp", json::Value(unix_seconds_now()));
  if (event.message) {
    json::Object message;
    message.set("formatted", json::Value(*event.message));
    payload.set("message", json::Value(std::move(message)));
  }
  if (!event.tags.empty()) {
    json::Object tags;
    for (const auto& tag : event.tags) tags.set(tag.key, json::Value(tag.value));
    payload.set("tags", json::Value(std::move(tags)));
  }
  if (event.user_id) {
    json::Object user;
    user.set("id", json::Value(*event.user_id));
    payload.set("user", json::Value(std::move(user)));
  }
  if (!event.exceptions.empty()) {
    json::Array values;
    for (const auto& exception : event.exceptions) {
      json::Object value;
      value.set("type", json::Value(exception.type));
      if (exception.value) value.set("value", json::Value(*exception.value));
      if (!exception.frames.empty()) {
        json::Array frames;
        for (const auto& frame : exception.frames) {
          json::Object entry;
          entry.set("function", json::Value(frame.function));
          if (frame.package) entry.set("package", json::Value(*frame.package));
          if (frame.instruction_addr) entry.set("instruction_addr", json::Value(*frame.instruction_addr));
          frames.push_back(json::Value(std::move(entry)));
        }
        json::Object stacktrace;
        stacktrace.set("frames", json::Value(std::move(frames)));
        value.set("stacktrace", json::Value(std::move(stacktrace)));
      }
      values.push_back(json::Value(std::move(value)));
    }
    json::Object exceptions;
    exceptions.set("values", json::Value(std::move(values)));
    payload.set("exception", json::Value(std::move(exceptions)));
  }
  if (!event.breadcrumbs.empty()) {
    json::Object breadcrumbs;
    breadcrumbs.set("values", json::Value(event.breadcrumbs));
    payload.set("breadcrumbs", json::Value(std::move(breadcrumbs)));
  }
  // Serialised ahead of the item header, which must state the payload's length in bytes; the very
  // same string is appended below, so the two agree.
  const std::string body = json::to_string(json::Value(std::move(payload)));
  json::Object item;
  item.set("type", json::Value("event"));
  item.set("length", json::Value(static_cast<std::uint64_t>(body.size())));
  return json::to_string(json::Value(std::move(header))) + "\n" + json::to_string(json::Value(std::move(item))) +
         "\n" + body + "\n";
}

Result<std::shared_ptr<ErrorReportingClient>> ErrorReportingClient::start(std::string_view dsn,
                                                                          runtime::Runtime& rt) {
  auto parsed = parse_dsn(dsn);
  if (!parsed) return std::unexpected(parsed.error());
  // Uses new because the constructor is private and out of reach for make_shared. An unusable DSN
  // has returned its error above, so a client holds only a parsed one.
  return std::shared_ptr<ErrorReportingClient>(new ErrorReportingClient(std::move(*parsed), rt));
}

ErrorReportingClient::ErrorReportingClient(Dsn dsn, runtime::Runtime& rt)
    : dsn_(std::move(dsn)), rt_(rt), state_(std::make_shared<State>()) {}

ErrorReportingClient::~ErrorReportingClient() = default;

// Fills only what the caller left empty, so an event that brings its own id, breadcrumbs or user
// keeps them. Scrubbing comes after the filling and before the serialising, which fixes the text
// that is sent.
runtime::Awaitable<Result<void>> ErrorReportingClient::send(ErrorEvent event) const {
  if (event.event_id.empty()) event.event_id = random_event_id();
  if (event.breadcrumbs.empty()) event.breadcrumbs = breadcrumbs();
  if (!event.user_id) event.user_id = scope_user();
  scrub_event(event);
  auto sending = send_envelope(envelope_text(event, dsn_));
  co_return co_await std::move(sending);
}

runtime::Awaitable<Result<void>> ErrorReportingClient::send_envelope(std::string envelope) const {
  net::Request request{
      .method = "POST",
      .url = dsn_.envelope_url(),
      .headers = {{"Content-Type", "application/x-sentry-envelope"},
                  {"X-Sentry-Auth", "Sentry sentry_key=" + dsn_.public_key +
                                        ", sentry_version=7, sentry_client=tolvex-desktop/" +
                                        std::string(kAppVersion)}},
      .body = net::RequestBody::bytes(std::move(envelope)),
  };
  // A local copy of the pointer keeps the HTTP client alive while this coroutine is suspended.
  auto state = state_;
  auto response = co_await state->http.send(std::move(request));
  if (!response) co_return std::unexpected(response.error());
  auto body = co_await response->body.read_all();
  // Only 200 counts as success; another status, even 204, becomes an error that a direct caller of
  // send sees and track discards.
  if (response->status != 200) co_return fail("error reporting answered " + response->status_text());
  co_return Result<void>();
}

// Wraps the send in a task that lowers the count again whether the send succeeded or failed.
void ErrorReportingClient::track(runtime::Awaitable<Result<void>> sending) {
  {
    const std::lock_guard lock(state_->mutex);
    // Raised before the task is spawned, so a flush called right after a capture already sees this
    // send.
    ++state_->in_flight;
  }
  // The state and the send are parameters, not captures: a coroutine copies or moves its
  // parameters into its own frame, whereas captures would vanish with the lambda at the end of
  // track.
  auto task = [](std::shared_ptr<State> s, runtime::Awaitable<Result<void>> body) -> runtime::Awaitable<void> {
    (void)co_await std::move(body);
    // Locked only after the await, so other threads can use the state during the send.
    const std::lock_guard lock(s->mutex);
    --s->in_flight;
    s->idle.notify_all();
  };
  rt_.spawn(task(state_, std::move(sending)));
}

void ErrorReportingClient::capture_error(std::string_view message) {
  ErrorEvent event;
  event.message = std::string(message);
  // Taken at capture instead of being left to send, so breadcrumbs added or a user changed
  // afterwards do not alter what this event already holds.
  event.breadcrumbs = breadcrumbs();
  event.user_id = scope_user();
  track(send(std::move(event)));
}

void ErrorReportingClient::capture_message(ReportLevel level, std::string_view message, std::vector<ReportTag> tags) {
  ErrorEvent event;
  // ReportLevel has two values, so whatever is not a warning is sent as "error".
  event.level = level == ReportLevel::warning ? "warning" : "error";
  event.message = std::string(message);
  event.tags = std::move(tags);
  event.breadcrumbs = breadcrumbs();
  event.user_id = scope_user();
  track(send(std::move(event)));
}

void ErrorReportingClient::set_user(std::optional<std::string> user_id) {
  std::lock_guard lock(state_->mutex);
  state_->user_id = std::move(user_id);
}

std::optional<std::string> ErrorReportingClient::scope_user() const {
  std::lock_guard lock(state_->mutex);
  return state_->user_id;
}

void ErrorReportingClient::queue_envelope(std::string envelope) { track(send_envelope(std::move(envelope))); }

// A caller's own "timestamp" is kept.
void ErrorReportingClient::add_breadcrumb(json::Object breadcrumb) {
  if (!breadcrumb.contains("timestamp")) breadcrumb.set("timestamp", json::Value(unix_seconds_now()));
  const std::lock_guard lock(state_->mutex);
  // Added and trimmed under one lock, so no reader sees more than kMaxBreadcrumbs entries: the
  // 101st pushes out the first.
  state_->breadcrumbs.push_back(json::Value(std::move(breadcrumb)));
  while (state_->breadcrumbs.size() > kMaxBreadcrumbs) state_->breadcrumbs.pop_front();
}

// Returns a copy made under the lock, which the caller can use while other threads add to the
// ring.
json::Array ErrorReportingClient::breadcrumbs() const {
  const std::lock_guard lock(state_->mutex);
  return json::Array(state_->breadcrumbs.begin(), state_->breadcrumbs.end());
}

// Returns when the count is zero or the time is up, without telling which. The wait releases the
// mutex, which lets finishing tasks lower the count. A send awaited directly by its caller does
// not pass through track and is not waited for.
void ErrorReportingClient::flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->idle.wait_for(lock, timeout, [&] { return state_->in_flight == 0; });
}

}  // namespace tolvex::core
