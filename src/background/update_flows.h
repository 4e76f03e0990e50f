// background/update_flows: installing an update now (the tray's item and the
// idle updater) around the updater, and the idle auto-updater, which installs
// a new version while nobody uses the program.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/background_service.h"
#include "core/update_flows.h"
#include "runtime/executor.h"

namespace tolvex::core {
class PersistedDesktopAppState;
class RecordingService;
class ForcedUpdateBlocker;
class AppFocusTracker;
}  // namespace tolvex::core

namespace tolvex::background {

class Updater;

// The one install at a time: install_update_now and the page's download and
// install each hold it while they run, so two of them never download the same
// package twice. Thread-safe.
//
//   auto hold = flight->try_hold();
//   if (!hold) return fail("update install already in progress");
class InstallFlight : public std::enable_shared_from_this<InstallFlight> {
 public:
  // Held while it lives; the last copy dropped lets the next install start.
  using Hold = std::shared_ptr<void>;

  // A hold, or null while another one lives.
  [[nodiscard]] Hold try_hold();
  [[nodiscard]] bool held() const noexcept { return held_.load(); }

 private:
  std::atomic<bool> held_{false};
};

inline constexpr std::string_view kIdleAutoUpdaterLogTarget =
    "tolvex_desktop::services::background_services::idle_auto_updater";
inline constexpr std::chrono::seconds kIdleAutoUpdaterPeriod{60};
inline constexpr std::chrono::seconds kIdleThreshold{300};

// The update flows of the full instance (core::UpdateFlows).
//
// `install_update_now` runs one install at a time (a second call while one
// runs logs "update install already in progress" and returns). It checks,
// sets forced_update_restore_pending (and suppress_foreground_on_relaunch when
// asked) in the app state, and right before the download and again before the
// install makes sure that no recording is Recording, Stopping or Stopped and
// no forced-update block is held; otherwise, and when the download or install
// fails ("Update install failed: <error>"), it writes both flags back to false
// and returns. After an install it logs "Restarting into the installed
// version" and calls `restart_installed`.
//
// Threading: tasks on the runtime; any thread may start them.
//
//   auto flows = std::make_shared<UpdateFlowsService>(UpdateFlowsService::Neighbours{...});
//   co_await flows->install_update_now("tray", false);
class UpdateFlowsService final : public core::UpdateFlows {
 public:
  struct Neighbours {
    std::shared_ptr<Updater> updater;                        // null: "Updater not available, ..."
    std::shared_ptr<core::PersistedDesktopAppState> app_state;  // null: no flags written
    std::shared_ptr<core::RecordingService> recording;       // null: never recording
    std::shared_ptr<core::ForcedUpdateBlocker> blocker;      // null: never blocked
    // Starts the installed version and ends this instance (through Exit).
    std::function<void()> restart_installed;
    // Shared with the page's install; null: one of its own.
    std::shared_ptr<InstallFlight> flight;
  };

  explicit UpdateFlowsService(Neighbours neighbours) : neighbours_(std::move(neighbours)) {
    if (!neighbours_.flight) neighbours_.flight = std::make_shared<InstallFlight>();
  }

  runtime::Awaitable<bool> check_for_update() override;
  runtime::Awaitable<void> install_update_now(std::string source, bool suppress_foreground) override;

  // False while a recording is Recording, Stopping or Stopped, or a block is
  // held: an install now would lose or hold up the user's work.
  [[nodiscard]] runtime::Awaitable<bool> may_install() const;

 private:
  runtime::Awaitable<void> install_once(std::string source, bool suppress_foreground);
  void set_flag(std::string_view key, bool value) const;

  Neighbours neighbours_;
};

// The idle auto-updater (service name "auto_updater", sign-in group, 60 s).
// Off only when ENABLE_AUTO_UPDATER is explicitly off ("Skipping auto
// updater" at debug level). A copy outside the versioned install layout never
// installs: it logs that once and starts no loop. Each tick takes, in order,
// idle (no window focused for 300 s), visible (an app window shown), the
// recording state (Recording or Stopping count) and blocked (a forced-update
// block held); with idle and none of the others it checks, and for an update
// logs "[auto_updater]: detected app is idle -- installing update and
// restarting app" and awaits install_update_now("idle", true).
class IdleAutoUpdater final : public core::BackgroundService,
                              public std::enable_shared_from_this<IdleAutoUpdater> {
 public:
  struct Neighbours {
    runtime::Runtime& runtime;
    std::shared_ptr<core::UpdateFlows> flows;
    std::shared_ptr<core::AppFocusTracker> focus;
    std::function<bool()> any_window_visible;  // null: none visible
    std::shared_ptr<core::RecordingService> recording;
    std::shared_ptr<core::ForcedUpdateBlocker> blocker;
    bool installed_copy = false;  // the program runs from <root>/versions/<v>/bin
  };

  explicit IdleAutoUpdater(Neighbours neighbours) : neighbours_(std::move(neighbours)) {}

  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return true; }

  [[nodiscard]] runtime::Awaitable<void> tick() const;

 private:
  Neighbours neighbours_;
  std::atomic<bool> outside_layout_logged_{false};
};

}  // namespace tolvex::background
