// The recording service's double: answers the start and the state as a test
// sets them and counts the resets; the other operations answer success or
// nothing.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/recording_service.h"
#include "records/capture_state.h"
#include "runtime/channels.h"

namespace tolvex::testing {

// Thread-safe for the state and the counts.
class ScriptedRecordingService final : public core::RecordingService {
 public:
  core::RecordingResult<records::CaptureState> start_answer = records::CaptureState{};

  void set_state(records::CaptureState state) {
    const std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  [[nodiscard]] records::CaptureState state() const {
    const std::lock_guard lock(mutex_);
    return state_;
  }
  [[nodiscard]] int resets() const noexcept { return resets_.load(); }
  [[nodiscard]] int state_reads() const noexcept { return state_reads_.load(); }

  runtime::Awaitable<core::RecordingResult<records::CaptureState>> start_recording(records::StartRecordingParams,
                                                                                   std::optional<std::string>) override {
    co_return start_answer;
  }
  runtime::Awaitable<records::CaptureState> get_state() override {
    ++state_reads_;
    co_return state();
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
  runtime::Awaitable<core::RecordingResult<void>> reset_state() override {
    ++resets_;
    set_state(records::CaptureState{});
    co_return core::RecordingResult<void>{};
  }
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
  mutable std::mutex mutex_;  // guards state_
  records::CaptureState state_;
  std::atomic<int> resets_{0};
  std::atomic<int> state_reads_{0};
};

}  // namespace tolvex::testing
