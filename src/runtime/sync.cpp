#include "runtime/sync.h"

namespace tolvex::runtime {

Awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      locked_ = true;
      co_return Guard(this);
    }
  }
  // Completed either at once (the lock came free meanwhile) or by unlock's
  // hand-over; either way this task owns the lock when park returns.
  auto enlist = [this](detail::WaiterPtr w) {
    std::lock_guard lock(mutex_);
    if (!locked_) {
      if (w->complete()) locked_ = true;
    } else {
      waiters_.push(std::move(w));
    }
  };
  co_await detail::park(enlist);
  co_return Guard(this);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return Guard(this);
}

void AsyncMutex::unlock() {
  std::lock_guard lock(mutex_);
  // Hand the lock to the oldest live waiter; it stays locked meanwhile, so
  // try_lock cannot take it from under the woken task.
  if (!waiters_.notify_one()) locked_ = false;
}

}  // namespace tolvex::runtime
