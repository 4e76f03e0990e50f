// A crash-detection double: `crashed` is answered once, then false.
#pragma once

#include <atomic>

#include "core/crash_detection.h"

namespace tolvex::testing {

class FakeCrashDetection final : public core::CrashDetection {
 public:
  explicit FakeCrashDetection(bool crashed) : crashed_(crashed) {}
  bool take_crash_detected() override { return !taken_.exchange(true) && crashed_; }

 private:
  const bool crashed_;
  std::atomic<bool> taken_{false};
};

}  // namespace tolvex::testing
