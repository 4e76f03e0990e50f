// runtime/wait: the parking primitive every awaitable of the runtime is built on,
// and the count of wake-ups in flight that the manual clock waits on.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace tolvex::runtime::detail {

// Wake-ups in flight: a completion posted by a runtime primitive (or a task that
// was spawned) counts from the moment it is queued until the woken coroutine
// has run to its next suspension and everything it queued on its own executor
// before that has run too. The manual clock waits for zero before firing the
// next timer. Thread-safe.
void inflight_add();
void inflight_done();
// One counted wake-up, released when the token is destroyed, so a queued
// function that is dropped unrun (runtime stopped) still releases its count.
class InflightToken {
 public:
  InflightToken() { inflight_add(); }
  InflightToken(InflightToken&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  InflightToken& operator=(InflightToken&&) = delete;
  InflightToken(const InflightToken&) = delete;
  InflightToken& operator=(const InflightToken&) = delete;
  ~InflightToken() {
    if (active_) inflight_done();
  }

 private:
  bool active_ = true;
};

// Waits until no wake-up is in flight; false when `limit` passed first.
[[nodiscard]] bool wait_quiescent(std::chrono::milliseconds limit);

// The wake-up a plain thread holds while it runs: handed to it when the manual
// clock ends its sleep (or when `spawn_thread` starts it) and released when it
// parks in its next sleep or ends (the slot is thread-local, so the thread's
// end releases it). One per thread; holding a second releases the first.
void hold_thread_wake(InflightToken token);
void release_thread_wake();
[[nodiscard]] bool holds_thread_wake();

// One parked wait: the completion handler of a coroutine suspended in `park`.
// Completed at most once, by whichever comes first: a wake-up from any thread or
// the cancellation of the waiting task. Thread-safe.
class Waiter {
 public:
  using Handler = std::move_only_function<void(boost::system::error_code)>;

  Waiter(Handler handler, boost::asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}

  // Queues the handler on its executor with `ec`. False when the wait was
  // already completed (woken before or cancelled).
  bool complete(boost::system::error_code ec = {});
  [[nodiscard]] bool done() const;

 private:
  mutable std::mutex mutex_;
  Handler handler_;  // guarded by mutex_; empty once completed
  boost::asio::any_io_executor executor_;  // guarded by mutex_; the handler's, released with it
};

using WaiterPtr = std::shared_ptr<Waiter>;

// Waiters parked on one condition. Not synchronised itself: the owner guards it
// with the same lock as the condition it waits for.
class WaitList {
 public:
  void push(WaiterPtr waiter);
  // Wakes every waiter; each re-checks its condition.
  void notify_all();
  // Wakes the oldest waiter still waiting; false when there was none.
  bool notify_one();
  [[nodiscard]] bool empty() const { return waiters_.empty(); }

 private:
  std::vector<WaiterPtr> waiters_;
};

// Suspends the calling coroutine until the waiter handed to `enlist` is
// completed. `enlist` runs once the coroutine is suspended; it either completes
// the waiter at once (the condition already holds) or stores it where a later
// wake-up finds it. Aborting the task completes the wait by throwing
// boost::system::system_error(operation_aborted).
//
// `enlist` is taken by reference and copied: g++ 12 destroys a temporary with
// a destructor inside a co_await expression twice, so callers name it first.
//
//   auto enlist = [&](WaiterPtr w) { std::lock_guard l(m); if (ready) w->complete(); else list.push(w); };
//   co_await park(enlist);
template <class Enlist>
boost::asio::awaitable<void> park(const Enlist& enlist) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [enlist](auto handler) mutable {
        auto executor = boost::asio::get_associated_executor(handler);
        auto slot = boost::asio::get_associated_cancellation_slot(handler);
        auto waiter = std::make_shared<Waiter>(Waiter::Handler(std::move(handler)), executor);
        if (slot.is_connected()) {
          std::weak_ptr<Waiter> weak = waiter;
          slot.assign([weak](boost::asio::cancellation_type) {
            if (auto w = weak.lock()) w->complete(boost::asio::error::operation_aborted);
          });
        }
        enlist(std::move(waiter));
      },
      boost::asio::use_awaitable);
}

}  // namespace tolvex::runtime::detail
