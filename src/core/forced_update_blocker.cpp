/*
 * Changes an atomic count of holds without letting it drop below zero.
 */
#include "core/forced_update_blocker.h"

namespace tolvex::core {

void ForcedUpdateBlocker::set_blocking(bool blocking) noexcept {
  if (blocking) {
    holds_.fetch_add(1);
    return;
  }
  std::uint64_t current = holds_.load();
  // A failed exchange reloads `current`, so zero is checked again before each retry.
  while (current > 0 && !holds_.compare_exchange_weak(current, current - 1)) {
  }
}

}  // namespace tolvex::core
