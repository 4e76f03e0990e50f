// The desktop shell's slots: the interactive notifications, the toolbar's
// dismissal state, the tray (built in the recording services' step, see
// manage_system_tray) and its recording service; at the shared-service start
// deep links, the notification window and its listeners, the proxied-event
// listener, the toolbar and every window's events.
#include <memory>

#include "app/wire/wire.h"
#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "core/app_settings.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "core/feature_gates.h"
#include "core/focus_tracker.h"
#include "core/notification_service.h"
#include "core/recording_service.h"
#include "core/system_tray.h"
#include "core/toolbar.h"
#include "core/update_flows.h"
#include "desktop/deep_links.h"
#include "desktop/main_window.h"
#include "desktop/notification_window.h"
#include "desktop/notifications.h"
#include "desktop/toolbar.h"
#include "desktop/tray.h"
#include "desktop/window_events.h"
#include "host/deep_link.h"
#include "host/desktop_plugins.h"
#include "host/tray.h"

namespace tolvex::app {

// The tray; a host without a tray facility has none.
Result<void> manage_system_tray(host::AppHost& app) {
  // Looked up with try_state, so a missing facility is a normal outcome: the step succeeds with no
  // tray registered, and later lookups of SystemTrayManager come back empty, which is why their
  // callers test the pointer first.
  auto facility = app.try_state<host::Tray>();
  if (!facility) return {};
  // Two neighbours reach the tray later. The recording service is attached in the system_tray
  // step, because the recording manager is built after this runs. The update flows are registered
  // at the shared-service start, so .updates is normally empty here and that step calls
  // attach_update_flows.
  auto tray = std::make_shared<desktop::SystemTrayManager>(
      app, desktop::SystemTrayManager::Neighbours{.tray = facility,
                                                  .settings = app.state<core::AppSettingsService>(),
                                                  .user = app.try_state<core::CurrentUser>(),
                                                  .errors = app.try_state<core::ErrorReporter>(),
                                                  .updates = app.try_state<core::UpdateFlows>(),
                                                  .tooltip = "Tolvex"});
  // One object under two types: the shell's steps find the concrete manager to attach to or
  // refresh, while the recording manager looks up core::SystemTray when it is built. Registering
  // it after that would leave the recording manager without a tray.
  app.manage(tray);
  app.manage<core::SystemTray>(tray);
  // Both registrations are already made when this fails; the error goes to the calling step with
  // its context added.
  if (auto r = tray->listen_for_settings(); !r) return std::unexpected(r.error().with_context("failed to listen to settings"));
  return {};
}

// Each lambda runs when its slot is reached, not here, so its lookups see only what earlier steps
// have registered. Moving a step to another slot can turn a try_state result empty without any
// error.
void wire_desktop(SetupRunner& runner) {
  using Shared = SharedStateSlot;
  using Rec = RecordingServicesSlot;
  using Start = SharedServicesSlot;
  // The interactive notifications, as themselves and as the core's service;
  // the settings and the recording service reach them once registered.
  runner.fill(Shared::notification_service, [](host::AppHost& app) -> Result<void> {
    auto notifications = std::make_shared<desktop::InteractiveNotificationService>(
        app, desktop::InteractiveNotificationService::Neighbours{.api = app.state<backend::TolvexApiClient>(),
                                                                 .errors = app.try_state<core::ErrorReporter>(),
                                                                 .user = app.try_state<core::CurrentUser>()});
    // The later steps here look up the concrete type to attach neighbours, set up the window and
    // register listeners; the recording reminders and the background services use the core
    // interface.
    app.manage(notifications);
    app.manage<core::NotificationService>(notifications);
    return {};
  });
  runner.fill(Shared::toolbar_dismissal_state, registering([](host::AppHost&) {
    return std::make_shared<desktop::ToolbarDismissalState>();
  }));
  // The tray's quit and the notifications ask the recording service.
  runner.fill(Rec::system_tray, [](host::AppHost& app) -> Result<void> {
    // Empty when there is no platform recorder, since no recording manager is registered then; the
    // tray and the notifications are still attached, with an empty pointer.
    auto recording = app.try_state<core::RecordingService>();
    if (auto tray = app.try_state<desktop::SystemTrayManager>()) tray->attach_recording(recording);
    if (auto notifications = app.try_state<desktop::InteractiveNotificationService>()) {
      notifications->attach({.settings = app.try_state<core::AppSettingsService>(), .recording = recording});
    }
    return {};
  });
  runner.fill(Start::deep_link_listener, [](host::AppHost& app) -> Result<void> {
    auto links = std::make_shared<desktop::DeepLinks>(app, app.try_state<backend::AuthManager>(),
                                                      app.try_state<core::ErrorReporter>());
    app.manage(links);
    // The listener holds its own shared pointer to the links object, so the object lives at least
    // as long as the callback.
    auto listening = app.events().listen(host::kDeepLinkEvent, [links](const host::Event& e) { links->on_deep_link_event(e); });
    if (!listening) return fail(listening.error().with_context("failed to listen to deep links"));
    return {};
  });
  runner.fill(Start::notification_window, [](host::AppHost& app) -> Result<void> {
    if (auto notifications = app.try_state<desktop::InteractiveNotificationService>()) {
      desktop::init_notification_window(notifications);
    }
    return {};
  });
  runner.fill(Start::notification_listeners, [](host::AppHost& app) -> Result<void> {
    // Unlike the window step above, this one takes the notification service with state, as a
    // required neighbour, and a failure to register the listeners becomes the step's own result.
    return desktop::register_ui_listeners(app.state<desktop::InteractiveNotificationService>());
  });
  runner.fill(Start::open_main_window_listener, [](host::AppHost& app) -> Result<void> {
    // The callback keeps a reference to the host, so the host must outlive this listener.
    auto listening = app.events().listen(desktop::kOpenMainWindowEvent, [&app](const host::Event& e) {
      desktop::open_main_window_and_emit_event(app.windows(), app.events(), e);
    });
    if (!listening) return fail(listening.error().with_context("failed to listen to proxied events"));
    return {};
  });
  runner.fill(Start::toolbar_task, [](host::AppHost& app) -> Result<void> {
    auto toolbar = std::make_shared<desktop::Toolbar>(
        app, desktop::Toolbar::Neighbours{.settings = app.state<core::AppSettingsService>(),
                                          .user = app.try_state<core::CurrentUser>(),
                                          .gates = app.try_state<core::FeatureGates>(),
                                          .recording = app.try_state<core::RecordingService>(),
                                          .dismissal = app.try_state<desktop::ToolbarDismissalState>()});
    app.manage(toolbar);
    app.manage<core::Toolbar>(toolbar);
    // Listening comes before the task is spawned: if it fails, the step ends with the error and no
    // toolbar task is left running.
    if (auto r = toolbar->listen_for_changes(); !r) return fail(r.error().with_context("failed to listen to settings"));
    toolbar->spawn_toolbar_task();
    return {};
  });
  // Every window's events; the shortcuts come from the host's plugin (a
  // host without it, as in partial set-ups, has no handler).
  runner.fill_after(Start::toolbar_task, [](host::AppHost& app) -> Result<void> {
    auto shortcuts = app.try_state<host::GlobalShortcuts>();
    if (!shortcuts) return {};
    // Running after the toolbar step lets this lookup find the toolbar registered there; earlier,
    // .toolbar would be empty.
    auto handler = std::make_shared<desktop::WindowEvents>(
        app, desktop::WindowEvents::Neighbours{.shortcuts = shortcuts,
                                               .toolbar = app.try_state<desktop::Toolbar>(),
                                               .focus = app.try_state<core::AppFocusTracker>(),
                                               .tray = app.try_state<desktop::SystemTrayManager>(),
                                               .gates = app.try_state<core::FeatureGates>()});
    app.manage(handler);
    app.windows().set_event_handler([handler](host::Window& w, host::WindowEvent& e) { handler->on_window_event(w, e); });
    return {};
  });
}

}  // namespace tolvex::app
