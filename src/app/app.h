// app: the composition root of tolvex-desktop. It owns the process entry and
// the two instance roles (the minimal instance that checks for an update and
// relaunches, the full instance), the set-up runner of the full instance with
// its named registration slots, and the run-event handlers.
#pragma once

#include <array>
#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "runtime/executor.h"

namespace tolvex::host {
class AppHost;
struct Event;
struct RunEvent;
}  // namespace tolvex::host

namespace tolvex::core {
class AppSettingsService;
}

namespace tolvex::uploads {
class FrameUploader;
}

namespace tolvex::app {

inline constexpr std::string_view kRootTarget = "tolvex_desktop";
inline constexpr std::string_view kSharedTarget = "tolvex_desktop::shared";
inline constexpr std::string_view kWindowsTarget = "tolvex_desktop::windows";
inline constexpr std::string_view kCrashDetectionTarget = "tolvex_desktop::support::crash_detection";
inline constexpr std::string_view kFullAppArg = "--full-app";
inline constexpr std::string_view kFromAutostartArg = "--from-autostart";
inline constexpr std::string_view kCheckScreenPermissionArg = "--check-screen-permission";
inline constexpr std::string_view kCrashReporterServerArg = "--crash-reporter-server";

// True when an element of `args` equals `flag` exactly (case-sensitive,
// whole text).
[[nodiscard]] bool has_argument(const std::vector<std::string>& args, std::string_view flag);

// The process's argument list (program path first), kept for the run-event
// handlers and the relaunch. Set once by `run` before anything reads it.
void set_process_arguments(std::vector<std::string> args);
[[nodiscard]] const std::vector<std::string>& process_arguments();
// The process arguments after the program path.
[[nodiscard]] std::vector<std::string> own_arguments();
// "--from-autostart" among the process arguments.
[[nodiscard]] bool is_launched_from_autostart();

// The program the autostart entry starts: for an installed copy the install's
// current version (<root>/current/bin/tolvex-desktop), so that an update never
// leaves log-on starting the old one; otherwise `executable` itself.
[[nodiscard]] std::filesystem::path autostart_program(const std::filesystem::path& executable,
                                                      const std::optional<std::filesystem::path>& install_root);
// An entry that names an older version of this install
// (<root>/versions/<v>/bin/...) is pointed at the current one. Does nothing
// for a copy that is not installed.
void repoint_stale_autostart_entry(host::AppHost& app);

// Starts the program in the role its arguments choose and returns the exit
// status when the host's run loop returns (normally the process ends inside
// it).
[[nodiscard]] int run(std::vector<std::string> args);

// The full instance's set-up steps in their order, each a list of numbered
// registration slots run in slot order. A slot that is not filled is skipped;
// the first failing slot stops the run with its error.
enum class SetupStep : std::size_t {
  manage_shared_state = 0,
  manage_recording_services = 1,
  setup_recording_orchestrator = 2,
  start_shared_services = 3,
};

// The slots of each step by name, in the order the step runs them; the value
// is the slot's number. Later parts of the program fill the slots this build
// leaves empty.
enum class SharedStateSlot : std::size_t {
  app_initialization_state = 1,
  persisted_desktop_app_state = 2,
  crash_detector = 3,
  auth_manager = 4,
  network_bytes_accumulator = 5,
  request_middlewares = 6,
  env_host = 7,
  api_client = 8,
  notification_service = 9,
  online_status = 10,
  analytics_queue = 11,
  upload_queue = 12,
  focus_tracker = 13,
  forced_update_blocker = 14,
  frame_uploader = 15,
  pending_transcription_ends = 16,
  session_service = 17,
  toolbar_dismissal_state = 18,
  app_settings = 19,
  analytics_service = 20,
  metrics_service = 21,
  feature_gates = 22,
  remote_speaker_slot = 23,
  mic_platform_hint = 24,
};
enum class RecordingServicesSlot : std::size_t {
  recorder = 1,
  permissions_service = 2,
  accessibility_trust = 3,
  recording_manager = 4,
  system_tray = 5,
};
enum class OrchestratorSlot : std::size_t {
  request_permissions_manager = 1,
  step_managers = 2,
  backup_store = 3,
  recording_orchestrator = 4,
};
enum class SharedServicesSlot : std::size_t {
  background_services = 1,
  auth_manager_init = 2,
  telemetry_start = 3,
  deep_link_listener = 4,
  notification_window = 5,
  notification_listeners = 6,
  open_main_window_listener = 7,
  toolbar_task = 8,
  power_listener = 9,
  auth_state_listener = 10,
  frame_upload_task = 11,
  default_autostart = 12,
  autostart_sync = 13,
  mixpanel_v120_recovery = 14,
  show_toolbar_recovery = 15,
};

// The step each slot enumeration belongs to.
constexpr SetupStep step_of(SharedStateSlot) { return SetupStep::manage_shared_state; }
constexpr SetupStep step_of(RecordingServicesSlot) { return SetupStep::manage_recording_services; }
constexpr SetupStep step_of(OrchestratorSlot) { return SetupStep::setup_recording_orchestrator; }
constexpr SetupStep step_of(SharedServicesSlot) { return SetupStep::start_shared_services; }

template <class E>
concept SetupSlot = std::is_enum_v<E> && requires(E slot) {
  { step_of(slot) } -> std::same_as<SetupStep>;
};

// Runs the four steps' filled slots.
//
// Threading: filled before the host runs; run on the main thread by the
// set-up hook.
//
//   SetupRunner runner;
//   runner.fill(SharedStateSlot::app_settings, [](host::AppHost& a) -> Result<void> { ...; return {}; });
//   if (auto r = runner.run(app); !r) return r;
class SetupRunner {
 public:
  using Slot = std::function<Result<void>(host::AppHost&)>;
  static constexpr std::size_t kSlots = 32;

