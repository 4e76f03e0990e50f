// background/crash_state: whether the previous run of the full instance ended
// cleanly. Ready writes "run_in_progress" under crash_detection_state of
// app_state.json, Exit "clean_shutdown"; a start that finds "run_in_progress"
// reads the previous run as crashed.
#pragma once

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "base/error.h"
#include "core/crash_detection.h"

namespace tolvex::core {
class PersistedDesktopAppState;
}

namespace tolvex::background {

inline constexpr std::string_view kCrashDetectionLogTarget = "tolvex_desktop::support::crash_detection";

// Stores "run_in_progress" (true) or "clean_shutdown" (false) under
// crash_detection_state. Error: "failed to set crash detection state: " and
// the store's text.
[[nodiscard]] Result<void> set_crash_detection_state(core::PersistedDesktopAppState& state, bool in_progress);

// Logs "[SHUTDOWN_CLEAN]" and stores "clean_shutdown"; a failed write is
// logged at warning level with its text.
void mark_clean_shutdown(core::PersistedDesktopAppState& state);

// True when the stored value reads as "run_in_progress"; an absent key or any
// other value is a clean end.
[[nodiscard]] bool previous_run_crashed(const core::PersistedDesktopAppState& state);

// Whether the previous run crashed, decided once at Ready, and whether the web
// UI has asked already. Thread-safe.
class CrashDetector final : public core::CrashDetection {
 public:
  // The web UI's question: the previous run's crash, told once.
  [[nodiscard]] bool take_crash_detected() override { return !take() && previous_run_crashed(); }
  void set(bool crashed) {
    const std::unique_lock lock(mutex_);
    crashed_ = crashed;
  }
  [[nodiscard]] bool previous_run_crashed() const {
    const std::shared_lock lock(mutex_);
    return crashed_;
  }
  // Sets the taken flag; answers whether it was set before (the first asker
  // gets false).
  [[nodiscard]] bool take() noexcept { return taken_.exchange(true); }
  [[nodiscard]] bool taken() const noexcept { return taken_.load(); }

  // Reads the stored state, logs "[CrashDetector::run_startup_detection]: Did
  // previous app run crash? <bool>" at debug level, keeps the answer, then
  // stores "run_in_progress" (a failure logged at warning level).
  void run_startup_detection(core::PersistedDesktopAppState& state);

 private:
  mutable std::shared_mutex mutex_;
  bool crashed_ = false;  // guarded by mutex_
  std::atomic<bool> taken_{false};
};

}  // namespace tolvex::background
