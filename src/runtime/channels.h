// runtime/channels: bounded and unbounded multi-producer queues and the
// broadcast channel. All halves are thread-safe; the non-waiting sends may be
// called from plain threads (real-time callbacks use try_send).
#pragma once

#include "runtime/wait.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace tolvex::runtime {

template <class T = void>
using ChannelAwaitable = boost::asio::awaitable<T>;

// A send to a channel whose receiver is gone; carries the value back.
template <class T>
struct SendError {
  T value;
};

// A failed try_send: the queue was full or the receiver is gone; carries the value back.
template <class T>
struct TrySendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T value;
};

namespace detail {
template <class T>
struct QueueState {
  explicit QueueState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;  // max for unbounded
  std::mutex mutex;  // guards every member below
  std::deque<T> items;
  std::size_t senders = 1;
  bool receiver_gone = false;
  WaitList receivers;  // the receiver waiting for an item or for the last sender to go
  WaitList senders_waiting;  // senders waiting for room; all woken on each freed slot

  void drop_sender() {
    std::lock_guard lock(mutex);
    if (--senders == 0) receivers.notify_all();
  }
  void drop_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    items.clear();
    senders_waiting.notify_all();
  }
  // Pushes when there is room; called with `mutex` held.
  std::expected<void, TrySendError<T>> try_push(T value) {
    if (receiver_gone) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
    if (items.size() >= capacity) return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
    items.push_back(std::move(value));
    receivers.notify_all();
    return {};
  }
};

// Shared handle on a queue counted as one sender.
template <class T>
class SenderHandle {
 public:
  explicit SenderHandle(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  SenderHandle(const SenderHandle& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  SenderHandle(SenderHandle&&) noexcept = default;
  SenderHandle& operator=(SenderHandle other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~SenderHandle() {
    if (state_) state_->drop_sender();
  }
  [[nodiscard]] const std::shared_ptr<QueueState<T>>& state() const { return state_; }

 private:
  std::shared_ptr<QueueState<T>> state_;
};

template <class T>
class ReceiverHandle {
 public:
  explicit ReceiverHandle(std::shared_ptr<QueueState<T>> state) : state_(std::move(state)) {}
  ReceiverHandle(ReceiverHandle&&) noexcept = default;
  ReceiverHandle& operator=(ReceiverHandle&& other) noexcept {
    if (this != &other) {
      if (state_) state_->drop_receiver();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ReceiverHandle() {
    if (state_) state_->drop_receiver();
  }

  // The next item, or none once every sender is gone and the queue is empty.
  ChannelAwaitable<std::optional<T>> recv() {
    auto state = state_;
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          T v = std::move(state->items.front());
          state->items.pop_front();
          state->senders_waiting.notify_all();
          co_return std::optional<T>(std::move(v));
        }
        if (state->senders == 0) co_return std::nullopt;
      }
      auto enlist = [state](WaiterPtr w) {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty() || state->senders == 0) {
          w->complete();
        } else {
          state->receivers.push(std::move(w));
        }
      };
      co_await detail::park(enlist);
    }
  }

 private:
  std::shared_ptr<QueueState<T>> state_;
};
}  // namespace detail

// The sending half of a bounded queue. Copy it for more producers; the
// receiver's recv ends once every copy is gone.
template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : handle_(std::move(state)) {}

  // Never waits; callable from any thread. Full or Closed hands the value back.
  std::expected<void, TrySendError<T>> try_send(T value) {
    std::lock_guard lock(handle_.state()->mutex);
    return handle_.state()->try_push(std::move(value));
  }

  // Waits for room; fails (handing the value back) when the receiver is gone.
  ChannelAwaitable<std::expected<void, SendError<T>>> send(T value) {
    auto state = handle_.state();
    for (;;) {
      {
        std::lock_guard lock(state->mutex);
        auto r = state->try_push(std::move(value));
        if (r) co_return std::expected<void, SendError<T>>{};
        if (r.error().kind == TrySendError<T>::Kind::Closed) {
          co_return std::unexpected(SendError<T>{std::move(r.error().value)});
        }
        value = std::move(r.error().value);
      }
      auto enlist = [state](detail::WaiterPtr w) {
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone || state->items.size() < state->capacity) {
          w->complete();
        } else {
          state->senders_waiting.push(std::move(w));
        }
      };
      co_await detail::park(enlist);
    }
  }

 private:
  detail::SenderHandle<T> handle_;
};

// The receiving half of a bounded or unbounded queue; one task receives at a
// time. Dropping it closes the queue for the senders. Move-only.
//
//   auto item = co_await rx.recv();   // std::nullopt: all senders are gone
template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state) : handle_(std::move(state)) {}
  ChannelAwaitable<std::optional<T>> recv() { return handle_.recv(); }

 private:
  detail::ReceiverHandle<T> handle_;
};

