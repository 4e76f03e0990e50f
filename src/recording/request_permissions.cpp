/*
 * Hands one decision from the completing or cancelling caller to a waiting coroutine, through a
 * one-shot sender kept in a locked slot. Both outcomes first take the sender out, so of two racing
 * calls only one finds it.
 */
#include "recording/request_permissions.h"

#include <utility>

namespace tolvex::recording {
namespace {
constexpr const char* kNoPending = "no pending recording permissions decision";
}

runtime::Awaitable<Result<void>> RequestPermissionsManager::wait_for_decision() {
  auto [sender, receiver] = runtime::oneshot<Result<void>>();
  {
    std::lock_guard lock(mutex_);
    // Refused, not replaced: overwriting the slot would drop the first waiter's sender and fail
    // its wait.
    if (pending_) co_return fail("a recording permissions decision is already pending");
    pending_.emplace(std::move(sender));
  }
  // Awaited after the lock's block has ended, since the deciding side needs the same mutex to take
  // the sender.
  auto decision = co_await receiver.recv();
  if (!decision) co_return fail("recording permissions decision channel closed");
  co_return std::move(*decision);
}

std::optional<runtime::OneshotSender<Result<void>>> RequestPermissionsManager::take_pending_decision() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

Result<void> RequestPermissionsManager::complete_pending_decision() {
  auto sender = take_pending_decision();
  if (!sender) return fail(kNoPending);
  (void)sender->send(Result<void>{});
  return {};
}

Result<void> RequestPermissionsManager::cancel_pending_decision() {
  auto sender = take_pending_decision();
  if (!sender) return fail(kNoPending);
  (void)sender->send(fail("user cancelled permissions request"));
  return {};
}

bool RequestPermissionsManager::pending() const {
  std::lock_guard lock(mutex_);
  return pending_.has_value();
}

}  // namespace tolvex::recording
