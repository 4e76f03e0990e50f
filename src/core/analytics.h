// core/analytics: the analytics service as the rest of the program calls it.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "json/value.h"

namespace tolvex::host {
class Registry;
}

namespace tolvex::core {

// The analytics service, registered in the host registry under this
// interface. `track` queues one event (name and optional properties object)
// and returns at once; a full queue drops the event inside the service.
//
// Threading: any thread.
//
//   core::track_event(app.registry(), "desktop_show_toolbar_recovered");
class Analytics {
 public:
  virtual ~Analytics() = default;
  virtual void track(std::string_view event, std::optional<json::Value> properties) = 0;
};

inline constexpr std::string_view kAnalyticsLogTarget = "tolvex_desktop::background::mixpanel";

// Hands the event to the registered service; without one logs at warning
// level "Mixpanel service unavailable, dropping event '<name>'".
void track_event(const host::Registry& registry, std::string_view event,
                 std::optional<json::Value> properties = std::nullopt);
// The same for a service a caller was given at construction: null logs the
// same warning and drops the event.
void track_event(const std::shared_ptr<Analytics>& service, std::string_view event,
                 std::optional<json::Value> properties = std::nullopt);

}  // namespace tolvex::core
