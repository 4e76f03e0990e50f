// capture/sim/sim_recorder: an in-memory recorder for tests that writes a real
// file per recording and can be told to fail or to wait.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "capture/platform_recorder.h"
#include "runtime/sync.h"

namespace tolvex::capture::sim {

// A `PlatformRecorder` without devices. `start_capture` creates the file
// "<output_path>.m4a", as the recorder does, with a few bytes of content (so a finished recording is a
// non-empty regular file), `finalize_capture` appends to it and answers the
// file with the scripted metadata. One capture at a time: a second start
// fails with "capture already running", a finalize without a capture with
// "no capture running" (both PlatformError).
//
// Scripting: `fail_next(op, error)` makes the next call of `op` fail once with
// `error`; `hold_next(op)` makes the next call of `op` wait, before doing
// anything, until the returned sender sends or is dropped (for tests that
// need an operation in flight). Lists, statistics and metadata are set with
// the setters; pipeline events are sent with `send_pipeline_event`.
//
// Threading: any thread and any task; one plain mutex guards the script and
// the observations and is never held across a wait.
//
//   auto recorder = std::make_shared<capture::sim::SimRecorder>();
//   recorder->set_audio_inputs({mic_a, mic_b});
//   recorder->fail_next(SimRecorder::Op::StartCapture, core::RecordingError::platform("permission denied"));
//   auto release = recorder->hold_next(SimRecorder::Op::FinalizeCapture);
class SimRecorder final : public PlatformRecorder {
 public:
  // One per operation, in the interface's order.
  enum class Op : std::size_t {
    StartCapture,
    FinalizeCapture,
    ListDisplays,
    ListWindows,
    ListAudioInputs,
    ListAudioOutputs,
    SetAudioInput,
    CheckPermissions,
    RequestMicrophonePermission,
    RequestSystemAudioPermission,
    StartLiveTranscription,
    StopLiveTranscription,
    SubscribePipelineEvents,
    PipelineStats,
  };
  static constexpr std::size_t kOpCount = 14;

  SimRecorder();

  // ---- script ----
  void fail_next(Op op, core::RecordingError error);
  [[nodiscard]] runtime::OneshotSender<bool> hold_next(Op op);
  void set_displays(std::vector<records::DisplayListEntry> displays);
  void set_windows(std::vector<records::WindowListEntry> windows);
  void set_audio_inputs(std::vector<records::AudioDevice> devices);
  void set_audio_outputs(std::vector<records::AudioDevice> devices);
  void set_pipeline_stats(std::optional<core::AudioPipelineStats> stats);
  // The metadata the next finalizes answer with.
  void set_finalized_metadata(records::RecordingMetadata metadata);
  // Sends to every subscriber; returns how many there are.
  std::size_t send_pipeline_event(core::AudioPipelineEvent event);

  // ---- observations ----
  // Every call, in call order (a failed or held call included).
  [[nodiscard]] std::vector<Op> calls() const;
  [[nodiscard]] std::size_t call_count(Op op) const;
  // The parameters of every successful start, in order.
  [[nodiscard]] std::vector<records::StartRecordingParams> started_captures() const;
  [[nodiscard]] bool capturing() const;
  // The microphone last stored by `set_audio_input` (none: the default); the
  // outer optional is empty before the first call.
  [[nodiscard]] std::optional<std::optional<std::string>> selected_audio_input() const;
  // The session ids of the live-transcription starts and stops, in order.
  [[nodiscard]] std::vector<std::optional<std::string>> live_transcription_starts() const;
  [[nodiscard]] std::vector<std::optional<std::string>> live_transcription_stops() const;

  // ---- PlatformRecorder ----
  runtime::Awaitable<core::RecordingResult<std::filesystem::path>> start_capture(
      records::StartRecordingParams params) override;
  runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> finalize_capture() override;
  runtime::Awaitable<core::RecordingResult<std::vector<records::DisplayListEntry>>> list_displays() override;
  runtime::Awaitable<core::RecordingResult<std::vector<records::WindowListEntry>>> list_windows() override;
  runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_audio_inputs() override;
  runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_audio_outputs() override;
  runtime::Awaitable<core::RecordingResult<void>> set_audio_input(std::optional<std::string> device_id) override;
  runtime::Awaitable<core::RecordingResult<PermissionsGranted>> check_permissions(bool microphone_gathered,
                                                                                  bool system_gathered) override;
  runtime::Awaitable<core::RecordingResult<PermissionRequestOutcome>> request_microphone_permission() override;
  runtime::Awaitable<core::RecordingResult<PermissionRequestOutcome>> request_system_audio_permission() override;
  runtime::Awaitable<core::RecordingResult<void>> start_live_transcription(std::optional<std::string> session_id,
                                                                           host::AppHost& app) override;
  runtime::Awaitable<core::RecordingResult<void>> stop_live_transcription(
      std::optional<std::string> session_id) override;
  runtime::Awaitable<runtime::BroadcastReceiver<core::AudioPipelineEvent>> subscribe_pipeline_events() override;
  runtime::Awaitable<std::optional<core::AudioPipelineStats>> pipeline_stats() override;

 private:
  // Notes the call, waits out a hold, and takes a scripted failure.
  runtime::Awaitable<std::optional<core::RecordingError>> enter(Op op);

  mutable std::mutex mutex_;  // guards every member below except events_
  std::vector<Op> calls_;
  std::array<std::optional<core::RecordingError>, kOpCount> failures_;
  std::array<std::optional<runtime::OneshotReceiver<bool>>, kOpCount> holds_;
  std::vector<records::DisplayListEntry> displays_;
  std::vector<records::WindowListEntry> windows_;
  std::vector<records::AudioDevice> inputs_;
  std::vector<records::AudioDevice> outputs_;
  std::optional<core::AudioPipelineStats> stats_;
  records::RecordingMetadata metadata_;
  std::vector<records::StartRecordingParams> started_;
  std::optional<std::filesystem::path> current_file_;
  std::vector<std::optional<std::string>> live_starts_;
  std::vector<std::optional<std::string>> live_stops_;
  std::optional<std::optional<std::string>> selected_input_;

  runtime::AsyncMutex input_mutex_;  // the recorder's own lock around the selected microphone
  runtime::BroadcastSender<core::AudioPipelineEvent> events_;
};

}  // namespace tolvex::capture::sim
