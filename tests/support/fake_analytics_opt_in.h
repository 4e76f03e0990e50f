// An analytics opt-in double holding the flag in memory.
#pragma once

#include <atomic>

#include "core/analytics_opt_in.h"

namespace tolvex::testing {

class FakeAnalyticsOptIn final : public core::AnalyticsOptIn {
 public:
  bool is_enabled() override { return enabled.load(); }
  void set_enabled(bool value) override { enabled.store(value); }
  std::atomic<bool> enabled{true};
};

}  // namespace tolvex::testing
