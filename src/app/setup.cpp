// The full instance: the set-up runner and its filled slots, the set-up hook
// and the run-event handler.
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/recorder.h"
#include "audio/audio_analyzer.h"
#include "audio/network_sink.h"
#include "audio/pending_transcription_ends.h"
#include "background/checkers.h"
#include "background/crash_state.h"
#include "background/service_manager.h"
#include "background/sessions.h"
#include "background/support_logs.h"
#include "background/update_flows.h"
#include "background/updater.h"
#include "backend/api_client.h"
#include "background/analytics.h"
#include "background/feature_gates.h"
#include "background/otel_service.h"
#include "background/resource_monitor.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "backend/online_status.h"
#include "core/analytics.h"
#include "core/analytics_plugin.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/autostart.h"
#include "core/config.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "core/error_reporting.h"
#include "core/feature_gates.h"
#include "core/focus_tracker.h"
#include "core/forced_update_blocker.h"
#include "core/notification_service.h"
#include "core/permissions_store.h"
#include "core/recoveries.h"
#include "core/remote_speaker.h"
#include "core/system_tray.h"
#include "core/update_flows.h"
#include "desktop/deep_links.h"
#include "desktop/main_window.h"
#include "desktop/notification_window.h"
#include "desktop/notifications.h"
#include "desktop/toolbar.h"
#include "desktop/tray.h"
#include "desktop/window_events.h"
#include "detection/hint.h"
#include "detection/manager.h"
#include "detection/mic_detach.h"
#include "diarization/lifecycle.h"
#include "diarization/meeting_lifecycle.h"
#include "diarization/recording_hook.h"
#include "host/app_host.h"
#include "host/deep_link.h"
#include "host/desktop_plugins.h"
#include "host/tray.h"
#include "host/events.h"
#include "host/single_instance_plugin.h"
#include "host/store.h"
#include "json/value.h"
#include "log/log.h"
#include "media/m4a_concatenator.h"
#include "media/mp4_tags.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/detection_layers.h"
#include "platform/linux/files.h"
#include "platform/linux/power.h"
#include "platform/linux/process_sampler.h"
#include "platform/linux/sound_settings.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "recording/backup_store.h"
#include "recording/currently_recording.h"
#include "recording/exit_save.h"
#include "recording/orchestrator.h"
#include "recording/permissions.h"
#include "recording/plan_watcher.h"
#include "recording/power.h"
#include "recording/recording_manager.h"
#include "recording/reminders.h"
#include "recording/request_permissions.h"
#include "recording/unclaimed_recordings.h"
#include "records/exit_state.h"
#include "runtime/time.h"
#include "tolvex/tier.h"
#include "uploads/frame_store.h"
#include "uploads/queue_store.h"
#include "uploads/report_assets.h"
#include "uploads/uploads.h"
#include "uploads/worker.h"

