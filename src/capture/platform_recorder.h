// capture: the recorder. For now the interface the recording manager drives
// (`PlatformRecorder`) and the simulated recorder used in tests; the real
// capture over the platform audio layer comes later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/pipeline_events.h"
#include "core/recording_error.h"
#include "core/recording_service.h"
#include "records/audio_device.h"
#include "records/start_recording_params.h"
#include "runtime/channels.h"
#include "runtime/executor.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::capture {

// The beginning of the pipeline Error a failed write of the recording file
// sends ("recording file write failed: <cause>").
inline constexpr std::string_view kFileWriteFailedPrefix = "recording file write failed: ";

// Whether the user granted a permission asked for with a system dialog.
enum class PermissionRequestOutcome : std::uint8_t { Accepted, Denied, Abandoned, NotShown };

// The two granted flags of a permission check.
struct PermissionsGranted {
  bool microphone = false;
  bool system_audio = false;
  friend bool operator==(const PermissionsGranted&, const PermissionsGranted&) = default;
};

// The platform's capture: one recording at a time into one file, the live
// pipeline beside it, and the device, display and window lists. Held by the
// recording manager as a shared handle. Operations in their fixed order.
//
// Threading: every operation is a task on the runtime and may be called from
// any task; the recorder guards its own state (the selected microphone under
// its own async lock).
//
//   auto path = co_await recorder->start_capture(params);
//   ...
//   auto finished = co_await recorder->finalize_capture();   // file and metadata
class PlatformRecorder {
 public:
  virtual ~PlatformRecorder() = default;

  // Starts the capture the parameters describe into a file at `output_path`
  // (the microphone already resolved); the path of the file it writes.
  virtual runtime::Awaitable<core::RecordingResult<std::filesystem::path>> start_capture(
      records::StartRecordingParams params) = 0;
  // Stops the capture and finalizes the file.
  virtual runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> finalize_capture() = 0;
  // PlatformError with the system's text when enumeration fails.
  virtual runtime::Awaitable<core::RecordingResult<std::vector<records::DisplayListEntry>>> list_displays() = 0;
  virtual runtime::Awaitable<core::RecordingResult<std::vector<records::WindowListEntry>>> list_windows() = 0;
  virtual runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_audio_inputs() = 0;
  virtual runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_audio_outputs() = 0;
  // The microphone of the running capture; none means the system default.
  // Always succeeds.
  virtual runtime::Awaitable<core::RecordingResult<void>> set_audio_input(std::optional<std::string> device_id) = 0;
  // The granted flags, given whether each permission was asked for before.
  virtual runtime::Awaitable<core::RecordingResult<PermissionsGranted>> check_permissions(
      bool microphone_gathered, bool system_gathered) = 0;
  virtual runtime::Awaitable<core::RecordingResult<PermissionRequestOutcome>> request_microphone_permission() = 0;
  virtual runtime::Awaitable<core::RecordingResult<PermissionRequestOutcome>> request_system_audio_permission() = 0;
  // Builds and starts the live-transcription pipeline of the running capture,
  // streaming to the service only when a session id is given. The pipeline
  // reports progress to the `audio::PipelineProgressListener` registered in
  // `app`.
  virtual runtime::Awaitable<core::RecordingResult<void>> start_live_transcription(
      std::optional<std::string> session_id, host::AppHost& app) = 0;
  virtual runtime::Awaitable<core::RecordingResult<void>> stop_live_transcription(
      std::optional<std::string> session_id) = 0;
  virtual runtime::Awaitable<runtime::BroadcastReceiver<core::AudioPipelineEvent>> subscribe_pipeline_events() = 0;
  // The running pipeline's counters; none when no pipeline runs.
  virtual runtime::Awaitable<std::optional<core::AudioPipelineStats>> pipeline_stats() = 0;
};

// Receives every chunk of the running capture's audio: 16-bit samples,
// interleaved. The recording manager implements it and is registered under
// this interface; the recorder's audio path looks it up when a capture starts.
//
// Threading: called on the recorder's audio thread; must not wait.
class PcmChunkListener {
 public:
  virtual ~PcmChunkListener() = default;
  virtual void on_pcm_chunk(std::uint32_t sample_rate_hz, std::uint32_t channels,
                            std::vector<std::int16_t> samples) = 0;
};

}  // namespace tolvex::capture
