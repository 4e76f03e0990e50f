// base/failure_switch: the fault a simulated facility (or the in-memory
// window model) is told to answer its calls with, until it is cleared.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace tolvex {

// Off until `fail_with` sets a text; then every `failure()` is that error.
// Thread-safe.
//
//   FailureSwitch failure_;
//   Result<void> open(...) { if (auto failed = failure_.failure()) return fail(*failed); ... }
//   void fail_with(std::string text) { failure_.fail_with(std::move(text)); }
class FailureSwitch {
 public:
  // From now on `failure()` answers `text`; an empty text clears the failure.
  void fail_with(std::string text) {
    const std::lock_guard lock(mutex_);
    text_ = std::move(text);
  }

  // The error the calls answer, while one is set.
  [[nodiscard]] std::optional<Error> failure() const {
    const std::lock_guard lock(mutex_);
    if (text_.empty()) return std::nullopt;
    return Error(text_);
  }

 private:
  mutable std::mutex mutex_;  // guards text_
  std::string text_;
};

}  // namespace tolvex
