// capture/recorder: the platform recorder over the platform audio layer: one
// capture at a time into one M4A file, the live pipeline beside it, and the
// device and display lists.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "capture/platform_recorder.h"
#include "platform/audio.h"
#include "platform/displays.h"
#include "platform/processes.h"
#include "platform/top_level_windows.h"
#include "runtime/sync.h"

namespace tolvex::capture {

inline constexpr std::string_view kRecorderLogTarget = "tolvex_desktop::capture::recorder";

// What the recorder captures from and lists. `displays` may be null (no
// display list: empty), and so may `windows` and `processes` (no window
// list: empty).
struct RecorderDevices {
  std::shared_ptr<platform::AudioSystem> audio;
  std::shared_ptr<platform::Displays> displays;
  std::shared_ptr<platform::TopLevelWindows> windows;
  std::shared_ptr<platform::Processes> processes;
};

// The window list out of the desktop's top-level windows, in their order:
// the visible ones that are neither transient nor a utility or toolbar
// window, whose owner is known and is not this process; `id` and `app_pid`
// are the owner's pid, `app_name` the file name of its executable (empty
// when it cannot be read).
[[nodiscard]] std::vector<records::WindowListEntry> capturable_windows(
    const std::vector<platform::TopLevelWindow>& windows, platform::Processes& processes);

// `start_capture` opens the sources of the parameters' `audio_sources` (the
// microphone of the parameters, the system audio of `system_output_id`), then
// creates "<output_path>.m4a" exclusively (" (2)", " (3)", ... when the name
// is taken) and starts the pipeline with the disk sink and, when a
// `PcmChunkListener` is registered, the monitor sink feeding it. A source
// that cannot be opened fails the start before any file exists.
//
// While it runs: a device that goes away ends its producer with
// ProducerStopped{source, "device disconnected: <name>"}, and the last one
// stops the pipeline with DeviceDisconnected{<name>}; a failed file write
// sends Error{"recording file write failed: <cause>"} and writing stops. In
// both cases the file keeps what was written and `finalize_capture` returns
// it. Every event goes out on one broadcast that lives as long as the
// recorder.
//
// Threading: the operations are runtime tasks; the capture's state is under
// one plain mutex never held across a wait, the selected microphone under the
// recorder's async lock.
//
//   auto recorder = std::make_shared<capture::Recorder>(app, capture::RecorderDevices{audio, displays});
//   auto path = co_await recorder->start_capture(params);   // "<output_path>.m4a"
class Recorder final : public PlatformRecorder, public std::enable_shared_from_this<Recorder> {
 public:
  Recorder(host::AppHost& app, RecorderDevices devices);
  ~Recorder() override;
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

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

  struct Capture;

 private:
  void on_device_ended(const std::shared_ptr<Capture>& capture, core::AudioSourceKind source, std::string device,
                       platform::AudioStreamEnd end);
  [[nodiscard]] std::shared_ptr<Capture> current() const;

  host::AppHost& app_;
  RecorderDevices devices_;
  runtime::BroadcastSender<core::AudioPipelineEvent> events_;

  mutable std::mutex mutex_;  // guards capture_ and last_stats_
  std::shared_ptr<Capture> capture_;
  std::optional<core::AudioPipelineStats> last_stats_;

  runtime::AsyncMutex input_mutex_;  // guards selected_input_
  std::optional<std::string> selected_input_;
};

}  // namespace tolvex::capture
