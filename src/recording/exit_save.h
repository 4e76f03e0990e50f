// recording/exit_save: what becomes of a running recording when the program
// is asked to end (SIGTERM, the desktop session's log-out, the quit through
// Exit): it is stopped and handed to the upload queue before the exit.
#pragma once

#include <memory>
#include <string_view>

#include "runtime/executor.h"

namespace tolvex::host {
class Events;
}

namespace tolvex::recording {

class CurrentlyRecordingManager;
class RecordingManager;
class RecordingOrchestrator;

// The stop source the exit's stop is counted under.
inline constexpr std::string_view kExitStopSource = "app_exit";

struct ExitSaveNeighbours {
  host::Events& events;
  std::shared_ptr<RecordingManager> manager;
  // Null when the set-up made no recording flow.
  std::shared_ptr<CurrentlyRecordingManager> outcomes;
  std::shared_ptr<RecordingOrchestrator> orchestrator;
};

// A flow waiting in its recording step is told to stop (source "app_exit")
// and waited for until it has ended, its save included. Then a recording the
// manager still runs is stopped, and a stopped recording not yet saved
// (this one, or one the user had not named yet) is saved under the stem of
// its last file, which hands it to the upload queue. A save that fails
// leaves the files where they are, for the next start's look for recordings
// nobody claims. Logs what it did; never fails.
//
// Threading: a task on the runtime; the caller bounds how long it waits.
//
//   auto saving = app.runtime().spawn(save_recording_before_exit({app.events(), manager, outcomes, orchestrator}));
runtime::Awaitable<void> save_recording_before_exit(ExitSaveNeighbours neighbours);

}  // namespace tolvex::recording
