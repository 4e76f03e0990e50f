// recording/request_permissions: the one pending decision of the recording
// flow's permissions step, which the web UI completes or cancels.
#pragma once

#include <mutex>
#include <optional>

#include "base/error.h"
#include "runtime/executor.h"
#include "runtime/sync.h"

namespace tolvex::recording {

// Holds at most one one-shot sender of the user's decision: filled by the
// waiting permissions step, taken by the first completion or cancellation,
// so a decision is never delivered twice. No time limit: the step waits as
// long as the user takes.
//
// Threading: any thread or task; a plain mutex guards the slot and is held
// only to put the sender in or take it out.
//
//   auto decided = co_await manager->wait_for_decision();   // the step
//   (void)manager->complete_pending_decision();             // the web UI: go on
class RequestPermissionsManager {
 public:
  // Fills the slot and waits. The decision's error ("user cancelled
  // permissions request"); "a recording permissions decision is already
  // pending" when the slot is filled; "recording permissions decision
  // channel closed" when the sender is dropped unsent.
  runtime::Awaitable<Result<void>> wait_for_decision();

  // The pending sender, taken out (none when nothing is pending).
  [[nodiscard]] std::optional<runtime::OneshotSender<Result<void>>> take_pending_decision();
  // Completes the pending decision as granted; "no pending recording
  // permissions decision" when none is pending. A waiting side that is gone
  // is ignored.
  [[nodiscard]] Result<void> complete_pending_decision();
  // Completes it with the error "user cancelled permissions request"; the
  // same error as above when none is pending.
  [[nodiscard]] Result<void> cancel_pending_decision();
  [[nodiscard]] bool pending() const;

 private:
  mutable std::mutex mutex_;  // guards pending_
  std::optional<runtime::OneshotSender<Result<void>>> pending_;
};

}  // namespace tolvex::recording
