#include "core/error_reporter.h"

#include "host/registry.h"

namespace tolvex::core {

void report_error(const host::Registry& registry, std::string_view message) {
  if (auto reporter = registry.try_state<ErrorReporter>()) reporter->capture_error(message);
}

}  // namespace tolvex::core