  // Fills `slot` of its step; a filled slot is replaced.
  template <SetupSlot E>
  void fill(E slot, Slot body) {
    fill_number(step_of(slot), static_cast<std::size_t>(slot), std::move(body));
  }
  // Fills the work that runs right after `slot` (whether or not that slot is
  // filled) and before the next one: what a step does between two
  // registrations.
  template <SetupSlot E>
  void fill_after(E slot, Slot body) {
    fill_after_number(step_of(slot), static_cast<std::size_t>(slot), std::move(body));
  }
  [[nodiscard]] Result<void> run(host::AppHost& app) const;
  [[nodiscard]] Result<void> run_step(SetupStep step, host::AppHost& app) const;

 private:
  // `number` is 1 .. kSlots - 1.
  void fill_number(SetupStep step, std::size_t number, Slot body);
  void fill_after_number(SetupStep step, std::size_t number, Slot body);

  std::array<std::array<Slot, kSlots>, 4> steps_;
  std::array<std::array<Slot, kSlots>, 4> after_;
};

// The slots this build fills: the services that exist so far.
[[nodiscard]] SetupRunner full_setup_runner();

// The listener of "auth-state-changed" (sign-in and sign-out alike; the
// payload is not read): starts `on_auth_change_sync_task` and has the main
// thread refresh the tray.
void on_shared_auth_state_changed(host::AppHost& app, const host::Event& event);
// Autostart sync, then the two recoveries, each independent of the others;
// a failure is a warning.
[[nodiscard]] runtime::Awaitable<void> on_auth_change_sync_task(host::AppHost& app);

// One frame upload pass every 5 seconds, the first at once; passes never
// overlap and ticks missed during a long pass are taken right after it, one
// pass each. Never ends.
[[nodiscard]] runtime::Awaitable<void> frame_uploader_interval_task(std::shared_ptr<uploads::FrameUploader> uploader);


// The full instance's set-up hook: the four steps, "windows setup", the
// deep-link scheme, the tray's first refresh, and the main window hidden
// until Ready.
[[nodiscard]] Result<void> windows_setup(host::AppHost& app, const SetupRunner& runner);

// The full instance's run-event handler (Ready: window, crash detection,
// initialization flag; Exit: "[SHUTDOWN_CLEAN]", clean shutdown recorded,
// the single-instance lock released).
void on_run_event(host::AppHost& app, const host::RunEvent& event);
// A restart asked for by a page ("plugin:process|restart"): the Exit path
// records the clean end first and then, after releasing the single-instance
// lock, starts `executable` with `args`, so that the new instance never reads
// this run as crashed. Thread-safe; the last request wins.
void request_restart_on_exit(std::filesystem::path executable, std::vector<std::string> args);
// Writes crash_detection_state = "clean_shutdown" after "[SHUTDOWN_CLEAN]".
void mark_clean_shutdown(host::AppHost& app);
// After an update installed by the full instance: leaves through Exit and
// starts <install root>/current/bin/tolvex-desktop with the own arguments
// (nothing when this copy is not an installed one).
void restart_into_installed_version(host::AppHost& app);

// Registers the sign-in (the Secret Service credential store) as itself and
// as the core's view of the user; not started. Both roles.
void manage_sign_in(host::AppHost& app);

// Registers the settings service and connects the registered sign-in to it.
// Both roles.
std::shared_ptr<core::AppSettingsService> manage_settings(host::AppHost& app);

// The minimal instance's set-up hook: the sign-in (not started; the minimal
// instance never restores it) and the settings service, no other service of
// its own.
[[nodiscard]] Result<void> minimal_setup(host::AppHost& app);
// The minimal instance's run-event handler: on Ready, the start-up update
// flow on the runtime; on Exit, the single-instance lock released.
void app_run_event_handler(host::AppHost& app, const host::RunEvent& event);
// Starts the own executable again with the own arguments and "--full-app",
// after releasing the single-instance lock, then asks the host to exit with
// 0 (1 when that fails).
void spawn_full_app(host::AppHost& app);
// The single-instance callback of both roles.
void on_second_instance(host::AppHost& app);

}  // namespace tolvex::app
