// core/error_reporting: the error-reporting client. It sends error events as
// envelopes to the ingest endpoint of the configured DSN, with the program's
// release and environment, after removing identifiers from their texts, and
// holds the breadcrumbs that later events carry.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/error_reporter.h"
#include "json/value.h"
#include "runtime/executor.h"

namespace tolvex::core {

// "tolvex_desktop@<program version>".
[[nodiscard]] const std::string& error_reporting_release();
inline constexpr std::string_view kErrorReportingEnvironment = "production";
// The client holds at most this many breadcrumbs; a new one drops the oldest.
inline constexpr std::size_t kMaxBreadcrumbs = 100;

// Replaces every UUID, ULID (first character 0-7, Crockford base 32) and run
// of six or more digits standing between word boundaries by "*". Unicode
// rules: any decimal digit counts, boundaries are Unicode word boundaries.
// Text that is not valid UTF-8 is scrubbed in its valid stretches.
[[nodiscard]] std::string scrub_identifiers(std::string_view text);

// https://<public key>@<host>[:port]/<project id>
struct Dsn {
  std::string scheme;
  std::string public_key;
  std::string host;  // with ":port" when given
  std::string project_id;
  // <scheme>://<host>/api/<project id>/envelope/
  [[nodiscard]] std::string envelope_url() const;
  // <scheme>://<public key>@<host>/<project id>, as an envelope header names it.
  [[nodiscard]] std::string text() const;
};
// Fails with "invalid value for DSN".
[[nodiscard]] Result<Dsn> parse_dsn(std::string_view text);

// One error event: a message and the exceptions' (type, value) pairs, each
// with its stack frames when known.
struct ErrorEvent {
  // One stack frame; the envelope lists them outermost first.
  struct Frame {
    std::string function;                         // demangled when possible
    std::optional<std::string> package;           // the module (executable or library)
    std::optional<std::string> instruction_addr;  // "0x..."
  };
  struct Exception {
    std::string type;
    std::optional<std::string> value;
    std::vector<Frame> frames;  // outermost first; none: no stack trace
  };
  std::string event_id;  // 32 lower-case hex digits
  std::string level = "error";  // "error" or "warning"
  // This event's own tags, in order; sent as the payload's "tags" object.
  std::vector<ReportTag> tags;
  std::optional<std::string> message;
  // The scope's user, sent as "user": {"id": ...}; none: no user.
  std::optional<std::string> user_id;
  std::vector<Exception> exceptions;
  // Breadcrumb objects, oldest first; none: the client attaches its own ring.
  json::Array breadcrumbs;
};

// The hook every event passes before it is sent: scrubs the message and each
// exception value; nothing else is touched and no event is dropped.
void scrub_event(ErrorEvent& event);
// The same hook for an event payload in its JSON form: "message" (a text, or
// the "formatted" and "message" texts of an object) and the "value" of each
// entry of "exception"."values".
void scrub_event_payload(json::Object& event);

// The envelope text of `event`: header line, item header, event payload.
[[nodiscard]] std::string envelope_text(const ErrorEvent& event, const Dsn& dsn);

// The client, registered as the ErrorReporter. Events are scrubbed and sent
// in the background; a failed send is dropped (error reporting never
// reports about itself). Breadcrumbs (the program's and the web UI's) are
// kept in a ring of kMaxBreadcrumbs and attached to every later event.
//
// Threading: every member from any thread; sends run as tasks on `rt`, which
// must outlive the client. `flush` waits (outside the runtime) for the sends
// in flight, queued envelopes included, at most `timeout`.
//
//   auto client = core::ErrorReportingClient::start(config.error_reporting_dsn, rt);
//   app.manage<core::ErrorReporter>(*client);
//   (*client)->add_breadcrumb(json::Object{{"category", "ui"}, {"message", "opened settings"}});
class ErrorReportingClient final : public ErrorReporter {
 public:
  [[nodiscard]] static Result<std::shared_ptr<ErrorReportingClient>> start(std::string_view dsn,
                                                                           runtime::Runtime& rt);
  ~ErrorReportingClient() override;

  void capture_error(std::string_view message) override;
  void capture_message(ReportLevel level, std::string_view message, std::vector<ReportTag> tags) override;
  // Every later event carries this user (an id alone), until it is cleared.
  void set_user(std::optional<std::string> user_id) override;
  // Scrubs and sends one event; an event without breadcrumbs gets the ring's,
  // one without a user the scope's.
  [[nodiscard]] runtime::Awaitable<Result<void>> send(ErrorEvent event) const;
  // Sends a complete envelope text as it is (the caller has checked and
  // scrubbed it) to the DSN's envelope endpoint with the client's auth header.
  [[nodiscard]] runtime::Awaitable<Result<void>> send_envelope(std::string envelope) const;
  // send_envelope in the background; a failure is dropped. `flush` waits for it.
  void queue_envelope(std::string envelope);
  // Adds a breadcrumb (a JSON object) to the ring; one without "timestamp"
  // gets the current time in seconds since the Unix epoch.
  void add_breadcrumb(json::Object breadcrumb);
  // The ring, oldest first.
  [[nodiscard]] json::Array breadcrumbs() const;
  [[nodiscard]] const Dsn& dsn() const noexcept { return dsn_; }
  void flush(std::chrono::milliseconds timeout);

 private:
  struct State;
  ErrorReportingClient(Dsn dsn, runtime::Runtime& rt);
  // The scope's user now: an event takes it when it is captured.
  [[nodiscard]] std::optional<std::string> scope_user() const;
  // Runs `sending` as a task counted by flush.
  void track(runtime::Awaitable<Result<void>> sending);
  Dsn dsn_;
  runtime::Runtime& rt_;
  std::shared_ptr<State> state_;
};

}  // namespace tolvex::core
