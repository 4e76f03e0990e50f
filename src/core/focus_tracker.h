// core/focus_tracker: which of the program's windows have the keyboard focus,
// and since when none has had it.
#pragma once

#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace tolvex::core {

// Window focus as the window-event handling reports it (labels `main`,
// `toolbar`), for the idle check of the background updater. Time is the
// monotonic time of runtime::clock().
//
// Threading: any thread. Two short locks, always taken set first, then time;
// `is_unfocused_for` never holds both.
//
//   tracker->set_window_focused("main", false);
//   if (tracker->is_unfocused_for(std::chrono::seconds(300))) install_now();
class AppFocusTracker {
 public:
  // No focused window; the last focus change is now.
  AppFocusTracker();

  // A gain adds the label and restarts the time; a loss removes it and
  // restarts the time when no focused window is left.
  void set_window_focused(std::string_view label, bool focused);
  // True when no window is focused and at least `duration` has passed since
  // the last focus change.
  [[nodiscard]] bool is_unfocused_for(std::chrono::nanoseconds duration) const;

 private:
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> focused_;  // guarded by labels_mutex_
  mutable std::mutex time_mutex_;
  runtime::Instant last_change_;  // guarded by time_mutex_
};

}  // namespace tolvex::core
