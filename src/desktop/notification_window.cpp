/*
 * Builds and places the notification window and links its web page to the notification service.
 * The window is built on the main thread, hidden; a page that reports ready receives the current
 * payload, and a later resize event shows the window through the service. If that show does not
 * happen within the fallback delay, a timer task shows it with the size from the ready event.
 * Listeners pass longer work to spawned coroutines, while a separate watcher moves a visible
 * window back into its corner every second.
 */
#include "desktop/notification_window.h"

#include <cmath>
#include <optional>
#include <utility>

#include "core/error_reporter.h"
#include "desktop/main_window.h"
#include "desktop/notifications.h"
#include "desktop/placement.h"
#include "host/app_host.h"
#include "json/reader.h"
#include "log/log.h"
#include "records/ui_payloads.h"
#include "runtime/timers.h"

namespace tolvex::desktop {

namespace {

constexpr std::string_view T = core::kNotificationsLogTarget;

std::string debug_opt(const std::optional<std::uint32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}

// Holding a weak_ptr lets the service be destroyed while the watcher sleeps; the strong reference
// taken after a tick is released at the end of that pass, before the next wait.
runtime::Awaitable<void> keep_notification_window_anchored(std::weak_ptr<InteractiveNotificationService> weak) {
  auto ticks = runtime::interval(std::chrono::seconds(1));
  for (;;) {
    co_await ticks.tick();
    auto service = weak.lock();
    if (!service) co_return;
    auto& app = service->app();
    auto window = app.windows().get(kNotificationLabel);
    if (!window) continue;
    auto visible = window->is_visible();
    if (!visible || !*visible) continue;
    auto size = window->outer_size();
    auto monitor = window->current_monitor();
    // A failed reading skips this pass; the next tick tries again.
    if (!size || !monitor || !*monitor) continue;
    // Dividing by both factors undoes display and text scaling: with a display scale of 2 and a
    // text factor of 1, a width of 768 is scaled by 0.5.
    const double factor = (*monitor)->scale_factor * text_scale_factor();
    const std::int32_t width = scaled(size->width, 1.0 / factor);
    const std::int32_t height = scaled(size->height, 1.0 / factor);
    (void)app.run_on_main_thread([&app, width, height] {
      position_window_bottom_right(app.windows(), kNotificationLabel, width, height, kMargin, kMargin);
    });
  }
}

json::Value idle_route() { return json::Value(json::Object{{"path", json::Value(kIdleRoute)}}); }

}  // namespace

void init_notification_window(const std::shared_ptr<InteractiveNotificationService>& service) {
  auto& app = service->app();
  // An existing window ends the call before the watcher is claimed as well.
  if (app.windows().get(kNotificationLabel)) {
    log::info(T, "[notifications] init_notification_window: window already exists");
    return;
  }
  (void)app.run_on_main_thread([service] { build_notification_window(service); });
  // The build may still be pending at this point; the watcher passes over ticks on which the
  // window does not exist.
  if (service->claim_watcher()) (void)app.runtime().spawn(keep_notification_window_anchored(service));
}

void build_notification_window(const std::shared_ptr<InteractiveNotificationService>& service) {
  auto& app = service->app();
  const double t = text_scale_factor();
  host::WindowConfig config;
  config.label = std::string(kNotificationLabel);
  config.title = "Notification";
  config.url = std::string(kIdleRoute);
  config.decorations = false;
  config.skip_taskbar = true;
  config.resizable = false;
  config.always_on_top = true;
  // A text factor of 1.25 gives 750 by 1250.
  config.inner_size = host::LogicalSize{std::round(600 * t), std::round(1000 * t)};
  config.shadow = false;
  config.visible = false;
  config.focus = false;
  config.transparent = true;
  auto created = app.windows().create(config);
  if (!created) {
    const std::string text = "[notifications] init windows build error: " + created.error().message();
    log::error(T, "{}", text);
    core::report_error(service->errors(), text);
    // No window was created, so the styling steps and the idle route are skipped.
    return;
  }
  auto& window = **created;
  set_window_topmost_tool(window, true);
  (void)window.set_visible_on_all_workspaces(true);
  set_window_logical_size(window, 600, 1000);
  position_window_bottom_right(app.windows(), kNotificationLabel, 600, 1000, kMargin, kMargin);
  // Hiding comes after styling and placing, so the window ends up hidden whatever those calls did
  // to it.
  if (auto found = app.windows().get(kNotificationLabel)) (void)found->hide();
  (void)app.events().emit(kSetRouteEvent, idle_route());
}

void show_notification_fallback(const std::shared_ptr<InteractiveNotificationService>& service,
                                std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  auto& app = service->app();
  auto window = app.windows().get(kNotificationLabel);
  if (!window) return;
  auto visible = window->is_visible();
  // An unreadable state stops the fallback just like a window already on screen.
  if (!visible || *visible) return;
  log::warn(T, "[notifications] fallback: resize_interactive did not show within 300ms, showing now");
  const auto w = static_cast<std::int32_t>(width.value_or(kDefaultWidth));
  const auto h = static_cast<std::int32_t>(height.value_or(kDefaultHeight));
  set_window_logical_size(*window, w, h);
  position_window_bottom_right(app.windows(), kNotificationLabel, w, h, kMargin, kMargin);
  show_window_topmost_no_activate(*window);
  // Marking comes after the show: show_next_async treats a current notification that is marked
  // shown while its window is hidden as stale and would clear it.
  service->mark_shown();
}

namespace {

runtime::Awaitable<void> dismiss_task(std::shared_ptr<InteractiveNotificationService> service, std::string source,
                                      bool logged) {
  if (logged) log::info(T, "[notifications] calling dismiss_interactive (no id)");
  std::optional<std::string> s = std::move(source);
  (void)co_await service->dismiss_interactive(std::move(s));
  if (logged) log::info(T, "[notifications] dismiss_interactive completed");
}

runtime::Awaitable<void> fallback_task(std::shared_ptr<InteractiveNotificationService> service,
                                       std::optional<std::uint32_t> width, std::optional<std::uint32_t> height) {
  co_await runtime::sleep(kFallbackDelay);
  // State is read after the wait, so a notification dismissed during the delay is not brought
  // back.
  if (!service->is_showing()) {
    log::info(T, "[notifications] fallback: skipping show \u2014 notification not active (dismissed or dismissing)");
    co_return;
  }
  (void)service->app().run_on_main_thread([service, width, height] { show_notification_fallback(service, width, height); });
}

runtime::Awaitable<void> resize_task(std::shared_ptr<InteractiveNotificationService> service, std::string id,
                                     std::uint32_t width, std::uint32_t height) {
  (void)co_await service->resize_interactive(std::move(id), width, height);
}

}  // namespace

// The first failing registration ends the call with its error, and the later listeners are not
// registered. The callbacks share ownership of the service, and those that spawn keep a reference
// to the runtime, which must outlive them.
Result<void> register_ui_listeners(const std::shared_ptr<InteractiveNotificationService>& service) {
  auto& events = service->app().events();
  auto& runtime = service->app().runtime();
  auto ui_ready = events.listen(kUiReadyEvent, [service, &runtime](const host::Event& event) {
    if (!service->has_current()) {
      log::warn(T, "[notifications] received notification_ui_ready without an active notification; dismissing to prevent invisible overlay");
      (void)runtime.spawn(dismiss_task(service, "orphaned-ui-ready", false));
      return;
    }
    auto payload = json::from_text<records::UiReadyEventPayload>(event.payload);
    // A payload that does not parse sends nothing and arms no fallback.
    if (!payload) return;
    log::info(T, "[notifications] notification_ui_ready: received, width={}, height={}", debug_opt(payload->width),
              debug_opt(payload->height));
    // The fallback is armed first: it waits 300 ms whatever comes next, and
    // its timer is queued before the page hears anything.
    (void)runtime.spawn(fallback_task(service, payload->width, payload->height));
    (void)service->emit_interactive_payload();
  });
  if (!ui_ready) return std::unexpected(ui_ready.error());
  auto resize = events.listen(kResizeEvent, [service, &runtime](const host::Event& event) {
    auto payload = json::from_text<records::ResizePayload>(event.payload);
    if (!payload) return;
    (void)runtime.spawn(resize_task(service, payload->id, payload->width, payload->height));
  });
  if (!resize) return std::unexpected(resize.error());
  auto dismiss = events.listen(kDismissEvent, [service, &runtime](const host::Event& event) {
    log::info(T, "[notifications] dismiss_notification event received: raw={}", event.payload);
    (void)runtime.spawn(dismiss_task(service, "event", true));
  });
  if (!dismiss) return std::unexpected(dismiss.error());
  // This handler runs directly, since handle_router_ready spawns its own asynchronous part.
  auto router = events.listen(kRouterReadyEvent, [service](const host::Event&) {
    log::info(T, "[notifications] notification_router_ready received");
    service->handle_router_ready();
  });
  if (!router) return std::unexpected(router.error());
  return {};
}

}  // namespace tolvex::desktop
