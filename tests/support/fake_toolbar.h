// A toolbar double that notes each call ("show", "hide", "dismiss",
// "size <w>x<h>") and answers `answer`.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/toolbar.h"

namespace tolvex::testing {

// Every override goes through note, which records the call and reads the answer under one lock.
class FakeToolbar final : public core::Toolbar {
 public:
  runtime::Awaitable<Result<void>> show_toolbar() override { co_return note("show"); }
  runtime::Awaitable<Result<void>> hide_toolbar() override { co_return note("hide"); }
  runtime::Awaitable<Result<void>> dismiss_toolbar() override { co_return note("dismiss"); }
  runtime::Awaitable<Result<void>> set_toolbar_size(std::uint32_t width, std::uint32_t height) override {
    // A width of 320 and a height of 48 are noted as "size 320x48".
    co_return note("size " + std::to_string(width) + "x" + std::to_string(height));
  }
  [[nodiscard]] std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // Success until a test sets it. note reads it under mutex_, which a test cannot take, so set it
  // before other threads use the toolbar.
  Result<void> answer;

 private:
  Result<void> note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
    return answer;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace tolvex::testing
