/*
 * Passes one outcome from whoever signals first to the coroutine that waits for it. The waiter
 * parks a one-shot sender in the slot; a signal takes it out under the lock and sends after the
 * lock is released, so a second signal finds the slot empty.
 */
#include "recording/currently_recording.h"

#include <utility>

namespace tolvex::recording {

runtime::Awaitable<Result<RecordingOutcome>> CurrentlyRecordingManager::wait_for_outcome() {
  auto [sender, receiver] = runtime::oneshot<RecordingOutcome>();
  {
    // The lock's scope ends before the co_await, because a suspended waiter holding it would block
    // the very signals it waits for.
    std::lock_guard lock(mutex_);
    if (pending_) co_return fail("a recording outcome is already pending");
    pending_.emplace(std::move(sender));
  }
  auto outcome = co_await receiver.recv();
  if (!outcome) co_return fail("recording outcome channel closed");
  co_return std::move(*outcome);
}

std::optional<runtime::OneshotSender<RecordingOutcome>> CurrentlyRecordingManager::take_pending_outcome() {
  std::lock_guard lock(mutex_);
  return std::exchange(pending_, std::nullopt);
}

Result<void> CurrentlyRecordingManager::signal_stop(std::optional<std::string> source) {
  auto sender = take_pending_outcome();
  if (!sender) return fail("no pending recording outcome");
  (void)sender->send(RecordingOutcome{RecordingOutcome::Stop{std::move(source)}});
  return {};
}

Result<void> CurrentlyRecordingManager::signal_abort() {
  auto sender = take_pending_outcome();
  if (!sender) return fail("no pending recording outcome");
  (void)sender->send(RecordingOutcome{RecordingOutcome::Abort{"user aborted recording"}});
  return {};
}

}  // namespace tolvex::recording
