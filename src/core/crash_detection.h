// core/crash_detection: whether the previous run ended in a crash, as the
// web UI asks for it.
#pragma once

namespace tolvex::core {

// Registered in the host registry under this interface by the crash
// detector.
//
// Threading: any thread.
class CrashDetection {
 public:
  virtual ~CrashDetection() = default;
  // True on the first call of the run when the previous run crashed; false
  // on every later call and after a clean run.
  [[nodiscard]] virtual bool take_crash_detected() = 0;
};

}  // namespace tolvex::core
