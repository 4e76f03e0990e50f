#include "core/analytics.h"

#include "host/registry.h"
#include "log/log.h"

namespace tolvex::core {

void track_event(const host::Registry& registry, std::string_view event, std::optional<json::Value> properties) {
  auto service = registry.try_state<Analytics>();
  if (!service) {
    log::warn(kAnalyticsLogTarget, "Mixpanel service unavailable, dropping event '{}'", event);
    return;
  }
  service->track(event, std::move(properties));
}

}  // namespace tolvex::core
