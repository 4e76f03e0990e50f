#include "runtime/wait.h"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <optional>

namespace tolvex::runtime::detail {
namespace {

struct Inflight {
  std::atomic<long> count{0};
  std::mutex mutex;  // pairs with `zero`; taken by the decrement that reaches zero
  std::condition_variable zero;
};

Inflight& inflight() {
  static Inflight instance;
  return instance;
}

}  // namespace

void inflight_add() { inflight().count.fetch_add(1, std::memory_order_acq_rel); }

void inflight_done() {
  auto& in = inflight();
  if (in.count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard lock(in.mutex);
    in.zero.notify_all();
  }
}

bool wait_quiescent(std::chrono::milliseconds limit) {
  auto& in = inflight();
  std::unique_lock lock(in.mutex);
  return in.zero.wait_for(lock, limit, [&] { return in.count.load(std::memory_order_acquire) == 0; });
}

namespace {
thread_local std::optional<InflightToken> t_thread_wake;
}  // namespace

void hold_thread_wake(InflightToken token) {
  t_thread_wake.reset();
  t_thread_wake.emplace(std::move(token));
}

void release_thread_wake() { t_thread_wake.reset(); }

bool holds_thread_wake() { return t_thread_wake.has_value(); }

bool Waiter::complete(boost::system::error_code ec) {
  Handler handler;
  boost::asio::any_io_executor executor;
  {
    std::lock_guard lock(mutex_);
    if (!handler_) return false;
    handler = std::move(handler_);
    handler_ = nullptr;
    // A completed waiter may outlive the runtime (a timer list keeps it until
    // pruned); it must not keep the executor either.
    executor = std::move(executor_);
    executor_ = nullptr;
  }
  // The handler resumes the coroutine inline and returns at its next suspension.
  // The count is released by a second posting so that whatever the coroutine
  // queued on its own executor (strand) meanwhile runs before it.
  auto target = executor;
  boost::asio::post(target, [handler = std::move(handler), ec, executor = std::move(executor),
                             token = InflightToken()]() mutable {
    handler(ec);
    boost::asio::post(executor, [released = std::move(token)] {});
  });
  return true;
}

bool Waiter::done() const {
  std::lock_guard lock(mutex_);
  return !handler_;
}

void WaitList::push(WaiterPtr waiter) {
  std::erase_if(waiters_, [](const WaiterPtr& w) { return w->done(); });
  waiters_.push_back(std::move(waiter));
}

void WaitList::notify_all() {
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& w : waiters) w->complete();
}

bool WaitList::notify_one() {
  while (!waiters_.empty()) {
    auto w = std::move(waiters_.front());
    waiters_.erase(waiters_.begin());
    if (w->complete()) return true;
  }
  return false;
}

}  // namespace tolvex::runtime::detail
