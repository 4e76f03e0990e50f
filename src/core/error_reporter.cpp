/*
 * Hands an error message to the reporter found in the registry or given directly, and drops it
 * when there is none.
 */
#include "core/error_reporter.h"

#include "host/service_registry.h"

namespace tolvex::core {

void report_error(const host::Registry& registry, std::string_view message) {
  report_error(registry.try_state<ErrorReporter>(), message);
}

void report_error(const std::shared_ptr<ErrorReporter>& reporter, std::string_view message) {
  if (reporter) reporter->capture_error(message);
}

}  // namespace tolvex::core
