// runtime/timers: sleeps, intervals and timeouts on the process clock (real
// timers with the real clock, virtual time with a ManualClock installed).
#pragma once

#include "base/error.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>

namespace tolvex::runtime {

using Duration = std::chrono::nanoseconds;

// Suspends the calling task for `d` of process-clock time. Aborting the task
// ends the wait with boost::system::system_error(operation_aborted).
//
//   co_await runtime::sleep(300ms);
Awaitable<void> sleep(Duration d);
// Suspends until the monotonic process-clock time reaches `deadline`.
Awaitable<void> sleep_until(Instant deadline);

// Blocks the calling plain thread (one the program started itself: not a
// runtime worker, not a blocking job) for `d` of process-clock time. With the
// real clock it is a real sleep. With a ManualClock installed the thread waits
// on virtual time: `advance` wakes it at its deadline, in order with the
// runtime's timers, and then waits until the thread is back in a sleep or has
// ended, as it waits for woken tasks. A woken thread that blocks on something
// else before its next sleep therefore holds `advance` up. Calling it on a
// runtime thread is a programming error (the process aborts).
//
//   while (!stop.stop_requested()) { poll(); runtime::thread_sleep(1s); }
void thread_sleep(Duration d);

// Joins `thread` from the calling plain thread. When `thread` was started by
// `spawn_thread` and the caller is counted as woken under a ManualClock, the
// caller counts as parked while it waits, so that `advance` can wake the
// thread it waits for, and the joined thread hands its own count over to the
// caller as it ends: the caller is counted again before the joined thread
// stops being counted, so `advance` never sees the pair settled in between
// and returns only once the caller is back in a sleep or has ended. Any other
// thread is joined with the caller still counted (its end must not depend on
// the clock).
//
//   runtime::join_thread(poller);
void join_thread(std::thread& thread);

// Starts a plain thread running `body`. Under a ManualClock it counts as woken
// work from its start until its first `thread_sleep` or its end, so an
// `advance` right after the start waits for it to reach its first sleep: meant
// for threads that pace themselves with `thread_sleep`. Join it with
// `join_thread` from a thread that itself paces with `thread_sleep`.
//
//   auto poller = runtime::spawn_thread([stop] { while (...) runtime::thread_sleep(1s); });
[[nodiscard]] std::thread spawn_thread(std::move_only_function<void()> body);

class ManualClock;

// A periodic schedule: ticks fall on start + k * period. The first tick
// completes at once; a tick whose instant has passed (the loop body ran longer
// than the period) completes at once, so missed ticks come back to back until
// the schedule has caught up: none is skipped and the schedule never moves.
// `tick` returns the scheduled instant of the tick. Used by one task at a time.
//
// The schedule keeps the process clock it was started on (a later
// replacement does not move it) and, on the real clock, one timer that every
// tick re-arms at its scheduled instant: a tick reads the time once and sets
// one deadline, looking nothing up.
//
//   auto iv = runtime::interval(5s);
//   for (;;) { co_await iv.tick(); co_await pass(); }
class Interval {
 public:
  // `period` must be positive (a programming error otherwise). `clock` is
  // the process clock the schedule follows.
  Interval(Instant start, Duration period, std::shared_ptr<Clock> clock);
  Interval(Interval&&) noexcept;
  Interval& operator=(Interval&&) noexcept;
  ~Interval();

  Awaitable<Instant> tick();
  [[nodiscard]] Duration period() const { return period_; }

 private:
  struct Timer;

  Instant next_;
  Duration period_;
  std::shared_ptr<Clock> clock_;
  ManualClock* manual_ = nullptr;  // `clock_` when it is a manual clock
  // The real clock's timer, made at the first wait on the executor of the
  // task that waits (made again when a task of another context waits).
  std::unique_ptr<Timer> timer_;
};

// An interval starting now on the process clock.
[[nodiscard]] Interval interval(Duration period);

namespace detail {
template <class T>
Awaitable<std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>> wrap_optional(Awaitable<T> body) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    co_return true;
  } else {
    co_return co_await std::move(body);
  }
}
}  // namespace detail

// Runs `body` for at most `limit` of process-clock time. When the deadline
// comes first, `body` is cancelled at its current wait and the result is the
// error "deadline has elapsed". A body that completed in the same instant keeps
// its value. Exceptions of `body` propagate.
//
//   Result<std::optional<Msg>> r = co_await runtime::timeout(5s, rx.recv());
template <class T>
Awaitable<Result<T>> timeout(Duration limit, Awaitable<T> body) {
  namespace ex = boost::asio::experimental;
  auto executor = co_await boost::asio::this_coro::executor;
  auto [order, body_error, value, timer_error] =
      co_await ex::make_parallel_group(
          boost::asio::co_spawn(executor, detail::wrap_optional<T>(std::move(body)), boost::asio::deferred),
          boost::asio::co_spawn(executor, sleep(limit), boost::asio::deferred))
          .async_wait(ex::wait_for_one(), boost::asio::use_awaitable);
  if (!body_error && value) {
    if constexpr (std::is_void_v<T>) {
      co_return Result<void>{};
    } else {
      co_return Result<T>(std::move(*value));
    }
  }
  if (order[0] == 0 && body_error) std::rethrow_exception(body_error);
  if (timer_error) std::rethrow_exception(timer_error);
  co_return fail("deadline has elapsed");
}

}  // namespace tolvex::runtime
