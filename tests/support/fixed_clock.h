// A clock for tests whose wall time must not move on its own.
#pragma once

#include <atomic>
#include <chrono>

#include "runtime/clock.h"

namespace tolvex::testing {

// The wall time stands still at `now` until the test moves it; the monotonic
// time stays at its epoch. Thread-safe.
//
//   runtime::set_clock(std::make_shared<testing::FixedClock>(noon));
class FixedClock final : public runtime::Clock {
 public:
  explicit FixedClock(runtime::SystemTime now) : now_(now) {}
  runtime::SystemTime utc_now() const override { return now_.load(); }
  runtime::Instant monotonic_now() const override { return runtime::Instant{}; }
  // Back in time when `by` is negative.
  void advance(std::chrono::seconds by) { now_.store(now_.load() + by); }

 private:
  std::atomic<runtime::SystemTime> now_;
};

}  // namespace tolvex::testing
