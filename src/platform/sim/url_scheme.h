// platform/sim: URL-scheme registration recorded in memory.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "base/failure_switch.h"
#include "platform/url_scheme.h"

namespace tolvex::platform::sim {

// Records registered schemes (lower case); `fail_with` makes every further
// registration fail with that text, until an empty text clears it.
class SimUrlScheme final : public UrlScheme {
 public:
  [[nodiscard]] Result<void> register_scheme(std::string_view scheme) override;

  [[nodiscard]] std::set<std::string> registered() const;
  void fail_with(std::string text) { failure_.fail_with(std::move(text)); }

 private:
  mutable std::mutex mutex_;  // guards registered_
  std::set<std::string> registered_;
  FailureSwitch failure_;
};

}  // namespace tolvex::platform::sim
