// Waiting for work another thread or process finishes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolvex::testing {

// Waits (real time, for cross-thread and cross-process hand-over only) until
// `done` holds; false when it still does not after `limit`.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += std::chrono::milliseconds(1)) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

}  // namespace tolvex::testing
