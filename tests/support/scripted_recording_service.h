// support/scripted_recording_service: a recording service whose state and
// start answer a test sets; every other operation succeeds with nothing.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/recording_service.h"

namespace tolvex::testing {

class ScriptedRecordingService final : public core::RecordingService {
 public:
  core::RecordingResult<records::CaptureState> start_answer = records::CaptureState{};
  // Set before the service is used, or through set_state while it is.
  records::CaptureState state;

  void set_state(records::CaptureState s) {
    const std::lock_guard lock(mutex_);
    state = std::move(s);
  }

  runtime::Awaitable<core::RecordingResult<records::CaptureState>> start_recording(records::StartRecordingParams,
                                                                          std::optional<std::string>) override {
    co_return start_answer;
  }
  runtime::Awaitable<records::CaptureState> get_state() override {
    records::CaptureState copy;
    {
      const std::lock_guard lock(mutex_);
      copy = state;
    }
    co_return copy;
  }
  runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> stop_recording(
      bool, std::optional<std::string>) override {
    co_return std::unexpected(core::RecordingError::not_recording());
  }
  runtime::Awaitable<void> cancel_recording(records::StopReason) override { co_return; }
  runtime::Awaitable<core::RecordingResult<void>> delete_recording() override { co_return core::RecordingResult<void>{}; }
  runtime::Awaitable<core::RecordingResult<void>> save_recording(std::string) override {
    co_return core::RecordingResult<void>{};
  }
  runtime::Awaitable<core::RecordingResult<void>> reset_state() override { co_return core::RecordingResult<void>{}; }
  runtime::Awaitable<core::RecordingResult<std::vector<records::DisplayListEntry>>> list_displays() override {
    co_return std::vector<records::DisplayListEntry>{};
  }
  runtime::Awaitable<core::RecordingResult<std::vector<records::WindowListEntry>>> list_windows() override {
    co_return std::vector<records::WindowListEntry>{};
  }
  runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_audio_inputs() override {
    co_return std::vector<records::AudioDevice>{};
  }
  runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_audio_outputs() override {
    co_return std::vector<records::AudioDevice>{};
  }
  runtime::Awaitable<core::RecordingResult<void>> set_audio_input(std::optional<std::string>) override {
    co_return core::RecordingResult<void>{};
  }
  runtime::Awaitable<runtime::BroadcastReceiver<core::AudioPipelineEvent>> subscribe_pipeline_events() override {
    auto [tx, rx] = runtime::broadcast<core::AudioPipelineEvent>(1);
    co_return std::move(rx);
  }

 private:
  std::mutex mutex_;  // guards state once the service is in use
};

}  // namespace tolvex::testing
