// support/fake_update_flows: the update flows as the tray and the idle
// updater call them, answering a set value and counting the calls.
#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/update_flows.h"

namespace tolvex::testing {

class FakeUpdateFlows final : public core::UpdateFlows {
 public:
  struct Install {
    std::string source;
    bool suppress_foreground = false;
  };

  runtime::Awaitable<bool> check_for_update() override {
    ++checks;
    co_return available.load();
  }
  runtime::Awaitable<void> install_update_now(std::string source, bool suppress_foreground) override {
    const std::lock_guard lock(mutex_);
    installs_.push_back({std::move(source), suppress_foreground});
    co_return;
  }
  [[nodiscard]] std::vector<Install> installs() const {
    const std::lock_guard lock(mutex_);
    return installs_;
  }

  std::atomic<bool> available{false};
  std::atomic<int> checks{0};

 private:
  mutable std::mutex mutex_;  // guards installs_
  std::vector<Install> installs_;
};

}  // namespace tolvex::testing
