// The full instance: the set-up runner and its filled slots, the set-up hook
// and the run-event handler.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/recorder.h"
#include "app/sign_in_services.h"
#include "audio/audio_analyzer.h"
#include "audio/pending_transcription_ends.h"
#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "backend/online_status.h"
#include "core/analytics.h"
#include "core/analytics_plugin.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/autostart.h"
#include "core/config.h"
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
#include "detection/hint.h"
#include "detection/manager.h"
#include "detection/mic_detach.h"
#include "diarization/meeting_lifecycle.h"
#include "diarization/recording_hook.h"
#include "host/app_host.h"
#include "host/deep_link.h"
#include "host/events.h"
#include "host/single_instance_plugin.h"
#include "host/store.h"
#include "json/value.h"
#include "log/log.h"
#include "media/m4a_concatenator.h"
#include "media/mp4_tags.h"
#include "platform/linux/detection_layers.h"
#include "platform/linux/power.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "recording/backup_store.h"
#include "recording/currently_recording.h"
#include "recording/orchestrator.h"
#include "recording/permissions.h"
#include "recording/plan_watcher.h"
#include "recording/power.h"
#include "recording/recording_manager.h"
#include "recording/reminders.h"
#include "recording/request_permissions.h"
#include "records/exit_state.h"
#include "runtime/time.h"
#include "tolvex/tier.h"
#include "uploads/frame_store.h"
#include "uploads/queue_store.h"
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

// The background services that run while a user is signed in: the meeting
// detector over the sound server, /proc and the X display, and the upload
// queue's orchestrator, over the neighbours resolved here once. The segment
// merge and the MP4 tags are taken when a part of the program registered
// them. A set-up without the queue (the tests' partial ones) has no
// orchestrator.
std::vector<std::shared_ptr<core::BackgroundService>> sign_in_group(host::AppHost& app) {
  std::vector<std::shared_ptr<core::BackgroundService>> group;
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
  auto queue = app.try_state<uploads::PersistentUploadQueue>();
  if (!queue) return group;
  auto settings = app.state<core::AppSettingsService>();
  auto worker = std::make_shared<uploads::UploadQueueWorker>(uploads::UploadWorkerNeighbours{
      .queue = queue,
      .api = app.state<backend::TolvexApiClient>(),
      .frames = app.state<uploads::FrameUploader>(),
      .transcription_ends = app.try_state<audio::PendingTranscriptionEnds>(),
      .concatenator = app.try_state<media::M4aConcatenator>(),
      .tags = app.try_state<media::Mp4Tags>(),
      .settings = [settings] { return settings->get_persisted_settings(); },
      .storage = {}});
  group.push_back(std::make_shared<uploads::UploadQueueOrchestrator>(app.runtime(), std::move(worker)));
  return group;
}

}  // namespace

