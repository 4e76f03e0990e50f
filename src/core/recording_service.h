// core/recording_service: the recording service as the rest of the program
// calls it (the recording manager implements it).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/pipeline_events.h"
#include "core/recording_error.h"
#include "records/audio_device.h"
#include "records/capture_options.h"
#include "records/capture_state.h"
#include "records/queue_item.h"
#include "records/start_recording_params.h"
#include "runtime/channels.h"
#include "runtime/executor.h"

namespace tolvex::core {

// A finished capture: the recording file and what the recorder knows of it.
struct FinalizedRecording {
  std::filesystem::path file_path;
  records::RecordingMetadata metadata;
  friend bool operator==(const FinalizedRecording&, const FinalizedRecording&) = default;
};

// The one owner of the recording state: start, stop, cancel, save and delete
// a recording, read the state, list the capture devices, displays and
// windows, and subscribe to the live pipeline's events. Registered in the
// host registry under this interface.
//
// Threading: every operation is a task on the runtime and may be called from
// any task at any time; the service serializes what touches its state. The
// state changes are announced with "recording-state-changed".
//
//   auto recording = app.state<core::RecordingService>();
//   auto state = co_await recording->start_recording(params, session_id);
//   if (!state) log::warn(target, "{}", state.error().display_text());
class RecordingService {
 public:
  virtual ~RecordingService() = default;

  // The new state, always Recording.
  virtual runtime::Awaitable<RecordingResult<records::CaptureState>> start_recording(
      records::StartRecordingParams params, std::optional<std::string> session_id) = 0;
  virtual runtime::Awaitable<RecordingResult<FinalizedRecording>> stop_recording(
      bool emit_stopping, std::optional<std::string> stop_source) = 0;
  // Never fails: a failure ends in the Error state.
  virtual runtime::Awaitable<void> cancel_recording(records::StopReason reason) = 0;
  virtual runtime::Awaitable<RecordingResult<void>> delete_recording() = 0;
  virtual runtime::Awaitable<RecordingResult<void>> save_recording(std::string recording_name) = 0;
  // Never fails.
  virtual runtime::Awaitable<RecordingResult<void>> reset_state() = 0;
  virtual runtime::Awaitable<records::CaptureState> get_state() = 0;
  virtual runtime::Awaitable<RecordingResult<std::vector<records::DisplayListEntry>>> list_displays() = 0;
  virtual runtime::Awaitable<RecordingResult<std::vector<records::WindowListEntry>>> list_windows() = 0;
  // The microphones, the synthetic "DEFAULT" entry first.
  virtual runtime::Awaitable<RecordingResult<std::vector<records::AudioDevice>>> list_audio_inputs() = 0;
  virtual runtime::Awaitable<RecordingResult<std::vector<records::AudioDevice>>> list_audio_outputs() = 0;
  // None (or "DEFAULT") means the system's default microphone.
  virtual runtime::Awaitable<RecordingResult<void>> set_audio_input(std::optional<std::string> device_id) = 0;
  virtual runtime::Awaitable<runtime::BroadcastReceiver<AudioPipelineEvent>> subscribe_pipeline_events() = 0;
};

}  // namespace tolvex::core
