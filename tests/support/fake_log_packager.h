// A log-packager double counting its calls and answering `answer`, and
// `archive` for a support request.
#pragma once

#include <atomic>
#include <vector>

#include "core/log_package.h"

namespace tolvex::testing {

class FakeLogPackager final : public core::LogPackager {
 public:
  runtime::Awaitable<Result<void>> package_logs() override {
    ++calls;
    co_return answer;
  }
  runtime::Awaitable<Result<core::LogArchive>> log_archive(core::LogArchiveKind kind) override {
    kinds.push_back(kind);
    co_return archive;
  }
  std::vector<core::LogArchiveKind> kinds;
  std::atomic<int> calls{0};
  Result<void> answer;
  Result<core::LogArchive> archive = core::LogArchive{.name = "2026-03-05-logs.zip", .bytes = "PK\x05\x06zip"};
};

}  // namespace tolvex::testing
