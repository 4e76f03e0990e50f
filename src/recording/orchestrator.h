// recording/orchestrator: the recording flow. One flow takes a recording
// through five steps (permissions, session creation, start, recording,
// save); before each step it stores a backup of what it knows, from which
// the next start after a crash resumes the flow once.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "records/recording_state.h"
#include "recording/backup_store.h"
#include "recording/step_helpers.h"
#include "runtime/executor.h"

namespace tolvex::backend {
class SessionCreationApi;
}
namespace tolvex::capture {
class PlatformRecorder;
}
namespace tolvex::core {
class Analytics;
class FeatureGates;
class PermissionsStore;
class RecordingService;
}  // namespace tolvex::core
namespace tolvex::diarization {
class RecordingHookFactory;
}
namespace tolvex::host {
class Events;
class Stores;
}

namespace tolvex::recording {

class CurrentlyRecordingManager;
class RecordingManager;
class RequestPermissionsManager;

inline constexpr std::string_view kOrchestratorLogTarget = "tolvex_desktop::recording::orchestration";
inline constexpr std::string_view kOrchestratorStateChangedEvent = "recording-orchestrator-state-changed";
inline constexpr std::string_view kRequestSessionTitleEvent = "request-session-title";
inline constexpr std::string_view kSessionTitleProvidedEvent = "session-title-provided";
inline constexpr std::string_view kRecordingFlowGate = "desktop_recording_flow_orchestrator";
// The title of a session when the web UI gives none in time.
inline constexpr std::string_view kDefaultSessionTitle = "Desktop Recording";
// A flow that records (StartRecording, Recording) is resumed after a crash
// only when it was alive this recently (the later of its backup's save and
// the last write to its files): a recording cut off longer ago is not
// restarted on its own; its files are queued as a finished recording.
inline constexpr std::chrono::minutes kMaxResumeAge{10};

// How a flow or a step failed; `aborted` when the user (or a sign-out) asked
// to throw the recording away, which the flow's abort clean-up then does.
struct FlowError {
  std::string message;
  bool aborted = false;
};
using FlowResult = std::expected<void, FlowError>;

// One step of the flow. The orchestrator asks `should_skip` first; when the
// step runs it stores the backup, fills the current-recording slot, emits
// the state-changed event and awaits `execute`, which reads and fills the
// state. A step that `resumable` says can go on after a crash is resumed by
// `recover` (which readies it, for example a new capture segment) followed
// by `execute`. `abort_cleanup` runs after a flow this step aborted.
//
// Threading: tasks on the runtime; one flow at a time calls them.
class RecordingStep {
 public:
  virtual ~RecordingStep() = default;
  [[nodiscard]] virtual records::RecordingStepKey key() const = 0;
  virtual runtime::Awaitable<bool> should_skip(const records::RecordingState& state);
  [[nodiscard]] virtual bool resumable() const { return false; }
  virtual runtime::Awaitable<FlowResult> recover(records::RecordingState& state);
  virtual runtime::Awaitable<FlowResult> execute(records::RecordingState& state) = 0;
  virtual runtime::Awaitable<void> abort_cleanup(const records::RecordingState& state);
};

// RequestPermissions: skipped when both stored gathered flags and both
// granted flags of the recorder's check are true; otherwise waits, with no
// time limit, for the web UI's decision in the RequestPermissionsManager.
class RequestPermissionsStep final : public RecordingStep {
 public:
  RequestPermissionsStep(std::shared_ptr<core::PermissionsStore> permissions,
                         std::shared_ptr<capture::PlatformRecorder> recorder,
                         std::shared_ptr<RequestPermissionsManager> decisions);
  [[nodiscard]] records::RecordingStepKey key() const override;
  runtime::Awaitable<bool> should_skip(const records::RecordingState& state) override;
  runtime::Awaitable<FlowResult> execute(records::RecordingState& state) override;

 private:
  std::shared_ptr<core::PermissionsStore> permissions_;
  std::shared_ptr<capture::PlatformRecorder> recorder_;
  std::shared_ptr<RequestPermissionsManager> decisions_;
};

// SessionCreation: emits "request-session-title" and waits up to 5 s for
// "session-title-provided" (a payload that does not read gives the empty
// title; none in time gives "Desktop Recording"), then creates the backend
// session with the meeting id "desktop-" + a new UUID: Online with its id
// (linked to the associated event, a failure of that only logged), or
// Offline when the creation fails.
class SessionCreationStep final : public RecordingStep {
 public:
  SessionCreationStep(host::Events& events, std::shared_ptr<backend::SessionCreationApi> api);
  [[nodiscard]] records::RecordingStepKey key() const override;
  runtime::Awaitable<FlowResult> execute(records::RecordingState& state) override;

 private:
  runtime::Awaitable<std::string> session_title();

