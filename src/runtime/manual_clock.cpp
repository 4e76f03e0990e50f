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
  return utc_start_ + std::chrono::duration_cast<SystemTime::duration>(elapsed_);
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
  timers_.emplace(std::pair{deadline, next_seq_++}, std::move(waiter));
}

std::size_t ManualClock::pending_timers() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& [key, w] : timers_) {
    if (!w->done()) ++n;
  }
  return n;
}

void ManualClock::settle() const {
  if (!detail::wait_quiescent(kSettleLimit)) {
    std::fprintf(stderr, "ManualClock::advance: woken tasks did not settle within a minute\n");
    std::abort();
  }
}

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
  settle();
  for (;;) {
    detail::WaiterPtr due;
    {
      std::lock_guard lock(mutex_);
      while (!timers_.empty() && timers_.begin()->second->done()) timers_.erase(timers_.begin());
      if (timers_.empty() || timers_.begin()->first.first > target) {
        if (monotonic_start_ + elapsed_ < target) elapsed_ = target - monotonic_start_;
        break;
      }
      auto it = timers_.begin();
      if (it->first.first > monotonic_start_ + elapsed_) elapsed_ = it->first.first - monotonic_start_;
      due = std::move(it->second);
      timers_.erase(it);
    }
    due->complete();
    settle();
  }
  settle();
}

}  // namespace tolvex::runtime
