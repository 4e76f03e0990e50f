// platform/sim: sound settings that count how often they were opened and can
// be told to fail.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "platform/sound_settings.h"

namespace tolvex::platform::sim {

class SimSoundSettings final : public SoundSettings {
 public:
  Result<void> open() override {
    std::lock_guard lock(mutex_);
    if (failure_) return fail(*failure_);
    ++opened_;
    return {};
  }
  void fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
  }
  [[nodiscard]] int opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
  }

 private:
  mutable std::mutex mutex_;  // guards failure_, opened_
  std::optional<std::string> failure_;
  int opened_ = 0;
};

}  // namespace tolvex::platform::sim
