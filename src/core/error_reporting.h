// core/error_reporting: the error-reporting client. It sends error events as
// envelopes to the ingest endpoint of the configured DSN, with the program's
// release and environment, after removing identifiers from their texts.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/error_reporter.h"
#include "runtime/executor.h"

namespace tolvex::core {

// "tolvex_desktop@<program version>".
[[nodiscard]] const std::string& error_reporting_release();
inline constexpr std::string_view kErrorReportingEnvironment = "production";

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
  std::string level = "error";
  std::optional<std::string> message;
  std::vector<Exception> exceptions;
};

// The hook every event passes before it is sent: scrubs the message and each
// exception value; nothing else is touched and no event is dropped.
void scrub_event(ErrorEvent& event);

// The envelope text of `event`: header line, item header, event payload.
[[nodiscard]] std::string envelope_text(const ErrorEvent& event, const Dsn& dsn);

// The client, registered as the ErrorReporter. Events are scrubbed and sent
// in the background; a failed send is dropped (error reporting never
// reports about itself).
//
// Threading: capture_error from any thread; sends run as tasks on `rt`, which
// must outlive the client. `flush` waits (outside the runtime) for the sends
// in flight, at most `timeout`.
//
//   auto client = core::ErrorReportingClient::start(config.error_reporting_dsn, rt);
//   app.manage<core::ErrorReporter>(*client);
class ErrorReportingClient final : public ErrorReporter {
 public:
  [[nodiscard]] static Result<std::shared_ptr<ErrorReportingClient>> start(std::string_view dsn,
                                                                           runtime::Runtime& rt);
  ~ErrorReportingClient() override;

  void capture_error(std::string_view message) override;
  // Scrubs and sends one event.
  [[nodiscard]] runtime::Awaitable<Result<void>> send(ErrorEvent event) const;
  void flush(std::chrono::milliseconds timeout);

 private:
  struct State;
  ErrorReportingClient(Dsn dsn, runtime::Runtime& rt);
  Dsn dsn_;
  runtime::Runtime& rt_;
  std::shared_ptr<State> state_;
};

}  // namespace tolvex::core
