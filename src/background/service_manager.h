// background/service_manager: owns the full instance's background services
// and decides when each runs: the always-run group once at set-up for the
// life of the process, the sign-in group from each sign-in to the next
// sign-out.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/background_service.h"
#include "records/auth_state.h"
#include "runtime/executor.h"
#include "uploads/recording_files.h"

namespace tolvex::host {
class AppHost;
}
namespace tolvex::core {
class RecordingService;
}
namespace tolvex::recording {
class CurrentlyRecordingManager;
}

namespace tolvex::background {

class SessionService;

inline constexpr std::string_view kBackgroundManagerLogTarget = "tolvex_desktop::services::background_manager";
// The stop source of a recording that a sign-out stops.
inline constexpr std::string_view kSignOutStopSource = "sign_out";

// The background services in their order, each started with the stop token
// of its group.
//
// Sign-in ("auth-state-changed" with is_authenticated true): a new sign-in
// generation with a stop token of its own, the ghost-session clean-up spawned
// (not waited for) and every `requires_auth` service started. A further
// sign-in while one runs logs "auth-gated background tasks already running"
// at debug level and starts nothing. Sign-out: a log line that says whether
// the user asked ("signed out by the user (UserLogout)") or not ("signed out
// without the user asking (<reason>)"); a waiting recording flow is stopped
// and saves its recording ("[BackgroundServiceManager] failed to signal stop
// on logout: <error>" at debug level when none waits); otherwise the
// recording is stopped, saved or reset as a task of its own; then the
// generation's stop. No sign-out deletes a recording: the user's confirmed
// log-out aborts it through the interface before it signs out. Because each generation has its
// own token, a quick sign-out and sign-in never leaves two copies of a loop:
// the old loops still see their own stopped token at their next tick.
//
// Threading: any thread; the event listener calls it one event at a time.
// Nothing here waits.
//
//   auto manager = std::make_shared<BackgroundServiceManager>(neighbours, services);
//   manager->start_always_run();
//   listen_auth_state(app);          // after the manager is registered
class BackgroundServiceManager {
 public:
  struct Neighbours {
    runtime::Runtime& runtime;
    std::shared_ptr<SessionService> sessions;                           // null: no clean-up
    std::shared_ptr<recording::CurrentlyRecordingManager> currently_recording;  // null: no abort
    std::shared_ptr<core::RecordingService> recording;                  // null: no reset
    // The signed-in user's settings, for where a Stopped recording's files
    // are kept at sign-out; null: the default recording folder.
    uploads::SettingsReader settings;
  };

  // Null services are left out; the order of the others is kept.
  BackgroundServiceManager(Neighbours neighbours, std::vector<std::shared_ptr<core::BackgroundService>> services);

  // Starts every always-run service once; a second call logs "always-run
  // background tasks already started" at debug level.
  void start_always_run();
  // One "auth-state-changed" payload; only `is_authenticated` is read, and a
  // payload without it is ignored.
  void on_auth_state_changed(std::string_view payload);
  // Exit: requests the stop of both groups.
  void stop_all();

  [[nodiscard]] bool auth_gated_running() const;
  [[nodiscard]] bool always_run_started() const noexcept { return always_run_started_.load(); }
  [[nodiscard]] const std::vector<std::shared_ptr<core::BackgroundService>>& services() const noexcept {
    return services_;
  }

 private:
  void sign_in();
  void sign_out(const std::optional<records::LogoutReason>& reason);

  Neighbours neighbours_;
  std::vector<std::shared_ptr<core::BackgroundService>> services_;
  std::stop_source always_run_stop_;
  std::atomic<bool> always_run_started_{false};
  mutable std::mutex mutex_;  // guards generation_
  std::optional<std::stop_source> generation_;  // the running sign-in generation
};

// Registers the app-wide listener of "auth-state-changed": each event goes
// to the manager registered at that moment (none: ignored).
void listen_auth_state(host::AppHost& app);

// The recording at sign-out: a running one is stopped (source "sign_out");
// a Stopped one (also one whose stop was under way) is saved under the name
// of its last file, which queues it under the user who made it, so it is
// uploaded when that user signs in again; a failed save leaves it Stopped
// (stored, queued at the next start). Any other state is reset
// ("[BackgroundServiceManager] failed to reset recording state on logout:
// <error>" at warning level when that fails).
[[nodiscard]] runtime::Awaitable<void> reset_recording_on_logout(std::shared_ptr<core::RecordingService> recording,
                                                                 uploads::SettingsReader settings = {});

}  // namespace tolvex::background
