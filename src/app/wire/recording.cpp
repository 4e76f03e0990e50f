// The recording's slots: the microphone hint and the mic-detach tracker, the
// recorder, the permissions, the accessibility trust, speaker identification,
// the recording manager, the orchestrator and its steps; at the
// shared-service start the power listener.
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "app/platform_recorder.h"
#include "app/wire/wire.h"
#include "audio/audio_analyzer.h"
#include "backend/api_client.h"
#include "core/analytics.h"
#include "core/app_settings.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "core/feature_gates.h"
#include "core/notification_service.h"
#include "core/permissions_store.h"
#include "core/remote_speaker.h"
#include "core/system_tray.h"
#include "detection/hint.h"
#include "detection/mic_detach.h"
#include "diarization/lifecycle.h"
#include "diarization/meeting_lifecycle.h"
#include "diarization/recording_hook.h"
#include "host/store.h"
#include "platform/linux/accessibility.h"
#include "platform/linux/detection_layers.h"
#include "platform/linux/power.h"
#include "recording/backup_store.h"
#include "recording/currently_recording.h"
#include "recording/orchestrator.h"
#include "recording/permissions.h"
#include "recording/plan_watcher.h"
#include "recording/power.h"
#include "recording/recording_manager.h"
#include "recording/reminders.h"
#include "recording/request_permissions.h"
#include "uploads/uploads.h"

namespace tolvex::app {

namespace {

// The orchestrator the reminders ask for a recording's calendar meeting: the
// manager (step 2) is built before the orchestrator (step 3), so the step
// fills this slot.
struct OrchestratorForReminders {
  std::mutex mutex;  // guards orchestrator
  std::weak_ptr<recording::RecordingOrchestrator> orchestrator;
};

// The recording services' step: the recorder, the permissions, the trust,
// speaker identification and the tray, and the manager with its hooks.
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
  // gate service and the remote-speaker slot resolved once; then the tray.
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

    return manage_system_tray(app);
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
        std::make_shared<recording::SessionCreationStep>(app.events(), app.state<backend::TolvexApiClient>()),
        start_step,
        std::make_shared<recording::CurrentlyRecordingStep>(
            app.events(), app.runtime(), manager, app.state<recording::CurrentlyRecordingManager>(),
            app.try_state<diarization::RecordingHookFactory>(), start_step),
        std::make_shared<recording::SaveRecordingStep>(manager),
    };
    auto orchestrator = std::make_shared<recording::RecordingOrchestrator>(
        app.events(), app.runtime(), app.try_state<host::Stores>(), app.state<recording::BackupStore>(),
        std::move(steps), manager);
    app.manage(orchestrator);
    std::lock_guard lock(for_reminders->mutex);
    for_reminders->orchestrator = orchestrator;
    return {};
  });
}

}  // namespace

void wire_recording(SetupRunner& runner) {
  using Shared = SharedStateSlot;
  using Start = SharedServicesSlot;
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
}

}  // namespace tolvex::app
