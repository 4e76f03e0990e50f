// The core's slots: app state, focus, the forced-update blocker, settings,
// the remote-speaker slot; at the shared-service start the sign-in's sync
// listener, the autostart entry and the one-time recoveries.
#include <memory>

#include "app/wire/wire.h"
#include "backend/auth_manager.h"
#include "background/analytics_service.h"
#include "core/analytics_opt_in.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/autostart.h"
#include "core/config.h"
#include "core/focus_tracker.h"
#include "core/forced_update_blocker.h"
#include "core/recoveries.h"
#include "core/remote_speaker.h"
#include "desktop/tray.h"
#include "host/events.h"
#include "host/store.h"
#include "platform/dialogs.h"
#include "uploads/report_assets.h"

namespace tolvex::app {

void on_shared_auth_state_changed(host::AppHost& app, const host::Event& /*event*/) {
  (void)app.runtime().spawn(on_auth_change_sync_task(app));
  if (auto tray = app.try_state<desktop::SystemTrayManager>()) {
    (void)app.run_on_main_thread([tray] { tray->refresh(); });
  }
}

runtime::Awaitable<void> on_auth_change_sync_task(host::AppHost& app) {
  warn_on_failure(app.state<core::AutostartService>()->sync(), "failed to sync autostart setting on auth change");
  warn_on_failure(core::mixpanel_v120_recovery(app), "failed to run mixpanel v1.20 recovery on auth change");
  warn_on_failure(core::show_toolbar_recovery(app), "failed to run show toolbar recovery on auth change");
  co_return;
}

void wire_core(SetupRunner& runner) {
  using Shared = SharedStateSlot;
  using Start = SharedServicesSlot;
  runner.fill(Shared::app_initialization_state, registering([](host::AppHost&) {
    return std::make_shared<core::AppInitializationState>();
  }));
  runner.fill(Shared::persisted_desktop_app_state, registering([](host::AppHost& app) {
    return core::PersistedDesktopAppState::init(app.state<host::Stores>());
  }));
  runner.fill(Shared::focus_tracker, registering([](host::AppHost&) {
    return std::make_shared<core::AppFocusTracker>();
  }));
  runner.fill(Shared::forced_update_blocker, [](host::AppHost& app) -> Result<void> {
    auto blocker = std::make_shared<core::ForcedUpdateBlocker>();
    app.manage<core::ForcedUpdateBlocker>(blocker);
    // The report pages' saves: the file chooser the dialog plugin shows, and the
    // blocker that holds a forced update off while a save runs.
    if (auto dialogs = app.try_state<platform::Dialogs>()) {
      app.manage<uploads::ReportAssetSaver>(std::make_shared<uploads::ReportAssetSaver>(uploads::ReportAssetSaver::Neighbours{
          .dialogs = std::move(dialogs),
          .events = app.events(),
          .runtime = app.runtime(),
          .blocker = blocker,
          .recordings_host = core::app_config().recordings_host_pattern}));
    }
    return {};
  });
  runner.fill(Shared::app_settings, [](host::AppHost& app) -> Result<void> {
    (void)manage_settings(app);
    // The web UI's analytics opt-in over the settings.
    if (auto settings = app.try_state<core::AppSettingsService>()) {
      app.manage<core::AnalyticsOptIn>(std::make_shared<background::SettingsAnalyticsOptIn>(std::move(settings)));
    }
    return {};
  });
  // The remote speaker's name, empty until speaker identification writes it;
  // never replaced.
  runner.fill(Shared::remote_speaker_slot, registering([](host::AppHost&) {
    return std::make_shared<core::RemoteSpeakerSlot>();
  }));
  runner.fill(Start::auth_state_listener, [](host::AppHost& app) -> Result<void> {
    auto listening = app.events().listen(backend::kAuthStateChangedEvent,
                                         [&app](const host::Event& event) { on_shared_auth_state_changed(app, event); });
    if (!listening) return fail(listening.error().with_context("failed to listen to auth state changes"));
    return {};
  });
  // Before the default: an entry an older version of this install wrote is
  // pointed at the current version.
  runner.fill_after(Start::frame_upload_task, [](host::AppHost& app) -> Result<void> {
    repoint_stale_autostart_entry(app);
    return {};
  });
  runner.fill(Start::default_autostart,
              warning_on_failure([](host::AppHost& app) { return app.state<core::AutostartService>()->apply_default(); },
                                 "failed to apply default autostart"));
  runner.fill(Start::autostart_sync,
              warning_on_failure([](host::AppHost& app) { return app.state<core::AutostartService>()->sync(); },
                                 "failed to sync autostart setting"));
  runner.fill(Start::mixpanel_v120_recovery,
              warning_on_failure(core::mixpanel_v120_recovery, "failed to run mixpanel v1.20 recovery"));
  runner.fill(Start::show_toolbar_recovery,
              warning_on_failure(core::show_toolbar_recovery, "failed to run show toolbar recovery"));
}

}  // namespace tolvex::app
