/*
 * Sleeps and periodic ticks timed by the process clock, which is looked up anew at each wait.
 * Under a ManualClock the wait is registered with that clock; otherwise a steady_timer or a real
 * thread sleep serves it.
 */
#include "runtime/time.h"

#include "runtime/manual_clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>

namespace tolvex::runtime {

Awaitable<void> sleep(Duration d) {
  co_await sleep_until(clock().monotonic_now() + std::chrono::duration_cast<Instant::duration>(d));
}

Awaitable<void> sleep_until(Instant deadline) {
  auto current = shared_clock();
  if (auto manual = std::dynamic_pointer_cast<ManualClock>(current)) {
    // Captures by reference are sound because the locals live in this coroutine's frame while it
    // is parked.
    auto enlist = [&](detail::WaiterPtr w) { manual->add_timer(deadline, std::move(w)); };
    co_await detail::park(enlist);
    co_return;
  }
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

void thread_sleep(Duration d) {
  if (Runtime::current() != nullptr) {
    std::fprintf(stderr, "runtime: thread_sleep called on a runtime thread\n");
    std::abort();
  }
  auto current = shared_clock();
  if (auto manual = std::dynamic_pointer_cast<ManualClock>(current)) {
    manual->sleep_thread_until(manual->monotonic_now() + std::chrono::duration_cast<Instant::duration>(d));
    return;
  }
  // A count kept through a real sleep would hold wait_quiescent above zero.
  detail::release_thread_wake();
  std::this_thread::sleep_for(d);
}

std::thread spawn_thread(std::move_only_function<void()> body) {
  // The token is made on the spawning thread, so the count is up before the new thread runs.
  return std::thread([body = std::move(body), wake = detail::InflightToken()]() mutable {
    detail::hold_thread_wake(std::move(wake));
    body();
  });
}

Interval::Interval(Instant start, Duration period) : next_(start), period_(period) {
  if (period_ <= Duration::zero()) {
    std::fprintf(stderr, "runtime: an interval needs a positive period\n");
    std::abort();
  }
}

Awaitable<Instant> Interval::tick() {
  Instant scheduled = next_;
  // Advanced before the wait, so an aborted tick is still used up. With start 0s and period 5s,
  // calls first made at 12s return 0s, 5s and 10s at once, then wait for 15s.
  next_ += std::chrono::duration_cast<Instant::duration>(period_);
  if (clock().monotonic_now() < scheduled) co_await sleep_until(scheduled);
  co_return scheduled;
}

Interval interval(Duration period) { return Interval(clock().monotonic_now(), period); }

}  // namespace tolvex::runtime
