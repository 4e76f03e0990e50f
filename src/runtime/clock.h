// runtime/clock: the injectable clock. The only place in the project that reads
// the real system and monotonic clocks; everything time-based asks `clock()`.
#pragma once

#include <chrono>
#include <memory>

namespace tolvex::runtime {

using SystemTime = std::chrono::system_clock::time_point;
using Instant = std::chrono::steady_clock::time_point;

// A source of time. Thread-safe: any thread may ask for the time.
//
//   auto t = runtime::clock().utc_now();
//   auto started = runtime::clock().monotonic_now();
class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time in UTC.
  [[nodiscard]] virtual SystemTime utc_now() const = 0;
  // Monotonic time for intervals and deadlines.
  [[nodiscard]] virtual Instant monotonic_now() const = 0;
};

// The process clock (the real clock unless replaced).
[[nodiscard]] Clock& clock();
// The process clock as a shared handle, for callers that keep it across waits.
[[nodiscard]] std::shared_ptr<Clock> shared_clock();
// Replaces the process clock; tests and the manual-clock switch install a
// manual clock before any service starts. Passing null restores the real clock.
void set_clock(std::shared_ptr<Clock> replacement);

}  // namespace tolvex::runtime
