// core/error_reporter: where error-level messages go besides the log.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::host {
class Registry;
}

namespace tolvex::core {

// A tag of one reported event: a key and its text.
struct ReportTag {
  std::string key;
  std::string value;
  friend bool operator==(const ReportTag&, const ReportTag&) = default;
};

enum class ReportLevel { warning, error };

// The error-reporting sink, registered in the host registry under this
// interface. `capture_error` sends `message` as an error event;
// `capture_message` sends it at `level` with `tags`, which belong to that one
// event (no later event carries them). Neither blocks on the network nor fails
// (a lost event is the sink's concern). A sink without tagged messages sends
// an error-level one as a plain error event and drops a warning.
//
// Threading: any thread.
//
//   core::report_error(app.registry(), "failed to read autostart: ...");
//   reporter->capture_message(core::ReportLevel::warning, "upload item expired", {{"item_id", id}});
class ErrorReporter {
 public:
  virtual ~ErrorReporter() = default;
  virtual void capture_error(std::string_view message) = 0;
  virtual void capture_message(ReportLevel level, std::string_view message, std::vector<ReportTag> /*tags*/) {
    if (level == ReportLevel::error) capture_error(message);
  }
  // The user of the current scope: set (an id alone) or cleared (none).
  // Nothing where error reporting is off.
  virtual void set_user(std::optional<std::string> /*user_id*/) {}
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
