// platform/sim: URL-scheme registration recorded in memory.
#pragma once

#include <mutex>
#include <set>
#include <string>

#include "platform/url_scheme.h"

namespace tolvex::platform::sim {

// Records registered schemes (lower case); `fail_with` makes every further
// registration fail with that text.
class SimUrlScheme final : public UrlScheme {
 public:
  [[nodiscard]] Result<void> register_scheme(std::string_view scheme) override;

  [[nodiscard]] std::set<std::string> registered() const;
  void fail_with(std::string text);

 private:
  mutable std::mutex mutex_;
  std::set<std::string> registered_;
  std::string failure_;
};

}  // namespace tolvex::platform::sim
