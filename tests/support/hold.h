// A one-shot gate a test double waits on while a test holds it.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

#include "runtime/executor.h"
#include "runtime/sync.h"

namespace tolvex::testing {

// `arm` makes the next `pass` wait until `release` (or until the hold is
// dropped); an unarmed hold passes at once. Thread-safe.
//
//   queue->hold.arm();
//   auto saving = rt.spawn(manager->save_recording("x"));   // waits in the queue's add
//   queue->hold.release();
class Hold {
 public:
  void arm() {
    auto [tx, rx] = runtime::oneshot<bool>();
    std::lock_guard lock(mutex_);
    sender_.emplace(std::move(tx));
    receiver_.emplace(std::move(rx));
  }
  void release() {
    std::optional<runtime::OneshotSender<bool>> tx;
    {
      std::lock_guard lock(mutex_);
      tx = std::exchange(sender_, std::nullopt);
    }
    if (tx) (void)tx->send(true);
  }
  runtime::Awaitable<void> pass() {
    std::optional<runtime::OneshotReceiver<bool>> rx;
    {
      std::lock_guard lock(mutex_);
      rx = std::exchange(receiver_, std::nullopt);
    }
    if (rx) (void)co_await rx->recv();
  }

 private:
  std::mutex mutex_;  // guards sender_ and receiver_
  std::optional<runtime::OneshotSender<bool>> sender_;
  std::optional<runtime::OneshotReceiver<bool>> receiver_;
};

}  // namespace tolvex::testing
