// The manual clock for the speaker-identification tests, and a way to make a
// blocking call (a stop that joins threads pacing themselves on the clock)
// while the clock moves on.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "runtime/clock.h"
#include "runtime/manual_clock.h"
#include "runtime/timers.h"

namespace tolvex::diarization {

struct ManualClockScope {
  ManualClockScope() { runtime::set_clock(clock); }
  ~ManualClockScope() { runtime::set_clock(nullptr); }
  ManualClockScope(const ManualClockScope&) = delete;
  ManualClockScope& operator=(const ManualClockScope&) = delete;

  // Runs `call` on a thread of its own, which the clock counts as woken work
  // until `call` has returned (its joins of clock-paced threads hand their
  // counts on to it), and moves the clock on in 50 ms steps until then;
  // answers the clock time that took.
  template <class F>
  std::chrono::nanoseconds while_advancing(F&& call) {
    std::atomic<bool> done{false};
    std::thread caller = runtime::spawn_thread([&] {
      call();
      done = true;
    });
    std::chrono::nanoseconds moved{0};
    while (!done.load() && moved < std::chrono::minutes(10)) {
      clock->advance(std::chrono::milliseconds(50));
      moved += std::chrono::milliseconds(50);
    }
    caller.join();
    return moved;
  }

  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
};

}  // namespace tolvex::diarization