namespace tolvex::app {

namespace {

// A slot that registers a service and never fails.
template <class F>
SetupRunner::Slot registering(F make) {
  return [make = std::move(make)](host::AppHost& app) -> Result<void> {
    app.manage(make(app));
    return {};
  };
}

// A step of the sign-in sync task: a failure is a warning.
void warn_on_failure(Result<void> result, std::string_view message) {
  if (!result) log::warn(kSharedTarget, "{}: {}", message, result.error().message());
}

// A start-up step whose failure is a warning and does not stop the set-up.
template <class F>
SetupRunner::Slot warning_on_failure(F step, std::string_view message) {
  return [step = std::move(step), message](host::AppHost& app) -> Result<void> {
    warn_on_failure(step(app), message);
    return {};
  };
}

// The three request middlewares on the HTTP plugin's list, in the order every
// backend request passes them: auth injection, the 401 retry, byte
// accounting. The plugin's state is registered here when nothing else has.
Result<void> register_request_middlewares(host::AppHost& app) {
  if (!app.try_state<backend::HttpPluginState>()) app.manage(std::make_shared<backend::HttpPluginState>());
  auto auth = app.state<backend::AuthManager>();
  auto headers = std::make_shared<const backend::AppHeaders>(auth, app.windows());
  backend::register_http_middleware(app, std::make_shared<backend::AuthInjectMiddleware>(auth, headers));
  backend::register_http_middleware(app, std::make_shared<backend::AuthRetryMiddleware>(auth));
  backend::register_http_middleware(
      app, std::make_shared<backend::TrackNetworkIoMiddleware>(app.state<backend::NetworkBytesAccumulator>()));
  return {};
}

// The orchestrator the reminders ask for a recording's calendar meeting: the
// manager (step 2) is built before the orchestrator (step 3), so the step
// fills this slot.
struct OrchestratorForReminders {
  std::mutex mutex;  // guards orchestrator
  std::weak_ptr<recording::RecordingOrchestrator> orchestrator;
};

// The recording services' step: the recorder, the permissions, the trust,
// and the manager with its hooks.
void fill_recording_services(SetupRunner& runner, std::shared_ptr<OrchestratorForReminders> for_reminders) {
  using Rec = RecordingServicesSlot;
  // The platform recorder, held under its interface for the recording manager.
  runner.fill(Rec::recorder, registering(make_platform_recorder));
  runner.fill(Rec::permissions_service, [](host::AppHost& app) -> Result<void> {
    auto recorder = app.try_state<capture::PlatformRecorder>();
    if (!recorder) return {};
    auto permissions = std::make_shared<recording::PermissionsService>(
        app.state<host::Stores>(), recorder, recording::PermissionModalTracker(app.try_state<core::Analytics>()));
    app.manage(permissions);
    app.manage<core::PermissionsStore>(permissions);
    return {};
  });
  runner.fill(Rec::accessibility_trust, [](host::AppHost& app) -> Result<void> {
    if (!app.try_state<capture::PlatformRecorder>()) return {};
    app.manage(std::make_shared<recording::AccessibilityTrust>());
    return {};
  });
  // After the accessibility trust, before the manager that is handed both:
  // speaker identification (the meeting lifecycle the recording manager calls
  // and the recording step's Zoom hook) over the accessibility bus, with the
  // gate service and the remote-speaker slot resolved once; then the tray (a
  // host without a tray facility has none).
  runner.fill_after(Rec::accessibility_trust, [](host::AppHost& app) -> Result<void> {
    auto processes = platform::linux_impl::proc_processes();
    diarization::AdapterContext context{
        .runtime = app.runtime(),
        .gates = app.try_state<core::FeatureGates>(),
        .slot = app.try_state<core::RemoteSpeakerSlot>(),
        .readers = [processes](const platform::WindowTarget& target) {
          return platform::linux_impl::make_atspi_reader(target, processes, diarization::image_matches_target);
        }};
    app.manage<diarization::MeetingLifecycle>(std::make_shared<diarization::SpeakerLifecycle>(context));
    app.manage<diarization::RecordingHookFactory>(std::make_shared<diarization::ZoomHookFactory>(context));

    auto facility = app.try_state<host::Tray>();
    if (!facility) return {};
    auto tray = std::make_shared<desktop::SystemTrayManager>(
        app, desktop::SystemTrayManager::Neighbours{.tray = facility,
                                                    .settings = app.state<core::AppSettingsService>(),
                                                    .user = app.try_state<core::CurrentUser>(),
                                                    .errors = app.try_state<core::ErrorReporter>(),
                                                    .updates = app.try_state<core::UpdateFlows>(),
                                                    .tooltip = "Tolvex"});
    app.manage(tray);
    app.manage<core::SystemTray>(tray);
    if (auto r = tray->listen_for_settings(); !r) return std::unexpected(r.error().with_context("failed to listen to settings"));
    return {};
  });
  runner.fill(Rec::recording_manager, [for_reminders](host::AppHost& app) -> Result<void> {
    auto recorder = app.try_state<capture::PlatformRecorder>();
    if (!recorder) return {};
    auto power = platform::linux_impl::make_logind_power();
    app.manage<platform::Power>(power);
    auto api = app.state<backend::TolvexApiClient>();
    auto meeting = [for_reminders](const records::StartRecordingParams&) -> std::optional<records::UserEventGroup> {
      std::shared_ptr<recording::RecordingOrchestrator> orchestrator;
      {
        std::lock_guard lock(for_reminders->mutex);
        orchestrator = for_reminders->orchestrator.lock();
      }
      if (!orchestrator) return std::nullopt;
      auto current = orchestrator->current_state();
      if (!current) return std::nullopt;
      return current->recording_state.associated_event;
    };
    recording::RecordingManager::OptionalNeighbours optional{
        .permissions = app.try_state<recording::PermissionsService>(),
        .gates = app.try_state<core::FeatureGates>(),
        .platform_hint = app.try_state<detection::MicMeetingPlatformHint>(),
        .tray = app.try_state<core::SystemTray>(),
        .errors = app.try_state<core::ErrorReporter>(),
        .analytics = app.try_state<core::Analytics>(),
        .settings = app.try_state<core::AppSettingsService>(),
        .frames = app.try_state<uploads::FrameUploader>(),
        .user = app.try_state<core::CurrentUser>(),
        .lifecycle = app.try_state<diarization::MeetingLifecycle>(),
        .keep_awake = std::make_shared<recording::SystemKeepAwake>(power),
        .reminders = std::make_shared<recording::RecordingReminders>(app.try_state<core::NotificationService>(),
                                                                     std::move(meeting)),
        .watcher = std::make_shared<recording::PlanLengthWatcher>(app, [api] { return api->get_current_user(); }),
    };
    auto manager = std::make_shared<recording::RecordingManager>(
        app, app.state<host::Stores>(), recorder, audio::make_spectrum_analyzer(),
        app.state<detection::MicDetachTracker>(), std::move(optional));
    app.manage(manager);
    app.manage<core::RecordingService>(manager);
    app.manage<capture::PcmChunkListener>(manager);
    app.manage<audio::PipelineProgressListener>(manager);
    return {};
  });
  // The tray's quit and the notifications ask the recording service.
  runner.fill(Rec::system_tray, [](host::AppHost& app) -> Result<void> {
    auto recording = app.try_state<core::RecordingService>();
    if (auto tray = app.try_state<desktop::SystemTrayManager>()) tray->attach_recording(recording);
    if (auto notifications = app.try_state<desktop::InteractiveNotificationService>()) {
      notifications->attach({.settings = app.try_state<core::AppSettingsService>(), .recording = recording});
    }
    return {};
  });
}

// The orchestrator's step: the permissions decision, the step managers, the
// backup store (a store that cannot be opened ends the start) and the
// orchestrator.
void fill_orchestrator(SetupRunner& runner, std::shared_ptr<OrchestratorForReminders> for_reminders) {
  using Orch = OrchestratorSlot;
  runner.fill(Orch::request_permissions_manager, [](host::AppHost& app) -> Result<void> {
    if (!app.try_state<recording::RecordingManager>()) return {};
    app.manage(std::make_shared<recording::RequestPermissionsManager>());
    return {};
  });
  runner.fill(Orch::step_managers, [](host::AppHost& app) -> Result<void> {
    auto manager = app.try_state<recording::RecordingManager>();
    if (!manager) return {};
    app.manage(std::make_shared<recording::StartingRecordingManager>(app, manager));
    app.manage(std::make_shared<recording::CurrentlyRecordingManager>());
    return {};
  });
  runner.fill(Orch::backup_store, [](host::AppHost& app) -> Result<void> {
    if (!app.try_state<recording::RecordingManager>()) return {};
    auto backup = recording::BackupStore::open(*app.state<host::Stores>());
    if (!backup) return std::unexpected(backup.error());
    app.manage(std::move(*backup));
    return {};
  });
  runner.fill(Orch::recording_orchestrator, [for_reminders](host::AppHost& app) -> Result<void> {
    auto manager = app.try_state<recording::RecordingManager>();
    if (!manager) return {};
    auto start_step = std::make_shared<recording::StartRecordingStep>(
        app.state<recording::StartingRecordingManager>(), app.try_state<core::Analytics>());
    std::vector<std::shared_ptr<recording::RecordingStep>> steps{
        std::make_shared<recording::RequestPermissionsStep>(app.state<recording::PermissionsService>(),
                                                            app.state<capture::PlatformRecorder>(),
                                                            app.state<recording::RequestPermissionsManager>()),
        std::make_shared<recording::SessionCreationStep>(app, app.state<backend::TolvexApiClient>()),
        start_step,
        std::make_shared<recording::CurrentlyRecordingStep>(
            app, manager, app.state<recording::CurrentlyRecordingManager>(),
            app.try_state<diarization::RecordingHookFactory>(), start_step),
        std::make_shared<recording::SaveRecordingStep>(manager),
    };
    auto orchestrator = std::make_shared<recording::RecordingOrchestrator>(
        app, app.state<recording::BackupStore>(), std::move(steps), manager);
    app.manage(orchestrator);
    std::lock_guard lock(for_reminders->mutex);
    for_reminders->orchestrator = orchestrator;
    return {};
  });
}

// Whether "main", "toolbar" or "notification" is shown and not minimized.
bool any_app_window_visible(host::AppHost& app) {
  for (const char* label : {"main", "toolbar", "notification"}) {
    auto window = app.windows().get(label);
    if (!window) continue;
    auto visible = window->is_visible();
    auto minimized = window->is_minimized();
    if (visible && *visible && !(minimized && *minimized)) return true;
  }
  return false;
}

// The background services in the manager's order, over the neighbours
// resolved here once: 1 calendar_event_monitor, 2 meeting_detector_manager
// (the meeting detector over the sound server, /proc and the X display), 3
// online_status_checker, 4 otel_flusher, 5 mixpanel_queue_consumer, 6
// report_ready_checker, 7 resource_monitor, 8 session_failure_checker, 9
// upload_queue_orchestrator, 10 auto_updater. A service whose neighbours this
// set-up does not register (no notification service yet, no recording
// manager without a recorder, no queue in the tests' partial set-ups) is left
// out; the always-run ones (4, 5, 7) come with the metrics, analytics and
// resource services. The segment merge and the MP4 tags are taken when a
// part of the program registered them.
std::shared_ptr<core::BackgroundService> upload_queue_orchestrator(host::AppHost& app);

// The signed-in user's persisted settings; none without the settings service.
uploads::SettingsReader settings_reader(std::shared_ptr<core::AppSettingsService> settings) {
  if (!settings) return {};
  return [settings] { return settings->get_persisted_settings(); };
}

std::vector<std::shared_ptr<core::BackgroundService>> background_services(host::AppHost& app) {
  std::vector<std::shared_ptr<core::BackgroundService>> group;
  auto notifications = app.try_state<core::NotificationService>();
  auto recording = app.try_state<core::RecordingService>();
  const background::PollNeighbours polls{.runtime = app.runtime(),
                                         .api = app.state<backend::TolvexApiClient>(),
                                         .notifications = notifications,
                                         .reporter = app.try_state<core::ErrorReporter>()};
  if (notifications) group.push_back(std::make_shared<background::CalendarEventMonitor>(polls));
  group.push_back(std::make_shared<detection::MeetingDetectorManager>(
      app.runtime(),
      detection::DetectorNeighbours{app.state<detection::MicDetachTracker>(),
                                    app.state<detection::MicMeetingPlatformHint>(),
                                    app.try_state<core::NotificationService>(), app.try_state<core::Analytics>()},
      [] {
        return detection::DetectorLayers{platform::linux_impl::pulse_mic_sessions(),
                                         platform::linux_impl::proc_processes(),
                                         platform::linux_impl::x11_top_level_windows()};
      },
      core::app_config().meet_web_host));
  auto online = app.try_state<backend::OnlineStatusService>();
  if (online) group.push_back(std::make_shared<background::OnlineStatusChecker>(app.runtime(), online));
  auto otel = app.try_state<background::OtelService>();
  if (otel) group.push_back(std::make_shared<background::OtelFlusher>(app.runtime(), otel, online));
  auto events = app.try_state<background::MixpanelEventQueue>();
  auto client = app.try_state<background::AnalyticsClient>();
  if (events && client) {
    group.push_back(std::make_shared<background::MixpanelQueueConsumer>(background::MixpanelQueueConsumer::Neighbours{
        .runtime = app.runtime(),
        .queue = std::move(events),
        .online = online,
        .settings = app.try_state<core::AppSettingsService>(),
        .client = std::move(client)}));
  }
  if (notifications) {
    group.push_back(std::make_shared<background::ReportReadyCheckerService>(
        polls, background::ReportReadyChecker::create(app.events())));
  }
  if (otel) {
    std::vector<std::filesystem::path> folders;
    if (auto found = platform::process_folders()) folders = {found->data, found->logs};
    group.push_back(std::make_shared<background::ResourceMonitor>(background::ResourceMonitor::Neighbours{
        .runtime = app.runtime(),
        .folders = std::move(folders),
        .metrics = otel,
        .gates = app.try_state<core::FeatureGates>(),
        .settings = app.try_state<core::AppSettingsService>(),
        .network = app.try_state<backend::NetworkBytesAccumulator>(),
        .make_sampler = [] { return platform::linux_impl::make_process_sampler(); }}));
  }
  if (notifications && recording) group.push_back(std::make_shared<background::SessionFailureChecker>(polls, recording));
  if (auto orchestrator = upload_queue_orchestrator(app)) group.push_back(std::move(orchestrator));
  auto updater = app.try_state<background::Updater>();
  group.push_back(std::make_shared<background::IdleAutoUpdater>(background::IdleAutoUpdater::Neighbours{
      .runtime = app.runtime(),
      .flows = app.try_state<core::UpdateFlows>(),
      .focus = app.try_state<core::AppFocusTracker>(),
      .any_window_visible = [&app] { return any_app_window_visible(app); },
      .recording = recording,
      .blocker = app.try_state<core::ForcedUpdateBlocker>(),
      .installed_copy = updater && updater->config().install_root.has_value()}));
  return group;
}

// The upload queue's orchestrator over the registered queue; none without one.
std::shared_ptr<core::BackgroundService> upload_queue_orchestrator(host::AppHost& app) {
  auto queue = app.try_state<uploads::PersistentUploadQueue>();
  if (!queue) return nullptr;
  auto settings = app.state<core::AppSettingsService>();
  auto worker = std::make_shared<uploads::UploadQueueWorker>(uploads::UploadWorkerNeighbours{
      .queue = queue,
      .api = app.state<backend::TolvexApiClient>(),
      .frames = app.state<uploads::FrameUploader>(),
      .user = app.try_state<core::CurrentUser>(),
      .transcription_ends = app.try_state<audio::PendingTranscriptionEnds>(),
      .concatenator = app.try_state<media::M4aConcatenator>(),
      .tags = app.try_state<media::Mp4Tags>(),
      .settings = [settings] { return settings->get_persisted_settings(); },
      .storage = {},
      .recording_folders = {app.state<host::Stores>()->folder()}});
  return std::make_shared<uploads::UploadQueueOrchestrator>(app.runtime(), std::move(worker));
}

}  // namespace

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

runtime::Awaitable<void> frame_uploader_interval_task(std::shared_ptr<uploads::FrameUploader> uploader) {
  auto ticks = runtime::interval(std::chrono::seconds(5));
  for (;;) {
    co_await ticks.tick();
    co_await uploader->upload_pass();
  }
}

void SetupRunner::fill_number(SetupStep step, std::size_t number, Slot body) {
  steps_.at(static_cast<std::size_t>(step)).at(number) = std::move(body);
}

void SetupRunner::fill_after_number(SetupStep step, std::size_t number, Slot body) {
  after_.at(static_cast<std::size_t>(step)).at(number) = std::move(body);
}

Result<void> SetupRunner::run_step(SetupStep step, host::AppHost& app) const {
  const auto index = static_cast<std::size_t>(step);
  for (std::size_t number = 0; number < kSlots; ++number) {
    for (const auto* slot : {&steps_[index][number], &after_[index][number]}) {
      if (!*slot) continue;
      if (auto r = (*slot)(app); !r) return r;
    }
  }
  return {};
}

Result<void> SetupRunner::run(host::AppHost& app) const {
  for (auto step : {SetupStep::manage_shared_state, SetupStep::manage_recording_services,
                    SetupStep::setup_recording_orchestrator, SetupStep::start_shared_services}) {
    if (auto r = run_step(step, app); !r) return r;
  }
  return {};
}

SetupRunner full_setup_runner() {
  using Shared = SharedStateSlot;
  using Start = SharedServicesSlot;
  SetupRunner runner;
  // Shared state, in registration order. Slots left empty belong to the
  // services later parts of the program add (notifications, analytics,
  // uploads, sessions, metrics, feature gates, ...).
  runner.fill(Shared::app_initialization_state, registering([](host::AppHost&) {
    return std::make_shared<core::AppInitializationState>();
  }));
  runner.fill(Shared::persisted_desktop_app_state, registering([](host::AppHost& app) {
    return core::PersistedDesktopAppState::init(app.state<host::Stores>());
  }));
  // The crash detector, as itself and as the web UI's crash question.
  runner.fill(Shared::crash_detector, [](host::AppHost& app) -> Result<void> {
    auto detector = std::make_shared<background::CrashDetector>();
    app.manage(detector);
    app.manage<core::CrashDetection>(detector);
    return {};
  });
  // The sign-in, looked up as itself and as the core's view of the user. The
  // credential store is the Secret Service; with DISABLE_KEYRING set the
  // manager leaves it alone and signs in from the developer tokens.
  runner.fill(Shared::auth_manager, [](host::AppHost& app) -> Result<void> {
    manage_sign_in(app);
    return {};
  });
  runner.fill(Shared::network_bytes_accumulator, registering([](host::AppHost&) {
    return std::make_shared<backend::NetworkBytesAccumulator>();
  }));
  runner.fill(Shared::request_middlewares, register_request_middlewares);
  runner.fill(Shared::env_host, [](host::AppHost&) -> Result<void> {
    log::debug(kSharedTarget, "env_host: {}", core::app_config().api_base_url);
    return {};
  });
  // The API client, and the sign-in's calls to it (the client's chain asks
  // the sign-in for its tokens, so the sign-in is built first).
  runner.fill(Shared::api_client, [](host::AppHost& app) -> Result<void> {
    auto api = backend::build_http_client(app, core::app_config().api_base_url);
    app.manage(api);
    // The session commands take the client as the sessions service.
    app.manage<backend::SessionCreationApi>(api);
    auto auth = app.state<backend::AuthManager>();
    auth->connect_api(api);
    // Live transcription's view of the client and the sign-in, which the
    // recorder looks up when a capture starts.
    app.manage<audio::LiveTranscriptionBackend>(audio::make_live_transcription_backend(api, auth));
    return {};
  });
  // The interactive notifications, as themselves and as the core's service;
  // the settings and the recording service reach them once registered.
  runner.fill(Shared::notification_service, [](host::AppHost& app) -> Result<void> {
    auto notifications = std::make_shared<desktop::InteractiveNotificationService>(
        app, desktop::InteractiveNotificationService::Neighbours{.api = app.state<backend::TolvexApiClient>(),
                                                                 .errors = app.try_state<core::ErrorReporter>(),
                                                                 .user = app.try_state<core::CurrentUser>()});
    app.manage(notifications);
    app.manage<core::NotificationService>(notifications);
    return {};
  });
  runner.fill(Shared::toolbar_dismissal_state, registering([](host::AppHost&) {
    return std::make_shared<desktop::ToolbarDismissalState>();
  }));
  runner.fill(Shared::online_status, registering([](host::AppHost& app) {
    return std::make_shared<backend::OnlineStatusService>(core::app_config().connectivity_probe_url, [&app](bool online) {
      (void)app.events().emit("online-status-changed", json::Value(online));
    });
  }));
  // The analytics queue (10,000 events).
  runner.fill(Shared::analytics_queue, [](host::AppHost& app) -> Result<void> {
    auto queue = background::MixpanelEventQueue::create(background::kMixpanelQueueCapacity);
    if (!queue) return fail(queue.error());
    app.manage(*queue);
    return {};
  });
  // The upload queue over "uploads.dat", as itself and as the recording
  // side's queue; a store that cannot be opened ends the start.
  runner.fill(Shared::upload_queue, [](host::AppHost& app) -> Result<void> {
    auto queue = uploads::PersistentUploadQueue::open(*app.state<host::Stores>(),
                                                      {.events = app.events(),
                                                       .runtime = app.runtime(),
                                                       .online_status = app.state<backend::OnlineStatusService>(),
                                                       .reporter = app.try_state<core::ErrorReporter>()});
    if (!queue) return fail(queue.error());
    app.manage(*queue);
    app.manage<uploads::UploadQueue>(*queue);
    // The item upload's segment merge and the recordings' session tags.
    app.manage<media::M4aConcatenator>(std::shared_ptr<media::M4aConcatenator>(media::make_m4a_concatenator()));
    app.manage<media::Mp4Tags>(std::shared_ptr<media::Mp4Tags>(media::make_mp4_tags()));
    return {};
  });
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
  // The frame store, under its own type, as the recording side's frame
  // uploader and as the session creation's hook.
  runner.fill(Shared::frame_uploader, [](host::AppHost& app) -> Result<void> {
    auto store = uploads::FrameStore::create(app.state<host::Stores>()->folder(),
                                             {.runtime = &app.runtime(),
                                              .user = app.state<core::CurrentUser>(),
                                              .api = app.state<backend::TolvexApiClient>(),
                                              .online = app.state<backend::OnlineStatusService>(),
                                              .errors = app.try_state<core::ErrorReporter>(),
                                              .clock = runtime::shared_clock(),
                                              .env = platform::environment_variable});
    app.manage(store);
    app.manage<uploads::FrameUploader>(store);
    app.manage<backend::FrameUploaderHook>(store);
    if (auto queue = app.try_state<uploads::PersistentUploadQueue>()) queue->attach_frames(store);
    return {};
  });
  runner.fill(Shared::pending_transcription_ends, registering([](host::AppHost&) {
    return std::make_shared<audio::PendingTranscriptionEnds>();
  }));
  runner.fill(Shared::session_service, registering([](host::AppHost& app) {
    return std::make_shared<background::SessionService>(app.registry(), app.state<backend::TolvexApiClient>(),
                                                        app.state<core::PersistedDesktopAppState>(),
                                                        app.try_state<core::ErrorReporter>());
  }));
  // The support commands' log packaging over the log folder.
  runner.fill_after(Shared::session_service, [](host::AppHost& app) -> Result<void> {
    auto folders = platform::process_folders();
    Result<std::filesystem::path> logs =
        folders ? Result<std::filesystem::path>(folders->logs) : Result<std::filesystem::path>(std::unexpected(folders.error()));
    app.manage<core::LogPackager>(std::make_shared<background::SupportLogPackager>(
        app.runtime(), std::move(logs), platform::linux_impl::posix_files(), app.registry()));
    // The sound settings the permission commands open.
    app.manage<platform::SoundSettings>(platform::linux_impl::make_sound_settings());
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
  // The analytics service over the queue and the online flag, as itself and
  // as the core's analytics; the client its consumer posts through; the
  // updater's events from now on queued too.
  runner.fill(Shared::analytics_service, [](host::AppHost& app) -> Result<void> {
    auto mixpanel = std::make_shared<background::MixpanelService>(app.state<background::MixpanelEventQueue>(),
                                                                  app.state<backend::OnlineStatusService>());
    app.manage(mixpanel);
    app.manage<core::Analytics>(mixpanel);
    if (auto plugin = app.try_state<core::AnalyticsPluginState>()) {
      app.manage(std::make_shared<background::AnalyticsClient>(plugin, app.try_state<core::CurrentUser>()));
    }
    if (auto relay = app.try_state<background::AnalyticsRelay>()) relay->connect(mixpanel);
    return {};
  });
  // The metrics service, empty until the telemetry start fills it.
  runner.fill(Shared::metrics_service, [](host::AppHost& app) -> Result<void> {
    auto otel = std::make_shared<background::OtelService>();
    app.manage(otel);
    app.manage<core::Metrics>(otel);
    return {};
  });
  // The feature gates: the client's values for the user known now, waited
  // for at most 5 s (a failure is dropped without a line), then the service
  // as itself and as the core's gates.
  runner.fill(Shared::feature_gates, [](host::AppHost& app) -> Result<void> {
    const auto& config = core::app_config();
    auto client = std::make_shared<background::GateClient>(
        app.runtime(), background::GateClient::Config{.base_url = config.feature_gate_base_url,
                                                      .client_key = config.feature_gate_client_key,
                                                      .tier = std::string(core::tier_name(config.tier))});
    auto auth = app.state<backend::AuthManager>();
    auto gates = std::make_shared<background::StatsigService>(
        auth, [auth] { return backend::wait_for_current_user(auth); }, client);
    background::initialize_gates_blocking(app.runtime(), client, gates->cached_identity(), std::chrono::seconds(5));
    app.manage(gates);
    app.manage<core::FeatureGates>(gates);
    return {};
  });
  // After the analytics service: the program version as a super property,
  // waited for at most 5 s; a failure is logged inside and the step goes on.
  runner.fill_after(Shared::analytics_service, [](host::AppHost& app) -> Result<void> {
    core::register_app_version_blocking(app, std::chrono::seconds(5));
    return {};
  });
  // The remote speaker's name, empty until speaker identification writes it;
  // never replaced.
  runner.fill(Shared::remote_speaker_slot, registering([](host::AppHost&) {
    return std::make_shared<core::RemoteSpeakerSlot>();
  }));
  // Which meeting platform holds the microphone: empty until the detector
  // reports.
  runner.fill(Shared::mic_platform_hint, registering([](host::AppHost&) {
    return std::make_shared<detection::MicMeetingPlatformHint>();
  }));
  // After the hint: the mic-detach tracker that the recording manager and the
  // meeting detector share, registered under its interface.
  runner.fill_after(Shared::mic_platform_hint, [](host::AppHost& app) -> Result<void> {
    const detection::MicDetachTrackerFactory factory{app, app.state<core::AppSettingsService>()};
    app.manage<detection::MicDetachTracker>(factory.create(app.try_state<core::FeatureGates>()));
    return {};
  });

  auto for_reminders = std::make_shared<OrchestratorForReminders>();
  fill_recording_services(runner, for_reminders);
  fill_orchestrator(runner, for_reminders);

  // Shared-service start: the sign-in group's listener (before the sign-in is
  // restored, so a restored sign-in starts the group), the sign-in restored,
  // the sign-in listener, then the autostart entry and the one-time
  // recoveries, each independent of the others.
  runner.fill(Start::background_services, [](host::AppHost& app) -> Result<void> {
    // The update flows the tray and the idle updater call; after an install
    // the program leaves through Exit into the installed version.
    auto updater = app.try_state<background::Updater>();
    app.manage<core::UpdateFlows>(std::make_shared<background::UpdateFlowsService>(background::UpdateFlowsService::Neighbours{
        .updater = updater,
        .app_state = app.try_state<core::PersistedDesktopAppState>(),
        .recording = app.try_state<core::RecordingService>(),
        .blocker = app.try_state<core::ForcedUpdateBlocker>(),
        .restart_installed = [&app] { restart_into_installed_version(app); },
        .flight = app.try_state<background::InstallFlight>()}));
    // The tray was made before the flows could be.
    if (auto tray = app.try_state<desktop::SystemTrayManager>()) tray->attach_update_flows(app.try_state<core::UpdateFlows>());
    auto manager = std::make_shared<background::BackgroundServiceManager>(
        background::BackgroundServiceManager::Neighbours{
            .runtime = app.runtime(),
            .sessions = app.try_state<background::SessionService>(),
            .currently_recording = app.try_state<recording::CurrentlyRecordingManager>(),
            .recording = app.try_state<core::RecordingService>(),
            .settings = settings_reader(app.try_state<core::AppSettingsService>())},
        background_services(app));
    manager->start_always_run();
    background::listen_auth_state(app);
    app.manage(manager);
    return {};
  });
  runner.fill(Start::auth_manager_init, [](host::AppHost& app) -> Result<void> {
    app.state<backend::AuthManager>()->init();
    return {};
  });
  // The metrics service's one initialisation, for the user signed in within
  // 5 s with the analytics opt-in.
  runner.fill(Start::telemetry_start, [](host::AppHost& app) -> Result<void> {
    auto otel = app.try_state<background::OtelService>();
    auto auth = app.try_state<backend::AuthManager>();
    if (!otel || !auth) return {};
    background::OtelInitInputs inputs{
        .wait_for_user = [auth] { return backend::wait_for_current_user(auth); },
        .settings = app.try_state<core::AppSettingsService>(),
        .endpoint =
            [&app] {
              const auto& config = core::app_config();
              return background::otel_endpoint(backend::get_backend_provided_api_host(app),
                                               config.allowed_api_host_pattern, config.telemetry_ingest_label,
                                               config.telemetry_base_url);
            },
        .ingest_key = core::telemetry_ingest_key(),
        .os_version = background::os_version_label()};
    (void)app.runtime().spawn(background::otel_init_task(std::move(otel), std::move(inputs)));
    return {};
  });
  runner.fill(Start::auth_state_listener, [](host::AppHost& app) -> Result<void> {
    auto listening = app.events().listen(backend::kAuthStateChangedEvent,
                                         [&app](const host::Event& event) { on_shared_auth_state_changed(app, event); });
    if (!listening) return fail(listening.error().with_context("failed to listen to auth state changes"));
    return {};
  });
  runner.fill(Start::deep_link_listener, [](host::AppHost& app) -> Result<void> {
    auto links = std::make_shared<desktop::DeepLinks>(app, app.try_state<backend::AuthManager>(),
                                                      app.try_state<core::ErrorReporter>());
    app.manage(links);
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
    return desktop::register_ui_listeners(app.state<desktop::InteractiveNotificationService>());
  });
  runner.fill(Start::open_main_window_listener, [](host::AppHost& app) -> Result<void> {
    auto listening = app.events().listen(desktop::kOpenMainWindowEvent, [&app](const host::Event& e) {
      desktop::open_main_window_and_emit_event(app, e);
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
    if (auto r = toolbar->listen_for_changes(); !r) return fail(r.error().with_context("failed to listen to settings"));
    toolbar->spawn_toolbar_task();
    return {};
  });
  // Every window's events; the shortcuts come from the host's plugin (a
  // host without it, as in partial set-ups, has no handler).
  runner.fill_after(Start::toolbar_task, [](host::AppHost& app) -> Result<void> {
    auto shortcuts = app.try_state<host::GlobalShortcuts>();
    if (!shortcuts) return {};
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
  // The power listener: a suspend ends the recording first. Without a bus it
  // only warns; a listener that cannot start fails the start.
  runner.fill(Start::power_listener, [](host::AppHost& app) -> Result<void> {
    auto manager = app.try_state<recording::RecordingManager>();
    if (!manager) return {};
    auto listener = std::make_shared<recording::PowerListener>(
        app.runtime(), app.state<platform::Power>(), app.state<recording::CurrentlyRecordingManager>(), manager);
    if (auto started = listener->start(); !started) {
      return fail(started.error().with_context("failed to start the power listener").message());
    }
    app.manage(listener);
    return {};
  });
  // The frame store's upload pass every 5 s; set-ups without a frame uploader
  // (the tests' partial ones) skip the task.
  runner.fill(Start::frame_upload_task, [](host::AppHost& app) -> Result<void> {
    if (auto uploader = app.try_state<uploads::FrameUploader>()) {
      (void)app.runtime().spawn(frame_uploader_interval_task(std::move(uploader)));
    }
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
  return runner;
}

Result<void> windows_setup(host::AppHost& app, const SetupRunner& runner) {
  if (auto r = runner.run(app); !r) return r;
  log::info(kWindowsTarget, "windows setup");
  if (auto links = app.try_state<host::DeepLink>()) {
    for (const auto& scheme : links->schemes()) {
      if (auto r = links->register_scheme(scheme); !r) {
        log::warn(kWindowsTarget, "failed to register deep link: {}", r.error().message());
      }
    }
  }
  if (auto tray = app.try_state<desktop::SystemTrayManager>()) tray->refresh();
  if (auto main = app.windows().get("main")) (void)main->hide();
  return {};
}

namespace {

struct PendingRestart {
  std::filesystem::path executable;
  std::vector<std::string> args;
};

std::mutex& restart_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::optional<PendingRestart>& pending_restart() {
  static std::optional<PendingRestart> pending;
  return pending;
}

// Starts the instance a page asked for, once this one has recorded its end
// and released the single-instance lock.
void start_pending_restart() {
  std::optional<PendingRestart> restart;
  {
    const std::lock_guard lock(restart_mutex());
    restart = std::exchange(pending_restart(), std::nullopt);
  }
  if (!restart) return;
  if (auto r = platform::spawn_detached(restart->executable, restart->args); !r) {
    log::error(kRootTarget, "Failed to restart the app: {}", r.error().message());
  }
}

}  // namespace

void request_restart_on_exit(std::filesystem::path executable, std::vector<std::string> args) {
  const std::lock_guard lock(restart_mutex());
  pending_restart() = PendingRestart{std::move(executable), std::move(args)};
}

void mark_clean_shutdown(host::AppHost& app) {
  if (auto state = app.try_state<core::PersistedDesktopAppState>()) background::mark_clean_shutdown(*state);
}

namespace {

// How long the exit waits for a running recording to be stopped and queued;
// a session's log-out gives a program some seconds more than this.
constexpr std::chrono::seconds kExitSaveLimit{5};

// Stops and queues a running recording before the process ends, waiting at
// most kExitSaveLimit; what is not saved by then is found by the next start.
// The wait serves the main thread's queue, so a task that waits for the main
// thread meanwhile (the stop's tray refresh, the toolbar loop, the
// notification window's anchoring) neither holds the stop up nor blocks.
void save_recording_before_exit(host::AppHost& app) {
  auto manager = app.try_state<recording::RecordingManager>();
  if (!manager) return;
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  auto body = [](recording::ExitSaveNeighbours neighbours,
                 std::shared_ptr<std::promise<void>> signal) -> runtime::Awaitable<void> {
    co_await recording::save_recording_before_exit(std::move(neighbours));
    signal->set_value();
  };
  (void)app.runtime().spawn(body(
      recording::ExitSaveNeighbours{.events = app.events(),
                                    .manager = std::move(manager),
                                    .outcomes = app.try_state<recording::CurrentlyRecordingManager>(),
                                    .orchestrator = app.try_state<recording::RecordingOrchestrator>()},
      std::move(done)));
  if (!app.main_thread().serve_until_ready(std::move(finished), kExitSaveLimit)) {
    log::warn(kRootTarget, "the recording was not saved within {} s of the exit; the next start queues its files",
              kExitSaveLimit.count());
  }
}

}  // namespace

void on_run_event(host::AppHost& app, const host::RunEvent& event) {
  if (event.kind == host::RunEvent::Kind::ready) {
    const bool from_autostart = is_launched_from_autostart();
    bool show = !from_autostart;
    if (auto state = app.try_state<core::PersistedDesktopAppState>()) {
      if (core::take_update_flag(*state, core::kSuppressForegroundOnRelaunchKey)) show = false;
    }
    if (show) desktop::focus_main_window(app);
    if (auto detector = app.try_state<background::CrashDetector>()) {
      if (auto state = app.try_state<core::PersistedDesktopAppState>()) detector->run_startup_detection(*state);
    }
    // Without a crash detector every start counts as after a crash, as
    // before crash detection existed.
    auto previous = recording::PreviousRun::Crashed;
    if (auto detector = app.try_state<background::CrashDetector>()) {
      if (!detector->previous_run_crashed()) previous = recording::PreviousRun::EndedCleanly;
    }
    // Recordings that an earlier run left without a claim (a kill, a crash,
    // a queue set aside) go to the upload queue; not waited for. A backup
    // claims its files only after a crash, when the recovery takes them;
    // after a clean end its flow names the session its files were recorded for.
    if (auto queue = app.try_state<uploads::PersistentUploadQueue>()) {
      if (auto recordings = app.try_state<core::RecordingService>()) {
        const bool crashed = previous == recording::PreviousRun::Crashed;
        std::optional<records::RecordingState> ended_flow;
        if (auto orchestrator = app.try_state<recording::RecordingOrchestrator>(); orchestrator && !crashed) {
          ended_flow = orchestrator->previous_run_state();
        }
        std::optional<recording::RunningRecording> unsaved;
        if (auto manager = app.try_state<recording::RecordingManager>()) unsaved = manager->previous_unsaved_recording();
        (void)app.runtime().spawn(recording::queue_unclaimed_recordings(recording::UnclaimedRecordingsNeighbours{
            .folder = app.state<host::Stores>()->folder(),
            .queue = std::move(queue),
            .backup = crashed ? app.try_state<recording::BackupStore>() : nullptr,
            .recordings = std::move(recordings),
            .ended_flow = std::move(ended_flow),
            .unsaved = std::move(unsaved)}));
      }
    }
    // The recording flow a crash interrupted, resumed once (or, with the
    // recording flow off, its files queued and its backup removed); not
    // waited for.
    if (auto orchestrator = app.try_state<recording::RecordingOrchestrator>()) {
      (void)app.runtime().spawn(recording::recording_recovery_task(app.try_state<core::FeatureGates>(),
                                                                   std::move(orchestrator), previous));
    }
    if (auto initialized = app.try_state<core::AppInitializationState>()) {
      initialized->set(true);
    } else {
      log::error(kRootTarget, "Failed to finish app initialization");
      core::report_error(app.registry(), "Failed to finish app initialization");
    }
    return;
  }
  // Exit: a running recording stopped and queued, both groups of background
  // services told to stop, the clean end recorded, and the process ended
  // with 0 at once, whatever status was asked for.
  save_recording_before_exit(app);
  if (auto manager = app.try_state<background::BackgroundServiceManager>()) manager->stop_all();
  mark_clean_shutdown(app);
  if (auto reporting = app.try_state<core::ErrorReportingClient>()) reporting->flush(std::chrono::seconds(2));
  // The lock goes first (and with it the address only its holder publishes),
  // so that a restarted instance can take it.
  if (auto single = app.try_state<host::SingleInstancePlugin>()) single->release();
  start_pending_restart();
  log::flush();
  std::fflush(nullptr);
  std::_Exit(0);
}

}  // namespace tolvex::app
