/*
 * Brings a running recording to a saved end in two stages. A running flow is first stopped through
 * its pending outcome and awaited; after that the manager's state is read, so that the second
 * stage acts on what the flow left behind. A capture still running is then stopped, and a stopped
 * one that has files is saved.
 */
#include "recording/exit_save.h"

#include <string>
#include <utility>
#include <variant>

#include "host/events.h"
#include "log/log.h"
#include "records/capture_state.h"
#include "recording/currently_recording.h"
#include "recording/orchestrator.h"
#include "recording/prefs.h"
#include "recording/recording_manager.h"
#include "runtime/channels.h"

namespace tolvex::recording {
namespace {

using records::CaptureState;

// Tells a flow in its recording step to stop and waits for the flow's end,
// which its clean-up announces with "recording-orchestrator-state-changed".
runtime::Awaitable<void> stop_flow(host::Events& events, CurrentlyRecordingManager& outcomes,
                                   RecordingOrchestrator& orchestrator) {
  auto [changed, changes] = runtime::unbounded_channel<bool>();
  // Listening starts before the stop is signalled, so an end announced in between waits in the
  // channel.
  auto listening = events.listen(kOrchestratorStateChangedEvent,
                                 [changed](const host::Event&) mutable { (void)changed.send(true); });
  // Fails when no outcome is pending, as while the flow is in another step; then nothing is waited
  // for.
  if (auto signalled = outcomes.signal_stop(std::string(kExitStopSource)); signalled) {
    log::info(kManagerLogTarget, "[exit] stopping the recording flow before the exit");
    // The event also announces each new step, so a wake only leads to another look at running().
    while (orchestrator.running()) {
      if (!co_await changes.recv()) break;
    }
  }
  if (listening) events.unlisten(*listening);
}

}  // namespace

runtime::Awaitable<void> save_recording_before_exit(ExitSaveNeighbours n) {
  if (!n.manager) co_return;
  if (n.orchestrator && n.outcomes && n.orchestrator->running()) {
    co_await stop_flow(n.events, *n.outcomes, *n.orchestrator);
  }

  auto state = co_await n.manager->get_state();
  if (std::holds_alternative<CaptureState::Recording>(state.value)) {
    log::info(kManagerLogTarget, "[exit] stopping the recording before the exit");
    auto stopped = co_await n.manager->stop_recording(true, std::string(kExitStopSource));
    if (!stopped) {
      log::warn(kManagerLogTarget, "[exit] the recording did not stop: {}", stopped.error().display_text());
    }
    // Read again even after a failed stop, so the save depends on the state actually reached.
    state = co_await n.manager->get_state();
  }
  const auto* stopped = std::get_if<CaptureState::Stopped>(&state.value);
  if (stopped == nullptr || stopped->recording_filepaths.empty()) co_return;
  // With the files "a.wav" and "b.wav" the name is "b".
  const auto name = stopped->recording_filepaths.back().stem().string();
  if (auto saved = co_await n.manager->save_recording(name); !saved) {
    log::error(kManagerLogTarget, "[exit] the recording was not saved, its files stay for the next start: {}",
               saved.error().display_text());
    co_return;
  }
  log::info(kManagerLogTarget, "[exit] recording saved to the upload queue before the exit: {}", name);
}

}  // namespace tolvex::recording
