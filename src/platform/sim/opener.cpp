/*
 * Keeps a log of open and reveal calls in place of acting on them. Both consult the failure switch
 * before appending, and readers get copies taken under the same mutex.
 */
#include "platform/sim/opener.h"

namespace tolvex::platform::sim {

Result<void> SimOpener::open(std::string_view target) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure_.failure()) return fail(*failed);
  opened_.emplace_back(target);
  return {};
}

Result<void> SimOpener::reveal(std::span<const std::filesystem::path> paths) {
  std::lock_guard lock(mutex_);
  if (auto failed = failure_.failure()) return fail(*failed);
  // Copies the span's paths into one inner list per call, so an empty span still adds an entry.
  revealed_.emplace_back(paths.begin(), paths.end());
  return {};
}

std::vector<std::string> SimOpener::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<std::vector<std::filesystem::path>> SimOpener::revealed() const {
  std::lock_guard lock(mutex_);
  return revealed_;
}

}  // namespace tolvex::platform::sim
