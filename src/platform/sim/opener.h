// platform/sim: an opener that records what it was asked to open.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/failure_switch.h"
#include "platform/opener.h"

namespace tolvex::platform::sim {

// Records opened targets and revealed path lists; `fail_with` makes every
// further operation fail with that text (nothing is recorded then), until an
// empty text clears it.
class SimOpener final : public Opener {
 public:
  [[nodiscard]] Result<void> open(std::string_view target) override;
  [[nodiscard]] Result<void> reveal(std::span<const std::filesystem::path> paths) override;

  [[nodiscard]] std::vector<std::string> opened() const;
  [[nodiscard]] std::vector<std::vector<std::filesystem::path>> revealed() const;
  void fail_with(std::string text) { failure_.fail_with(std::move(text)); }

 private:
  mutable std::mutex mutex_;  // guards opened_ and revealed_
  std::vector<std::string> opened_;
  std::vector<std::vector<std::filesystem::path>> revealed_;
  FailureSwitch failure_;
};

}  // namespace tolvex::platform::sim
