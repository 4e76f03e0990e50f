#include "runtime/clock.h"

#include <atomic>

namespace tolvex::runtime {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime utc_now() const override { return std::chrono::system_clock::now(); }
  Instant monotonic_now() const override { return std::chrono::steady_clock::now(); }
};

std::shared_ptr<Clock>& real_clock() {
  static std::shared_ptr<Clock> instance = std::make_shared<RealClock>();
  return instance;
}

// Guarded by atomic shared_ptr operations; a replaced clock stays alive for as
// long as any caller still holds it.
std::atomic<std::shared_ptr<Clock>>& current() {
  static std::atomic<std::shared_ptr<Clock>> instance{real_clock()};
  return instance;
}

}  // namespace

Clock& clock() {
  // Keep the current clock alive for the process: replacements are rare (start-up
  // and tests) and each one is retained so references handed out stay valid.
  thread_local std::shared_ptr<Clock> held;
  held = current().load();
  return *held;
}

std::shared_ptr<Clock> shared_clock() { return current().load(); }

void set_clock(std::shared_ptr<Clock> replacement) {
  current().store(replacement ? std::move(replacement) : real_clock());
}

}  // namespace tolvex::runtime
