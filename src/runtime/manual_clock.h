// runtime/manual_clock: a clock whose time moves only when told, for tests and
// the development tier's manual-clock switch.
#pragma once

#include "runtime/clock.h"
#include "runtime/wait.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace tolvex::runtime {

// Virtual time. UTC and monotonic time start at the given values and move
// forward together through `advance`; `jump_utc` moves UTC alone. Sleeps, intervals and timeouts of
// the runtime wait on this virtual (monotonic) time while a ManualClock is the process clock.
//
// Contract of `advance(d)`: fires the timers due within `d` one at a time, in
// deadline order (registration order for equal deadlines). Before each firing
// the clock reads the timer's deadline; after it, `advance` waits until the
// woken work has settled: the woken task has run to its next wait, and so has
// every task it woke in turn through the runtime's primitives (timers, channels,
// mutexes, joins, blocking jobs, newly spawned tasks). Chained sleeps inside the
// window therefore fire in order. Plain threads sleeping in `thread_sleep` are
// timers like the others: a firing wakes the thread and `advance` waits until
// that thread is back in a sleep or has ended. Work a task starts through raw
// I/O or a real timer is not waited for. `advance` must be called from a
// thread outside the runtime (the test thread); `advance(0s)` only waits for
// settling.
// A task that does not settle within a minute is a hang: `advance` aborts.
//
//   auto clock = std::make_shared<runtime::ManualClock>();
//   runtime::set_clock(clock);
//   auto task = rt.spawn(loop_with_interval());
//   clock->advance(60s);   // the 5 s interval has ticked 13 times
//
// Thread-safe.
class ManualClock final : public Clock {
 public:
  // Starts at 2024-01-01T00:00:00Z and an arbitrary monotonic origin.
  ManualClock();
  ManualClock(SystemTime utc_start, Instant monotonic_start);
  ~ManualClock() override;

  [[nodiscard]] SystemTime utc_now() const override;
  [[nodiscard]] Instant monotonic_now() const override;

  void advance(std::chrono::nanoseconds d);
  // Moves the wall clock alone by `d` (either way), as a user or a time
  // server setting the system time does: monotonic time, and with it every
  // timer, stays where it is.
  void jump_utc(std::chrono::nanoseconds d);

  // Parks `waiter` until the monotonic time reaches `deadline` (completes it at
  // once when already reached). Used by the runtime's sleep.
  void add_timer(Instant deadline, detail::WaiterPtr waiter);
  // Blocks the calling plain thread until the monotonic time reaches
  // `deadline` (returns at once when already reached, the thread still
  // counted as running). Used by `thread_sleep`.
  void sleep_thread_until(Instant deadline);
  // Timers still waiting (cancelled ones excluded).
  [[nodiscard]] std::size_t pending_timers() const;

 private:
  void settle() const;

  const SystemTime utc_start_;
  const Instant monotonic_start_;
  // A plain thread parked in `sleep_thread_until`, woken with the wake-up it
  // holds until its next sleep.
  struct ThreadSleep {
    std::mutex mutex;  // guards wake
    std::condition_variable woken;
    std::optional<detail::InflightToken> wake;
  };
  using Timer = std::variant<detail::WaiterPtr, std::shared_ptr<ThreadSleep>>;
  static bool fired(const Timer& timer);
  static void fire(Timer& timer);

  mutable std::mutex mutex_;  // guards elapsed_, utc_offset_, timers_, next_seq_
  std::chrono::nanoseconds elapsed_{0};
  std::chrono::nanoseconds utc_offset_{0};
  std::map<std::pair<Instant, std::uint64_t>, Timer> timers_;
  std::uint64_t next_seq_ = 0;
};

}  // namespace tolvex::runtime
