// The full instance: the set-up runner and its filled slots, the set-up hook
// and the run-event handler.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/wire/wire.h"
#include "background/crash_state.h"
#include "background/service_manager.h"
#include "core/app_state.h"
#include "core/error_reporter.h"
#include "core/error_reporting.h"
#include "core/feature_gates.h"
#include "core/recording_service.h"
#include "desktop/main_window.h"
#include "desktop/tray.h"
#include "host/app_host.h"
#include "host/deep_link.h"
#include "host/single_instance_plugin.h"
#include "host/store.h"
#include "log/log.h"
#include "platform/process.h"
#include "recording/backup_store.h"
#include "recording/currently_recording.h"
#include "recording/exit_save.h"
#include "recording/orchestrator.h"
#include "recording/recording_manager.h"
#include "recording/unclaimed_recordings.h"
#include "uploads/queue_store.h"

namespace tolvex::app {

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
  SetupRunner runner;
  // Each module fills its slots of every step; the runner runs them by slot
  // number. Shared state in registration order; the shared-service start
  // with the sign-in group's listener before the sign-in is restored, the
  // sign-in listener, then the autostart entry and the one-time recoveries,
  // each independent of the others.
  wire_core(runner);
  wire_backend(runner);
  wire_uploads(runner);
  wire_recording(runner);
  wire_desktop(runner);
  wire_background(runner);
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
    if (show) desktop::focus_main_window(app.windows());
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
