// A log-packager double counting its calls and answering `answer`.
#pragma once

#include <atomic>

#include "core/log_package.h"

namespace tolvex::testing {

class FakeLogPackager final : public core::LogPackager {
 public:
  runtime::Awaitable<Result<void>> package_logs() override {
    ++calls;
    co_return answer;
  }
  std::atomic<int> calls{0};
  Result<void> answer;
};

}  // namespace tolvex::testing
