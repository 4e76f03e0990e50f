/*
 * Keeps one stored marker for the state of a run and derives the crash verdict from what the last
 * run left in it. Start-up reads the marker before claiming it for the new run, and shutdown
 * overwrites it. Failed writes are logged and otherwise ignored.
 */
#include "background/crash_state.h"

#include "core/app_state.h"
#include "log/log.h"
#include "records/exit_state.h"

namespace tolvex::background {

Result<void> set_crash_detection_state(core::PersistedDesktopAppState& state, bool in_progress) {
  const auto value = in_progress ? records::PersistedExitState::run_in_progress
                                 : records::PersistedExitState::clean_shutdown;
  auto written = state.set_value(core::kCrashDetectionStateKey, records::exit_state_to_value(value));
  if (!written) return fail("failed to set crash detection state: " + written.error().message());
  return {};
}

void mark_clean_shutdown(core::PersistedDesktopAppState& state) {
  log::info(kCrashDetectionLogTarget, "[SHUTDOWN_CLEAN]");
  if (auto written = set_crash_detection_state(state, false); !written) {
    log::warn(kCrashDetectionLogTarget, "{}", written.error().message());
  }
}

bool previous_run_crashed(const core::PersistedDesktopAppState& state) {
  auto value = state.get_value(core::kCrashDetectionStateKey);
  if (!value) return false;
  // A value that does not decode counts as no crash, the same as an absent one.
  auto decoded = records::exit_state_from_value(*value);
  return decoded && *decoded == records::PersistedExitState::run_in_progress;
}

void CrashDetector::run_startup_detection(core::PersistedDesktopAppState& state) {
  // Must precede the write below, which would make this run's own marker look like a crash. The
  // qualifier selects the free function; the member of that name would hide it.
  const bool crashed = background::previous_run_crashed(state);
  log::debug(kCrashDetectionLogTarget, "[CrashDetector::run_startup_detection]: Did previous app run crash? {}",
             crashed);
  set(crashed);
  if (auto written = set_crash_detection_state(state, true); !written) {
    log::warn(kCrashDetectionLogTarget, "{}", written.error().message());
  }
}

}  // namespace tolvex::background
