// platform/power: the system's power requests (keep the machine awake, hold
// a suspend back for a moment) and its sleep and resume notifications.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tolvex::platform {

// What a power request holds back.
enum class InhibitKind : std::uint8_t {
  // Idle sleep, for as long as the request is held.
  Idle,
  // A suspend, for a short while after the system announced it, so that
  // work can end before the machine sleeps.
  SleepDelay,
};

// One held power request; destroying it releases the request.
class PowerRequest {
 public:
  virtual ~PowerRequest() = default;
};

// A subscription to the sleep notifications; destroying it ends the
// deliveries (waiting for one that is running).
class SleepSubscription {
 public:
  virtual ~SleepSubscription() = default;
};

// Owns the program's power requests and the suspend and resume notices.
//
// Threading: any thread. `request` and `subscribe` may block on a bus call
// (callers on a runtime worker use the blocking pool). The handler of
// `subscribe` runs on the implementation's own thread, one call at a time, in
// the order the system sent the notices.
//
//   auto held = power.request(platform::InhibitKind::Idle, "Tolvex", "Recording in progress");
//   auto sub = power.subscribe([](bool going_to_sleep) { ... });
class Power {
 public:
  virtual ~Power() = default;
  // Takes a request; the system's error text when it cannot.
  [[nodiscard]] virtual Result<std::unique_ptr<PowerRequest>> request(InhibitKind kind, const std::string& who,
                                                                      const std::string& why) = 0;
  // Delivers true when the system is about to sleep and false once it has
  // resumed.
  [[nodiscard]] virtual Result<std::unique_ptr<SleepSubscription>> subscribe(
      std::function<void(bool going_to_sleep)> handler) = 0;
};

}  // namespace tolvex::platform