  host::Events& events_;
  std::shared_ptr<backend::SessionCreationApi> api_;
};

// StartRecording: starts and confirms the capture of the microphone and the
// system audio (no video) into the output folder, the state's files as the
// earlier segments, and fills the state (microphone, first start time, the
// new file appended). Tracks "desktop_start_recording" before and
// "desktop_start_recording_success" after. Resumable: a resumed start is a
// new segment after the state's files.
class StartRecordingStep final : public RecordingStep {
 public:
  StartRecordingStep(std::shared_ptr<StartingRecordingManager> starting, std::shared_ptr<core::Analytics> analytics);
  [[nodiscard]] records::RecordingStepKey key() const override;
  [[nodiscard]] bool resumable() const override { return true; }
  runtime::Awaitable<FlowResult> execute(records::RecordingState& state) override;

 private:
  std::shared_ptr<StartingRecordingManager> starting_;
  std::shared_ptr<core::Analytics> analytics_;
};

// Recording: starts the speaker-identification hook (when a factory is
// given), then waits for the first of: the outcome (stop or abort, through
// CurrentlyRecordingManager), a pipeline event that ends the recording, and
// the manager leaving Recording by another way (a direct stop, the length
// limit, a sleep stop). The hook is stopped (on the blocking pool) before
// the outcome is acted on. A stop stops the capture; a pipeline fault stops
// it too and keeps the audio (logged); an abort fails the flow as aborted.
// Resumable: a resumed recording starts a new segment, the earlier files as
// its prior segments. Its abort clean-up cancels the capture (deleting its
// file and the flow's earlier segments) and resets the manager.
class CurrentlyRecordingStep final : public RecordingStep {
 public:
  CurrentlyRecordingStep(host::Events& events, runtime::Runtime& runtime,
                         std::shared_ptr<core::RecordingService> recording,
                         std::shared_ptr<CurrentlyRecordingManager> outcomes,
                         std::shared_ptr<diarization::RecordingHookFactory> hooks,
                         std::shared_ptr<StartRecordingStep> restart);
  [[nodiscard]] records::RecordingStepKey key() const override;
  [[nodiscard]] bool resumable() const override { return true; }
  runtime::Awaitable<FlowResult> recover(records::RecordingState& state) override;
  runtime::Awaitable<FlowResult> execute(records::RecordingState& state) override;
  runtime::Awaitable<void> abort_cleanup(const records::RecordingState& state) override;

 private:
  host::Events& events_;
  runtime::Runtime& runtime_;
  std::shared_ptr<core::RecordingService> recording_;
  std::shared_ptr<CurrentlyRecordingManager> outcomes_;
  std::shared_ptr<diarization::RecordingHookFactory> hooks_;
  std::shared_ptr<StartRecordingStep> restart_;
};

// SaveRecording: saves the stopped recording under the stem of its last
// file, with the flow's first start as the recording's start ("failed to save
// recording: <cause>"). Resumable: after a restart the
// manager holds no recording, so the flow's files go straight to the upload
// queue.
class SaveRecordingStep final : public RecordingStep {
 public:
  explicit SaveRecordingStep(std::shared_ptr<RecordingManager> manager);
  [[nodiscard]] records::RecordingStepKey key() const override;
  [[nodiscard]] bool resumable() const override { return true; }
  runtime::Awaitable<FlowResult> execute(records::RecordingState& state) override;

 private:
  std::shared_ptr<RecordingManager> manager_;
};

// Hands the flow's files that exist and hold data to the upload queue
// directly (the manager holds no recording of them). "no recording files"
// when none is left.
[[nodiscard]] runtime::Awaitable<Result<void>> queue_flow_files(RecordingManager& manager,
                                                                const records::RecordingState& state);

// Emits "recording-orchestrator-state-changed" with a null payload.
void emit_orchestrator_state_changed(host::Events& events);

// The orchestrator: a running flag (one flow at a time; a second start fails
// with "a recording flow is already running"), the current-recording slot
// (filled while a flow runs), and the backup store.
//
// Threading: every operation may be called from any task; the slot is a
// plain mutex held only for a copy or an assignment.
//
//   auto orchestrator = std::make_shared<RecordingOrchestrator>(app.events(), app.runtime(), stores, backup, steps,
//                                                               manager);
//   (void)app.runtime().spawn(orchestrate_recording_task(orchestrator, initial_state));
// How the previous run of the program ended, as the crash detection found it.
// Only a crash leaves a flow to resume: a backup a clean exit left behind
// (one it could not remove, on a full disk) is stale.
enum class PreviousRun { EndedCleanly, Crashed };
// Whether the recording flow ("desktop_recording_flow_orchestrator") is on in
// this run: only then is a flow the previous run left resumed.
enum class FlowGate { Off, On };

class RecordingOrchestrator {
 public:
  // `steps` in running order, one per key. Takes the stored backup, the
  // previous run's (none of this run can exist yet), which is all that
  // `recover` ever handles: a flow started before the recovery runs writes
  // backups of its own that the recovery neither reads nor removes. The
  // recovery resumes only files in the folder of `stores` (every file
  // without them).
  RecordingOrchestrator(host::Events& events, runtime::Runtime& runtime, std::shared_ptr<host::Stores> stores,
                        std::shared_ptr<BackupStore> backup, std::vector<std::shared_ptr<RecordingStep>> steps,
                        std::shared_ptr<RecordingManager> manager);

