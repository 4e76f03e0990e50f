// desktop/notification_window: the one window every interactive notification
// appears in ("notification", created hidden at start-up and kept), the
// listeners of its web UI's events, the 300 ms safety net that shows a
// notification whose UI never asked to be shown, and the watcher that keeps
// a visible notification anchored at the bottom right.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tolvex::host {
class AppHost;
class Window;
}  // namespace tolvex::host

namespace tolvex::desktop {

class InteractiveNotificationService;

inline constexpr std::string_view kRouterReadyEvent = "notification_router_ready";
inline constexpr std::string_view kUiReadyEvent = "notification_ui_ready";
inline constexpr std::string_view kResizeEvent = "notification_resize";
inline constexpr std::string_view kDismissEvent = "dismiss_notification";
inline constexpr auto kFallbackDelay = std::chrono::milliseconds(300);
inline constexpr std::int32_t kDefaultWidth = 384;
inline constexpr std::int32_t kDefaultHeight = 160;
inline constexpr std::int32_t kMargin = 12;

// Creates the window on the main thread unless it exists, and starts the
// anchoring watcher once per service.
void init_notification_window(const std::shared_ptr<InteractiveNotificationService>& service);
// Main thread: creates, styles and places the window, hidden, on the idle route.
void build_notification_window(const std::shared_ptr<InteractiveNotificationService>& service);
// The four listeners, in order: ui-ready, resize, dismiss, router-ready.
[[nodiscard]] Result<void> register_ui_listeners(const std::shared_ptr<InteractiveNotificationService>& service);
// Main thread: the fallback show, when the window is not visible yet.
void show_notification_fallback(const std::shared_ptr<InteractiveNotificationService>& service,
                                std::optional<std::uint32_t> width, std::optional<std::uint32_t> height);

}  // namespace tolvex::desktop
