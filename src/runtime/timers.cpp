#include "runtime/timers.h"

#include "runtime/manual_clock.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tolvex::runtime {

Awaitable<void> sleep(Duration d) {
  co_await sleep_until(clock().monotonic_now() + std::chrono::duration_cast<Instant::duration>(d));
}

Awaitable<void> sleep_until(Instant deadline) {
  auto current = shared_clock();
  if (auto manual = std::dynamic_pointer_cast<ManualClock>(current)) {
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
  detail::release_thread_wake();
  std::this_thread::sleep_for(d);
}

namespace {

// The end of one thread started by `spawn_thread`, as its joiner sees it.
struct ThreadEnd {
  bool ended = false;     // guarded by ThreadEnds::mutex
  bool handover = false;  // guarded by ThreadEnds::mutex: a counted joiner waits
  std::optional<detail::InflightToken> handed;  // guarded by ThreadEnds::mutex; set at the end when `handover`
};

// The running threads of `spawn_thread` by id. An id is not reused before
// its thread has been joined, and a thread leaves the table as it ends, so an
// entry found for a joinable thread is that thread's own.
struct ThreadEnds {
  std::mutex mutex;  // guards map and every ThreadEnd's fields
  std::unordered_map<std::thread::id, std::shared_ptr<ThreadEnd>> map;
};

ThreadEnds& thread_ends() {
  static ThreadEnds instance;
  return instance;
}

// Run by a spawned thread once its body has returned: a waiting joiner is
// counted before this thread's own count goes.
void end_spawned_thread(const std::shared_ptr<ThreadEnd>& end) {
  {
    auto& ends = thread_ends();
    const std::lock_guard lock(ends.mutex);
    auto it = ends.map.find(std::this_thread::get_id());
    if (it != ends.map.end() && it->second == end) ends.map.erase(it);
    end->ended = true;
    if (end->handover) end->handed.emplace();
  }
  detail::release_thread_wake();
}

}  // namespace

void join_thread(std::thread& thread) {
  std::shared_ptr<ThreadEnd> end;
  if (thread.joinable() && detail::holds_thread_wake()) {
    auto& ends = thread_ends();
    const std::lock_guard lock(ends.mutex);
    auto it = ends.map.find(thread.get_id());
    if (it != ends.map.end() && !it->second->ended) {
      end = it->second;
      end->handover = true;
    }
  }
  // The count is given up only once the joined thread is bound to hand one
  // back; a thread that is ending already is joined with the count kept.
  if (end) detail::release_thread_wake();
  thread.join();
  if (!end) return;
  // The joined thread has ended: nothing else touches `end` any more.
  if (end->handed) detail::hold_thread_wake(std::move(*end->handed));
}

std::thread spawn_thread(std::move_only_function<void()> body) {
  auto end = std::make_shared<ThreadEnd>();
  std::thread thread([body = std::move(body), wake = detail::InflightToken(), end]() mutable {
    detail::hold_thread_wake(std::move(wake));
    body();
    end_spawned_thread(end);
  });
  auto& ends = thread_ends();
  const std::lock_guard lock(ends.mutex);
  // A thread that has ended already has left nothing to find.
  if (!end->ended) ends.map.emplace(thread.get_id(), std::move(end));
  return thread;
}

struct Interval::Timer {
  explicit Timer(const boost::asio::any_io_executor& executor) : timer(executor) {}
  boost::asio::steady_timer timer;
};

Interval::Interval(Instant start, Duration period, std::shared_ptr<Clock> clock)
    : next_(start), period_(period), clock_(std::move(clock)), manual_(dynamic_cast<ManualClock*>(clock_.get())) {
  if (period_ <= Duration::zero()) {
    std::fprintf(stderr, "runtime: an interval needs a positive period\n");
    std::abort();
  }
}

Interval::Interval(Interval&&) noexcept = default;
Interval& Interval::operator=(Interval&&) noexcept = default;
Interval::~Interval() = default;

Awaitable<Instant> Interval::tick() {
  const Instant scheduled = next_;
  next_ += std::chrono::duration_cast<Instant::duration>(period_);
  if (clock_->monotonic_now() >= scheduled) co_return scheduled;
  if (manual_ != nullptr) {
    auto enlist = [this, scheduled](detail::WaiterPtr w) { manual_->add_timer(scheduled, std::move(w)); };
    co_await detail::park(enlist);
    co_return scheduled;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  namespace execution = boost::asio::execution;
  if (!timer_ || &boost::asio::query(timer_->timer.get_executor(), execution::context) !=
                     &boost::asio::query(executor, execution::context)) {
    timer_ = std::make_unique<Timer>(executor);
  }
  timer_->timer.expires_at(scheduled);
  co_await timer_->timer.async_wait(boost::asio::use_awaitable);
  co_return scheduled;
}

Interval interval(Duration period) {
  auto current = shared_clock();
  const Instant start = current->monotonic_now();
  return Interval(start, period, std::move(current));
}

}  // namespace tolvex::runtime
