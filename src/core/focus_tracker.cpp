/*
 * Keeps the set of focused window labels and the time of the last change that matters for
 * idleness.
 */
#include "core/focus_tracker.h"

namespace tolvex::core {

AppFocusTracker::AppFocusTracker() : last_change_(runtime::clock().monotonic_now()) {}

void AppFocusTracker::set_window_focused(std::string_view label, bool focused) {
  std::lock_guard labels(labels_mutex_);
  bool restart = false;
  if (focused) {
    focused_.emplace(label);
    restart = true;
  } else {
    if (auto it = focused_.find(label); it != focused_.end()) focused_.erase(it);
    // A loss reported while the set is already empty also restarts the time, even for an unknown
    // label.
    restart = focused_.empty();
  }
  if (restart) {
    // Taken while the set is still locked, so concurrent changes store their times in order.
    std::lock_guard time_lock(time_mutex_);
    last_change_ = runtime::clock().monotonic_now();
  }
}

bool AppFocusTracker::is_unfocused_for(std::chrono::nanoseconds duration) const {
  {
    std::lock_guard labels(labels_mutex_);
    if (!focused_.empty()) return false;
  }
  runtime::Instant since;
  {
    std::lock_guard time_lock(time_mutex_);
    since = last_change_;
  }
  return runtime::clock().monotonic_now() - since >= duration;
}

}  // namespace tolvex::core