void on_shared_auth_state_changed(host::AppHost& app, const host::Event& /*event*/) {
  (void)app.runtime().spawn(on_auth_change_sync_task(app));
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

void apply_dev_console_gate(host::AppHost& app) {
  auto gates = app.try_state<core::FeatureGates>();
  if (!gates || !gates->check_gate("desktop_dev_console")) return;
  for (const auto& label : app.windows().labels()) {
    auto window = app.windows().get(label);
    if (!window) continue;
    auto focused = window->is_focused();
    if (!focused || !*focused) continue;
    (void)window->open_devtools();
    return;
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
  runner.fill(Shared::crash_detector, registering([](host::AppHost&) { return std::make_shared<CrashDetector>(); }));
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
    app.state<backend::AuthManager>()->connect_api(api);
    return {};
  });
  runner.fill(Shared::online_status, registering([](host::AppHost& app) {
    return std::make_shared<backend::OnlineStatusService>(core::app_config().connectivity_probe_url, [&app](bool online) {
      (void)app.events().emit("online-status-changed", json::Value(online));
    });
  }));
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
  runner.fill(Shared::forced_update_blocker, registering([](host::AppHost&) {
    return std::make_shared<core::ForcedUpdateBlocker>();
  }));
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
  runner.fill(Shared::app_settings, [](host::AppHost& app) -> Result<void> {
    (void)manage_settings(app);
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
    auto group = std::make_shared<SignInServices>(sign_in_group(app));
    app.manage(group);
    auto listening = app.events().listen(backend::kAuthStateChangedEvent,
                                         [group](const host::Event& event) { group->on_auth_state_changed(event.payload); });
    if (!listening) return fail(listening.error().with_context("failed to listen to auth state changes"));
    return {};
  });
  runner.fill(Start::auth_manager_init, [](host::AppHost& app) -> Result<void> {
    app.state<backend::AuthManager>()->init();
    return {};
  });
  runner.fill(Start::auth_state_listener, [](host::AppHost& app) -> Result<void> {
    auto listening = app.events().listen(backend::kAuthStateChangedEvent,
                                         [&app](const host::Event& event) { on_shared_auth_state_changed(app, event); });
    if (!listening) return fail(listening.error().with_context("failed to listen to auth state changes"));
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
  if (auto main = app.windows().get("main")) (void)main->hide();
  return {};
}

void focus_main_window(host::AppHost& app) {
  auto main = app.windows().get("main");
  if (!main) return;
  (void)main->show();
  (void)main->unminimize();
  (void)main->set_focus();
}

namespace {

// Stores crash_detection_state; a failure is a warning.
void write_exit_state(core::PersistedDesktopAppState& state, records::PersistedExitState exit_state) {
  auto written = state.set_value(core::kCrashDetectionStateKey, records::exit_state_to_value(exit_state));
  if (!written) log::warn(kCrashDetectionTarget, "failed to set crash detection state: {}", written.error().message());
}

}  // namespace

void CrashDetector::run_startup_detection(host::AppHost& app) {
  auto state = app.try_state<core::PersistedDesktopAppState>();
  if (!state) return;
  bool crashed = false;
  if (auto value = state->get_value(core::kCrashDetectionStateKey)) {
    auto decoded = records::exit_state_from_value(*value);
    crashed = decoded && *decoded == records::PersistedExitState::run_in_progress;
  }
  log::debug(kCrashDetectionTarget, "[CrashDetector::run_startup_detection]: Did previous app run crash? {}", crashed);
  set(crashed);
  write_exit_state(*state, records::PersistedExitState::run_in_progress);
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
  auto state = app.try_state<core::PersistedDesktopAppState>();
  if (!state) return;
  log::info(kCrashDetectionTarget, "[SHUTDOWN_CLEAN]");
  write_exit_state(*state, records::PersistedExitState::clean_shutdown);
}

void on_run_event(host::AppHost& app, const host::RunEvent& event) {
  if (event.kind == host::RunEvent::Kind::ready) {
    const bool from_autostart = is_launched_from_autostart();
    bool show = !from_autostart;
    if (auto state = app.try_state<core::PersistedDesktopAppState>()) {
      if (core::take_update_flag(*state, core::kSuppressForegroundOnRelaunchKey)) show = false;
    }
    if (show) focus_main_window(app);
    if (auto detector = app.try_state<CrashDetector>()) detector->run_startup_detection(app);
    // The recording flow a crash interrupted, resumed once; not waited for.
    if (auto orchestrator = app.try_state<recording::RecordingOrchestrator>()) {
      if (auto gates = app.try_state<core::FeatureGates>()) {
        (void)app.runtime().spawn(recording::recording_recovery_task(std::move(gates), std::move(orchestrator)));
      }
    }
    if (auto initialized = app.try_state<core::AppInitializationState>()) {
      initialized->set(true);
    } else {
      log::error(kRootTarget, "Failed to finish app initialization");
      core::report_error(app.registry(), "Failed to finish app initialization");
    }
    return;
  }
  // Exit: stop the sign-in group, record the clean end and end the process
  // with 0 at once, whatever status was asked for.
  if (auto group = app.try_state<SignInServices>()) group->stop();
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
