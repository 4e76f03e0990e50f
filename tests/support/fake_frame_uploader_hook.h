// A double of the frame uploader's current-session slot: keeps every value
// it was given, in order.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/api_client.h"

namespace tolvex::testing {

class FakeFrameUploaderHook final : public backend::FrameUploaderHook {
 public:
  runtime::Awaitable<void> set_current_session(std::optional<std::string> session_id) override {
    std::lock_guard lock(mutex_);
    sessions_.push_back(std::move(session_id));
    co_return;
  }
  [[nodiscard]] std::vector<std::optional<std::string>> sessions() const {
    std::lock_guard lock(mutex_);
    return sessions_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::optional<std::string>> sessions_;
};

}  // namespace tolvex::testing
