// core/error_reporter: where error-level messages go besides the log.
#pragma once

#include <memory>
#include <string_view>

namespace tolvex::host {
class Registry;
}

namespace tolvex::core {

// The error-reporting sink, registered in the host registry under this
// interface. `capture_error` sends `message` as an error event; it never
// blocks on the network and never fails (a lost event is the sink's concern).
//
// Threading: any thread.
//
//   core::report_error(app.registry(), "failed to read autostart: ...");
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void capture_error(std::string_view message) = 0;
};

// Drops every event: for builds and starts with error reporting off.
class NullErrorReporter final : public ErrorReporter {
 public:
  void capture_error(std::string_view) override {}
};

// Sends `message` to the registered reporter; nothing when none is registered.
void report_error(const host::Registry& registry, std::string_view message);
// The same for a reporter a service was given at construction; nothing when
// it is null.
void report_error(const std::shared_ptr<ErrorReporter>& reporter, std::string_view message);

}  // namespace tolvex::core
