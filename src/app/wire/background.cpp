// The background's slots: the crash detector, the analytics queue and
// service, sessions and the support logs, metrics and feature gates; at the
// shared-service start the update flows and the background service manager
// with its services, and the telemetry start.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/wire/wire.h"
#include "audio/pending_transcription_ends.h"
#include "background/analytics_service.h"
#include "background/checkers.h"
#include "background/crash_state.h"
#include "background/feature_gate_service.h"
#include "background/otel_service.h"
#include "background/resource_monitor.h"
#include "background/service_manager.h"
#include "background/sessions.h"
#include "background/support_logs.h"
#include "background/update_flows.h"
#include "background/updater.h"
#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "backend/online_status.h"
#include "core/analytics.h"
#include "core/analytics_plugin.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/config.h"
#include "core/crash_detection.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "core/feature_gates.h"
#include "core/focus_tracker.h"
#include "core/forced_update_blocker.h"
#include "core/log_package.h"
#include "core/notification_service.h"
#include "core/recording_service.h"
#include "core/update_flows.h"
#include "desktop/tray.h"
#include "detection/hint.h"
#include "detection/manager.h"
#include "detection/mic_detach.h"
#include "host/store.h"
#include "media/m4a_concatenator.h"
#include "media/mp4_tags.h"
#include "platform/linux/detection_layers.h"
#include "platform/linux/files.h"
#include "platform/linux/process_sampler.h"
#include "platform/linux/sound_settings.h"
#include "platform/paths.h"
#include "recording/currently_recording.h"
#include "tolvex/tier.h"
#include "uploads/queue_store.h"
#include "uploads/uploads.h"
#include "uploads/worker.h"

namespace tolvex::app {

namespace {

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

void wire_background(SetupRunner& runner) {
  using Shared = SharedStateSlot;
  using Start = SharedServicesSlot;
  // The crash detector, as itself and as the web UI's crash question.
  runner.fill(Shared::crash_detector, [](host::AppHost& app) -> Result<void> {
    auto detector = std::make_shared<background::CrashDetector>();
    app.manage(detector);
    app.manage<core::CrashDetection>(detector);
    return {};
  });
  // The analytics queue (10,000 events).
  runner.fill(Shared::analytics_queue, [](host::AppHost& app) -> Result<void> {
    auto queue = background::MixpanelEventQueue::create(background::kMixpanelQueueCapacity);
    if (!queue) return fail(queue.error());
    app.manage(*queue);
    return {};
  });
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
  // The update flows, then the service manager with its always-run group
  // started and the sign-in group's listener (before the sign-in is restored,
  // so a restored sign-in starts the group).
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
}

}  // namespace tolvex::app