// The sending half of an unbounded queue: send never waits. Copyable.
template <class T>
class UnboundedSender {
 public:
  explicit UnboundedSender(std::shared_ptr<detail::QueueState<T>> state) : handle_(std::move(state)) {}

  // Fails (handing the value back) when the receiver is gone. Any thread.
  std::expected<void, SendError<T>> send(T value) {
    std::lock_guard lock(handle_.state()->mutex);
    auto r = handle_.state()->try_push(std::move(value));
    if (!r) return std::unexpected(SendError<T>{std::move(r.error().value)});
    return {};
  }

 private:
  detail::SenderHandle<T> handle_;
};

template <class T>
using UnboundedReceiver = Receiver<T>;

// A bounded multi-producer, single-consumer queue of `capacity` (> 0) items.
//
//   auto [tx, rx] = runtime::channel<Frame>(64);
//   if (auto r = tx.try_send(frame); !r) ++dropped;   // Full: never blocks
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::QueueState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

// An unbounded multi-producer, single-consumer queue.
template <class T>
std::pair<UnboundedSender<T>, UnboundedReceiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::QueueState<T>>(std::numeric_limits<std::size_t>::max());
  return {UnboundedSender<T>(state), UnboundedReceiver<T>(state)};
}

// A failed broadcast receive: Lagged says how many values were overwritten
// before this receiver read them (it continues from the oldest kept one);
// Closed means every sender is gone and everything was read.
struct BroadcastRecvError {
  enum class Kind { Lagged, Closed };
  Kind kind;
  std::uint64_t missed = 0;
};

namespace detail {
template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  std::mutex mutex;  // guards every member below
  std::deque<T> kept;          // the last `capacity` values
  std::uint64_t first_seq = 0;  // sequence number of kept.front()
  std::size_t senders = 1;
  std::size_t receivers = 0;
  WaitList waiters;

  [[nodiscard]] std::uint64_t next_seq() const { return first_seq + kept.size(); }
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending half of a broadcast channel: every receiver gets every value
// sent after it subscribed, unless it lags more than the capacity behind.
// Never waits; any thread. Copyable.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::shared_ptr<detail::BroadcastState<T>> state) : state_(std::move(state)) {}
  BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  BroadcastSender(BroadcastSender&&) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~BroadcastSender() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (--state_->senders == 0) state_->waiters.notify_all();
  }

  // Sends to every current receiver; returns how many there are (0: the value
  // was still kept for none).
  std::size_t send(T value) {
    std::lock_guard lock(state_->mutex);
    state_->kept.push_back(std::move(value));
    if (state_->kept.size() > state_->capacity) {
      state_->kept.pop_front();
      ++state_->first_seq;
    }
    state_->waiters.notify_all();
    return state_->receivers;
  }

  [[nodiscard]] BroadcastReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
};

// A receiving half; one task uses it at a time. Move-only.
template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
      : state_(std::move(state)), next_(next) {}
  BroadcastReceiver(BroadcastReceiver&& other) noexcept
      : state_(std::move(other.state_)), next_(other.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  ~BroadcastReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    --state_->receivers;
  }

  ChannelAwaitable<std::expected<T, BroadcastRecvError>> recv() {
    auto state = state_;
    for (;;) {
      std::uint64_t seen = 0;
      {
        std::lock_guard lock(state->mutex);
        if (next_ < state->first_seq) {
          std::uint64_t missed = state->first_seq - next_;
          next_ = state->first_seq;
          co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Lagged, missed});
        }
        if (next_ < state->next_seq()) {
          T v = state->kept[static_cast<std::size_t>(next_ - state->first_seq)];
          ++next_;
          co_return v;
        }
        if (state->senders == 0) co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::Closed, 0});
        seen = next_;
      }
      auto enlist = [state, seen](detail::WaiterPtr w) {
        std::lock_guard lock(state->mutex);
        if (seen < state->next_seq() || state->senders == 0) {
          w->complete();
        } else {
          state->waiters.push(std::move(w));
        }
      };
      co_await detail::park(enlist);
    }
  }

 private:
  std::shared_ptr<detail::BroadcastState<T>> state_;
  std::uint64_t next_;  // sequence number of the next value to read
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lock(state_->mutex);
  ++state_->receivers;
  return BroadcastReceiver<T>(state_, state_->next_seq());
}

// A broadcast channel keeping the last `capacity` (> 0) values.
//
//   auto [tx, rx] = runtime::broadcast<Event>(16);
//   auto r = co_await rx.recv();   // Lagged{missed}: continue with the next recv
template <class T>
std::pair<BroadcastSender<T>, BroadcastReceiver<T>> broadcast(std::size_t capacity) {
  auto state = std::make_shared<detail::BroadcastState<T>>(capacity == 0 ? 1 : capacity);
  BroadcastSender<T> tx(state);
  auto rx = tx.subscribe();
  return {std::move(tx), std::move(rx)};
}

}  // namespace tolvex::runtime
