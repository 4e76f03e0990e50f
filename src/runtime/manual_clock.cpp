/*
 * Keeps virtual time as one elapsed duration added to two fixed starts, plus a UTC-only offset,
 * and an ordered map of timers that `advance` works through. Tasks enter the map through
 * `add_timer` and plain threads through `sleep_thread_until`; `fire` wakes either kind. Between
 * firings `settle` waits for the woken work, so timers it registers are seen before the next one
 * is chosen.
 */
#include "runtime/manual_clock.h"

#include "runtime/executor.h"

#include <cstdio>
#include <cstdlib>

namespace tolvex::runtime {
namespace {

constexpr std::chrono::minutes kSettleLimit{1};
// 2024-01-01T00:00:00Z.
constexpr std::chrono::seconds kDefaultUtcStart{1704067200};
constexpr std::chrono::hours kDefaultMonotonicStart{1000};

}  // namespace

ManualClock::ManualClock()
    : ManualClock(SystemTime(std::chrono::duration_cast<SystemTime::duration>(kDefaultUtcStart)),
                  Instant(std::chrono::duration_cast<Instant::duration>(kDefaultMonotonicStart))) {}

ManualClock::ManualClock(SystemTime utc_start, Instant monotonic_start)
    : utc_start_(utc_start), monotonic_start_(monotonic_start) {}

ManualClock::~ManualClock() = default;

SystemTime ManualClock::utc_now() const {
  std::lock_guard lock(mutex_);
  return utc_start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_ + utc_offset_);
}

Instant ManualClock::monotonic_now() const {
  std::lock_guard lock(mutex_);
  return monotonic_start_ + std::chrono::duration_cast<Instant::duration>(elapsed_);
}

void ManualClock::add_timer(Instant deadline, detail::WaiterPtr waiter) {
  std::lock_guard lock(mutex_);
  if (deadline <= monotonic_start_ + elapsed_) {
    waiter->complete();
    return;
  }
  // The sequence number keeps keys unique, so equal deadlines coexist and fire in registration
  // order.
  timers_.emplace(std::pair{deadline, next_seq_++}, std::move(waiter));
}

void ManualClock::sleep_thread_until(Instant deadline) {
  auto sleep = std::make_shared<ThreadSleep>();
  {
    std::lock_guard lock(mutex_);
    if (deadline <= monotonic_start_ + elapsed_) return;
    timers_.emplace(std::pair{deadline, next_seq_++}, sleep);
  }
  // Parked with its timer registered: only now may `advance` count this thread
  // as settled, so its next deadline is never missed.
  detail::release_thread_wake();
  std::unique_lock lock(sleep->mutex);
  // The predicate also covers a firing that came after the timer was registered but before this
  // wait began; its notification alone would be lost.
  sleep->woken.wait(lock, [&] { return sleep->wake.has_value(); });
  detail::hold_thread_wake(std::move(*sleep->wake));
}

// A task's waiter can be done before its deadline, for instance when cancelled, so its entry may
// linger in the map until `advance` reaches it.
bool ManualClock::fired(const Timer& timer) {
  if (const auto* waiter = std::get_if<detail::WaiterPtr>(&timer)) return (*waiter)->done();
  const auto& sleep = std::get<std::shared_ptr<ThreadSleep>>(timer);
  std::lock_guard lock(sleep->mutex);
  return sleep->wake.has_value();
}

void ManualClock::fire(Timer& timer) {
  if (auto* waiter = std::get_if<detail::WaiterPtr>(&timer)) {
    (*waiter)->complete();
    return;
  }
  auto& sleep = std::get<std::shared_ptr<ThreadSleep>>(timer);
  {
    // Counted from here until the woken thread parks again or ends.
    std::lock_guard lock(sleep->mutex);
    sleep->wake.emplace();
  }
  // The caller's `Timer` shares ownership of the sleep, so it outlives this call even if the
  // thread has already returned.
  sleep->woken.notify_one();
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, timer] : timers_) {
    if (!fired(timer)) ++n;
  }
  return n;
}

void ManualClock::settle() const {
  if (!detail::wait_quiescent(kSettleLimit)) {
    std::fprintf(stderr, "ManualClock::advance: woken tasks did not settle within a minute\n");
    std::abort();
  }
}

// With timers due in 3 s and 7 s, `advance(10s)` stops the clock at 3, 7 and then 10. If the task
// woken at 3 sleeps 2 s more, its timer at 5 fires before the one at 7.
void ManualClock::advance(std::chrono::nanoseconds d) {
  if (Runtime::current() != nullptr) {
    std::fprintf(stderr, "ManualClock::advance called on a runtime thread\n");
    std::abort();
  }
  Instant target;
  {
    std::lock_guard lock(mutex_);
    target = monotonic_start_ + elapsed_ + std::chrono::duration_cast<Instant::duration>(d);
  }
  // Work already running may still be about to register a timer inside the window.
  settle();
  for (;;) {
    Timer due;
    {
      std::lock_guard lock(mutex_);
      while (!timers_.empty() && fired(timers_.begin()->second)) timers_.erase(timers_.begin());
      if (timers_.empty() || timers_.begin()->first.first > target) {
        // Time only moves forward, so a negative `d` leaves it unchanged.
        if (monotonic_start_ + elapsed_ < target) elapsed_ = target - monotonic_start_;
        break;
      }
      auto it = timers_.begin();
      if (it->first.first > monotonic_start_ + elapsed_) elapsed_ = it->first.first - monotonic_start_;
      due = std::move(it->second);
      timers_.erase(it);
    }
    // Runs with `mutex_` released, because woken work needs it to read the clock or add timers,
    // and `settle` waits for that work.
    fire(due);
    settle();
  }
  settle();
}

void ManualClock::jump_utc(std::chrono::nanoseconds d) {
  std::lock_guard lock(mutex_);
  utc_offset_ += d;
}

}  // namespace tolvex::runtime
