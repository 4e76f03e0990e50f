// Waiting for work another thread or process finishes.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace tolvex::testing {

// Waits (real time, for cross-thread and cross-process hand-over only) until
// `done` holds, asking again every `step`; false when it still does not after
// `limit`. A `done` that is costly to ask (a request to a service, a scan of
// /proc) takes a longer step.
//
//   ASSERT_TRUE(eventually([&] { return recorder.call_count(Op::FinalizeCapture) == 1; }));
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10),
                       std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  for (auto waited = std::chrono::milliseconds(0); waited < limit; waited += step) {
    if (done()) return true;
    std::this_thread::sleep_for(step);
  }
  return done();
}

}  // namespace tolvex::testing
