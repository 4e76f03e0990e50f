/*
 * Hands an event to the analytics service or drops it with a warning: the registry overload looks
 * the service up and passes it on to the shared_ptr overload, whose single null check covers both.
 */
#include "core/analytics.h"

#include <utility>

#include "host/service_registry.h"
#include "log/log.h"

namespace tolvex::core {

void track_event(const host::Registry& registry, std::string_view event, std::optional<json::Value> properties) {
  track_event(registry.try_state<Analytics>(), event, std::move(properties));
}

void track_event(const std::shared_ptr<Analytics>& service, std::string_view event,
                 std::optional<json::Value> properties) {
  if (!service) {
    log::warn(kAnalyticsLogTarget, "Mixpanel service unavailable, dropping event '{}'", event);
    return;
  }
  service->track(event, std::move(properties));
}

}  // namespace tolvex::core
