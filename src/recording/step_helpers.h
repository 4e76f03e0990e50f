// recording/step_helpers: the small operations beside the recording manager
// that the recording flow's steps use: the folder and file name of a new
// recording and its confirmed start, which pipeline events end a recording,
// and the clean-up guard that runs when a flow (or its recovery) ends.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/pipeline_events.h"
#include "core/recording_service.h"
#include "records/audio_device.h"
#include "records/capture_state.h"
#include "records/recording_state.h"
#include "records/start_recording_params.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::recording {

inline constexpr std::string_view kGuardsLogTarget = "tolvex_desktop::recording::orchestration::guards";

// The time stamp in recording file names: a UTC time as "%b_%d_%Y_%H_%M_%S"
// (Jan_02_2025_03_04_05).
[[nodiscard]] std::string file_name_time(std::chrono::sys_seconds t);

// The state's name in start diagnostics: "idle", "recording", "stopping",
// "stopped", "error", "cancelled".
[[nodiscard]] std::string_view capture_state_name(const records::CaptureState& state);

// A confirmed start. `started_at_unix_ms`: Unix time in milliseconds.
struct StartedRecording {
  records::AudioDevice microphone;
  std::filesystem::path recording_filepath;
  std::int64_t started_at_unix_ms = 0;
  friend bool operator==(const StartedRecording&, const StartedRecording&) = default;
};

// What the StartRecording step uses: the folder new recordings go to (the
// application data folder of the registered host::Stores), their file names,
// and the start through the recording service with a check of its answer.
//
// Threading: `start_and_confirm` is a task; the rest is plain data.
//
//   StartingRecordingManager starting(app, app.state<core::RecordingService>());
//   params.output_path = starting.output_dir() / StartingRecordingManager::recording_file_name(state);
//   auto started = co_await starting.start_and_confirm(params, session_id);
class StartingRecordingManager {
 public:
  // host::Stores must be registered (a missing one throws StateNotManaged).
  StartingRecordingManager(host::AppHost& app, std::shared_ptr<core::RecordingService> recording_service);

  [[nodiscard]] const std::filesystem::path& output_dir() const noexcept { return output_dir_; }

  // "<event title or recording>_<UTC now as %b_%d_%Y_%H_%M_%S_%3f>" without
  // an extension: the title sanitized as a file name (dots and what follows
  // them kept) and cut so that the whole name keeps to 120 characters.
  [[nodiscard]] static std::string recording_file_name(const records::RecordingState& state);
  // The same for a given time (UTC).
  [[nodiscard]] static std::string recording_file_name(const records::RecordingState& state, runtime::SystemTime now);

  // Starts the recording and checks that the manager reports Recording with a
  // resolved microphone. Errors: "recording started without a resolved
  // microphone device", "recording manager returned unexpected state after
  // start: <debug text>", "recording manager failed to start
  // (blocking_state=<name>[ blocking_state_age_ms=<ms>]): <error>".
  [[nodiscard]] runtime::Awaitable<Result<StartedRecording>> start_and_confirm(records::StartRecordingParams params,
                                                                             std::optional<std::string> session_id);

 private:
  std::filesystem::path output_dir_;
  std::shared_ptr<core::RecordingService> recording_service_;
};

// The reason to abort the recording for a pipeline event, or none when the
// event does not end it.
[[nodiscard]] std::optional<std::string> pipeline_event_abort_reason(const core::AudioPipelineEvent& event);

// The step backup store of the recording flow, as far as the clean-up needs it.
// The orchestrator implements it over "recording_state_backup.dat".
//
// Threading: any thread; synchronous.
class RecordingStateBackupStore {
 public:
  virtual ~RecordingStateBackupStore() = default;
  // Deletes "recording_state_backup" and saves; the store's error otherwise.
  [[nodiscard]] virtual Result<void> clear() = 0;
};

// The orchestrator's current-recording slot. `poisoned` marks a holder that
// failed while holding the lock.
struct CurrentRecordingSlot {
  std::mutex mutex;  // guards the members below
  bool poisoned = false;
  std::optional<records::CurrentRecording> current;
};

// Held by the orchestrator's run for one whole flow. When destroyed (the flow
// completed, aborted, failed or its task was cancelled) it clears the step
// backup (a failure is logged at warning level "Failed to delete recording
// state backup on cleanup: ..."), then empties the current-recording slot and
// sets the running flag to false under the slot's lock (so a reader never sees
// no flow while a start is still refused), then calls the state-changed
// notifier. Every step runs whatever the earlier ones did: a poisoned slot is
// logged at error level ("current_recording poisoned") and emptied all the
// same, and a clean-up step that throws is logged, so the flag is always reset
// and the notifier always called.
//
//   ClearRecordingStateBackupGuard guard(running, backup, slot, [&] { emit_orchestrator_state_changed(app.events()); });
class ClearRecordingStateBackupGuard {
 public:
  ClearRecordingStateBackupGuard(std::shared_ptr<std::atomic<bool>> running,
                                 std::shared_ptr<RecordingStateBackupStore> backup,
                                 std::shared_ptr<CurrentRecordingSlot> current, std::function<void()> notify_changed);
  ~ClearRecordingStateBackupGuard();
  ClearRecordingStateBackupGuard(const ClearRecordingStateBackupGuard&) = delete;
  ClearRecordingStateBackupGuard& operator=(const ClearRecordingStateBackupGuard&) = delete;

 private:
  std::shared_ptr<std::atomic<bool>> running_;
  std::shared_ptr<RecordingStateBackupStore> backup_;
  std::shared_ptr<CurrentRecordingSlot> current_;
  std::function<void()> notify_changed_;
};

// Held by the orchestrator's recovery while it resumes a flow: clears the step
// backup when destroyed (a failure is logged at warning level "Failed to
// delete recording state backup on recovery cleanup: ...").
class ClearRecordingStateBackupRecoveryGuard {
 public:
  explicit ClearRecordingStateBackupRecoveryGuard(std::shared_ptr<RecordingStateBackupStore> backup);
  ~ClearRecordingStateBackupRecoveryGuard();
  ClearRecordingStateBackupRecoveryGuard(const ClearRecordingStateBackupRecoveryGuard&) = delete;
  ClearRecordingStateBackupRecoveryGuard& operator=(const ClearRecordingStateBackupRecoveryGuard&) = delete;

 private:
  std::shared_ptr<RecordingStateBackupStore> backup_;
};

}  // namespace tolvex::recording
