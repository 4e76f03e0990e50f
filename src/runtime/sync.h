// runtime/sync: the async mutex, one-shot and watch channels.
#pragma once

#include "base/error.h"
#include "runtime/timers.h"
#include "runtime/wait.h"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvex::runtime {

// A mutex for tasks: `lock` suspends instead of blocking the worker, and the
// guard may be held across co_await. Waiters get the lock in arrival order.
// `try_lock` never waits and may be called from any thread, including threads
// outside the runtime. Not recursive.
//
//   AsyncMutex m;
//   { auto guard = co_await m.lock(); ...co_await work()...; }   // unlocked here
//   if (auto guard = m.try_lock()) { ... }
class AsyncMutex {
 public:
  // Owns the lock until destroyed or `unlock`ed. Move-only.
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        mutex_ = std::exchange(other.mutex_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (mutex_ != nullptr) std::exchange(mutex_, nullptr)->unlock();
    }
    [[nodiscard]] bool owns_lock() const { return mutex_ != nullptr; }

   private:
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Awaitable<Guard> lock();
  [[nodiscard]] std::optional<Guard> try_lock();

 private:
  void unlock();

  std::mutex mutex_;  // guards locked_ and waiters_
  bool locked_ = false;
  detail::WaitList waiters_;  // a woken waiter already owns the lock (hand-over)
};

enum class RecvError { Closed };

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;  // guards every member below
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class OneshotReceiver;

// The sending half of a one-shot channel: sends at most one value. Dropping it
// unsent closes the channel. Thread-safe send from any thread; move-only.
template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { close(); }

  // Delivers `value`; false (and the value dropped) when the receiver is gone.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    if (state->receiver_gone) {
      state->waiters.notify_all();
      return false;
    }
    state->value.emplace(std::move(value));
    state->waiters.notify_all();
    return true;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.notify_all();
  }

  std::shared_ptr<detail::OneshotState<T>> state_;
};

// The receiving half: `recv` completes with the value, or RecvError::Closed
// when the sender was dropped without sending. Await once; move-only.
template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state) : state_(std::move(state)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  Awaitable<std::expected<T, RecvError>> recv() {
    auto state = state_;
    auto enlist = [state](detail::WaiterPtr w) {
      std::lock_guard lock(state->mutex);
      if (state->value || state->sender_gone) {
        w->complete();
      } else {
        state->waiters.push(std::move(w));
      }
    };
    co_await detail::park(enlist);
    std::lock_guard lock(state->mutex);
    if (state->value) {
      auto v = std::move(*state->value);
      state->value.reset();
      co_return v;
    }
    co_return std::unexpected(RecvError::Closed);
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

// A one-shot channel.
//
//   auto [tx, rx] = runtime::oneshot<int>();
//   tx.send(5);   // or drop tx: rx.recv() gives RecvError::Closed
//   auto v = co_await rx.recv();
template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  std::mutex mutex;  // guards every member below
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitList waiters;
};
}  // namespace detail

template <class T>
class WatchReceiver;

// The sending half of a watch channel: holds the latest value. Dropping it
// closes the channel. Thread-safe; move-only.
template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~WatchSender() { close(); }

  // Replaces the value and wakes every receiver.
  void send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->value = std::move(value);
    ++state_->version;
    state_->waiters.notify_all();
  }
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A receiver that has seen the current value.
  [[nodiscard]] WatchReceiver<T> subscribe() const;

 private:
  void close() {
    if (!state_) return;
    auto state = std::move(state_);
    std::lock_guard lock(state->mutex);
    state->sender_gone = true;
    state->waiters.notify_all();
  }

  std::shared_ptr<detail::WatchState<T>> state_;
};

// A receiving half: reads the latest value and waits for changes. Copies track
// what they have seen separately. One task uses a given copy at a time.
template <class T>
class WatchReceiver {
 public:
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
      : state_(std::move(state)), seen_(seen) {}

  // A copy of the latest value (does not mark it seen).
  [[nodiscard]] T borrow() const {
    std::lock_guard lock(state_->mutex);
    return state_->value;
  }
  // A copy of the latest value, marked seen.
  [[nodiscard]] T borrow_and_update() {
    std::lock_guard lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

  // Completes once a value newer than the last seen one was sent (and marks it
  // seen); RecvError::Closed when the sender is gone and nothing new came.
  Awaitable<std::expected<void, RecvError>> changed() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (state->version != seen_) {
          seen_ = state->version;
          co_return std::expected<void, RecvError>{};
        }
        if (state->sender_gone) co_return std::unexpected(RecvError::Closed);
      }
      co_await park_until_change(state);
    }
  }

  // Completes with the first value (the current one included) for which `pred`
  // holds; RecvError::Closed when the sender is gone and the last value fails.
  template <class Pred>
  Awaitable<std::expected<T, RecvError>> wait(Pred pred) {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        seen_ = state->version;
        if (pred(std::as_const(state->value))) co_return state->value;
        if (state->sender_gone) co_return std::unexpected(RecvError::Closed);
      }
      co_await park_until_change(state);
    }
  }

  // `wait` with a deadline: the error is "deadline has elapsed" after `limit`
  // of process-clock time, "channel closed" when the sender is gone.
  template <class Pred>
  Awaitable<Result<T>> wait_for(Pred pred, Duration limit) {
    auto r = co_await timeout(limit, wait(std::move(pred)));
    if (!r) co_return fail(r.error());
    if (!*r) co_return fail("channel closed");
    co_return std::move(**r);
  }

 private:
  Awaitable<void> park_until_change(std::shared_ptr<detail::WatchState<T>> state) {
    std::uint64_t seen = seen_;
    auto enlist = [state, seen](detail::WaiterPtr w) {
      std::lock_guard lock(state->mutex);
      if (state->version != seen || state->sender_gone) {
        w->complete();
      } else {
        state->waiters.push(std::move(w));
      }
    };
    co_await detail::park(enlist);
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_;  // used by the task holding this copy
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  return WatchReceiver<T>(state_, state_->version);
}

// A watch channel holding `initial`.
//
//   auto [tx, rx] = runtime::watch(State::Idle);
//   tx.send(State::Busy);
//   auto r = co_await rx.wait_for([](State s) { return s == State::Busy; }, 5s);
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
  auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace tolvex::runtime
