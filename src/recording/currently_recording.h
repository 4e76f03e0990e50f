// recording/currently_recording: the one pending outcome that the running
// recording flow waits for, and the stop and abort signals that complete it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "runtime/executor.h"
#include "runtime/sync.h"

namespace tolvex::recording {


// How the running recording is to end: stopped (from an optional source) or
// aborted (with a reason).
struct RecordingOutcome {
  struct Stop {
    std::optional<std::string> source;
    friend bool operator==(const Stop&, const Stop&) = default;
  };
  struct Abort {
    std::string reason;
    friend bool operator==(const Abort&, const Abort&) = default;
  };
  std::variant<Stop, Abort> value;
  friend bool operator==(const RecordingOutcome&, const RecordingOutcome&) = default;
};

// Holds the pending-outcome slot: at most one one-shot sender of a
// `RecordingOutcome`, filled by the flow's recording step when it starts to
// wait and emptied by the first signal. Registered in the host registry.
//
// Threading: any thread or task. A plain mutex guards the slot and is held
// only to put the sender in or take it out, never while sending or waiting.
// Stop and abort may race; the first to take the sender delivers its outcome,
// the others fail with "no pending recording outcome".
//
//   auto outcome = co_await manager->wait_for_outcome();   // in the recording step
//   (void)manager->signal_stop("tray");                    // elsewhere
class CurrentlyRecordingManager {
 public:
  // Fills the slot and waits for the outcome. Fails with "a recording outcome
  // is already pending" when the slot is filled, and with "recording outcome
  // channel closed" when the sender is dropped unsent.
  runtime::Awaitable<Result<RecordingOutcome>> wait_for_outcome();

  // The pending sender, taken out of the slot (none when the slot is empty).
  [[nodiscard]] std::optional<runtime::OneshotSender<RecordingOutcome>> take_pending_outcome();

  // Completes the pending outcome with Stop {source}. A receiving side that
  // is gone is ignored. Fails with "no pending recording outcome".
  [[nodiscard]] Result<void> signal_stop(std::optional<std::string> source);
  // The same with Abort {"user aborted recording"}.
  [[nodiscard]] Result<void> signal_abort();

 private:
  std::mutex mutex_;  // guards pending_
  std::optional<runtime::OneshotSender<RecordingOutcome>> pending_;
};

}  // namespace tolvex::recording