  [[nodiscard]] std::optional<records::CurrentRecording> current_state() const;
  [[nodiscard]] bool running() const { return running_->load(); }
  // The recording state of the readable backup the previous run left, as
  // taken when the orchestrator was built; it stays after the recovery has
  // taken or cleared that backup, for the start's look for recordings nobody
  // claims. None when there was none.
  [[nodiscard]] const std::optional<records::RecordingState>& previous_run_state() const { return previous_state_; }

  // Runs a new flow from the first step to its end. The error of the step
  // that failed, or "a recording flow is already running".
  runtime::Awaitable<FlowResult> run(records::RecordingState initial);
  // The abort clean-up of the step that aborted the last flow; nothing when
  // the last flow did not abort.
  runtime::Awaitable<void> abort_step();

  // What a recovery found to resume.
  struct Resume {
    records::RecordingStepKey step;
    records::RecordingState state;
  };
  // The one-time recovery from the stored backup: none when there is no
  // backup. Refused (and the backup cleared): "Backup exists but could not
  // be deserialized"; "a recording flow is already running" (a flow of this
  // run started first; the backup's files are queued); "maximum of 1
  // recovery attempt reached for step
  // <Step>" (the backup's existing files are queued first, so a second crash
  // loses no audio); "recovery is not possible from step <Step>"; "recording
  // not resumed from step <Step>: <why>" for a recording flow last alive
  // more than kMaxResumeAge ago or whose meeting has ended (its files are
  // queued as a finished recording); after a clean end of the previous run
  // "the previous run ended cleanly; its recording is not resumed" (its files
  // are left to the start's look for recordings nobody claims); after a crash
  // with the recording flow off "the recording flow is off; its recording is
  // not resumed" (its files are queued as one finished recording with the
  // flow's session and first start). Otherwise the attempt is counted in the
  // backup and the step to resume is given.
  runtime::Awaitable<Result<std::optional<Resume>>> recover(PreviousRun previous = PreviousRun::Crashed,
                                                            FlowGate gate = FlowGate::On);
  // Runs a recovered flow: the step resumed, then the rest; the flow's
  // backups keep the used attempt. When a flow of this run started in the
  // meantime, the recovered flow's files are queued instead ("a recording
  // flow is already running").
  runtime::Awaitable<FlowResult> run_recovered(Resume resume);

 private:
  runtime::Awaitable<FlowResult> run_steps(records::RecordingState state, std::size_t first, bool resume_first,
                                           std::uint64_t attempts);
  runtime::Awaitable<FlowResult> run_body(records::RecordingState state, std::size_t first, bool resume_first,
                                          std::uint64_t attempts);
  runtime::Awaitable<Result<void>> save_backup(records::RecordingStepKey step, const records::RecordingState& state,
                                               std::uint64_t attempts);
  std::optional<std::size_t> index_of(records::RecordingStepKey key) const;

  host::Events& events_;
  runtime::Runtime& runtime_;
  std::shared_ptr<host::Stores> stores_;
  std::shared_ptr<BackupStore> backup_;
  std::vector<std::shared_ptr<RecordingStep>> steps_;
  std::shared_ptr<RecordingManager> manager_;
  std::shared_ptr<std::atomic<bool>> running_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<CurrentRecordingSlot> current_ = std::make_shared<CurrentRecordingSlot>();
  std::mutex previous_mutex_;  // guards previous_
  // The previous run's backup, until the recovery takes it.
  std::optional<LoadedBackup> previous_;
  // Set once by the constructor.
  std::optional<records::RecordingState> previous_state_;
  mutable std::mutex aborted_mutex_;  // guards aborted_
  // The step that aborted the last flow and the state it left.
  std::optional<std::pair<std::size_t, records::RecordingState>> aborted_;
};

// Runs the flow to its end; a failure is logged ("Recording orchestration
// failed: <error>") and, after an abort, the abort clean-up runs.
runtime::Awaitable<void> orchestrate_recording_task(std::shared_ptr<RecordingOrchestrator> orchestrator,
                                                    records::RecordingState initial);

// The recovery at start: waits for the user (the gate service's `resolve_user`),
// and with "desktop_recording_flow_orchestrator" on recovers and runs the
// resumed flow ("Recording recovery completed successfully, starting
// recording from backup state", or "Recording recovery failed: <error>").
// With the gate off (or without a gate service) the previous run's backup is
// handled all the same, never resumed: its files queued after a crash, the
// backup removed, so that it claims no file that nothing else queues.
runtime::Awaitable<void> recording_recovery_task(std::shared_ptr<core::FeatureGates> gates,
                                                 std::shared_ptr<RecordingOrchestrator> orchestrator,
                                                 PreviousRun previous = PreviousRun::Crashed);

}  // namespace tolvex::recording
