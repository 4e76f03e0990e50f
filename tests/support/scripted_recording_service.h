// The recording service's double: answers the start and the state as a test
// sets them and counts the resets; a stop turns a Recording state into
// Stopped with its file, a save of a Stopped state notes the name and goes
// Idle; the other operations answer success or nothing.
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
  // Not guarded by mutex_, so set it before another thread can call start_recording(). A start
  // only hands back this value and leaves state_ alone; a test that wants a running recording must
  // also call set_state().
  core::RecordingResult<records::CaptureState> start_answer = records::CaptureState{};

  void set_state(records::CaptureState state) {
    const std::lock_guard lock(mutex_);
    state_ = std::move(state);
  }
  // Reading the state this way is not counted; only get_state() raises state_reads(), so a test's
  // own checks don't disturb the number.
  [[nodiscard]] records::CaptureState state() const {
    const std::lock_guard lock(mutex_);
    return state_;
  }
  [[nodiscard]] int resets() const noexcept { return resets_.load(); }
  [[nodiscard]] int state_reads() const noexcept { return state_reads_.load(); }
  [[nodiscard]] std::vector<std::optional<std::string>> stop_sources() const {
    const std::lock_guard lock(mutex_);
    return stop_sources_;
  }
  [[nodiscard]] std::vector<std::string> saved_names() const {
    const std::lock_guard lock(mutex_);
    return saved_names_;
  }

  runtime::Awaitable<core::RecordingResult<records::CaptureState>> start_recording(records::StartRecordingParams,
                                                                                   std::optional<std::string>) override {
    co_return start_answer;
  }
  runtime::Awaitable<records::CaptureState> get_state() override {
    ++state_reads_;
    co_return state();
  }
  runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> stop_recording(
      bool, std::optional<std::string> source) override {
    // The locking is left to a plain function, so mutex_ is never held across a suspension of the
    // coroutine.
    co_return stop_now(std::move(source));
  }
  // Leaves the state as it is: after a cancel, a Recording state is still there until the test
  // sets another.
  runtime::Awaitable<void> cancel_recording(records::StopReason) override { co_return; }
  runtime::Awaitable<core::RecordingResult<void>> delete_recording() override { co_return core::RecordingResult<void>{}; }
  runtime::Awaitable<core::RecordingResult<void>> save_recording(std::string name) override {
    // Success is answered even when nothing was Stopped; saved_names() shows whether the save took
    // effect.
    save_now(std::move(name));
    co_return core::RecordingResult<void>{};
  }
  runtime::Awaitable<core::RecordingResult<void>> reset_state() override {
    // Counted before the state is replaced, so a test that waits on another thread for resets() to
    // reach 1 may still read the old state for a moment. The stop sources and saved names survive
    // a reset.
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
    // The sender is destroyed when this coroutine ends, so no pipeline event ever reaches the
    // returned receiver.
    auto [tx, rx] = runtime::broadcast<core::AudioPipelineEvent>(1);
    co_return std::move(rx);
  }

 private:
  core::RecordingResult<core::FinalizedRecording> stop_now(std::optional<std::string> source) {
    const std::lock_guard lock(mutex_);
    // Points into state_, so everything needed from the recording must be read before state_ is
    // assigned below.
    const auto* running = std::get_if<records::CaptureState::Recording>(&state_.value);
    // A refused stop leaves no trace in stop_sources_: two stops in a row on one recording give a
    // result, then not_recording, and one noted source.
    if (running == nullptr) return std::unexpected(core::RecordingError::not_recording());
    stop_sources_.push_back(std::move(source));
    records::CaptureState::Stopped stopped;
    stopped.recording_filepaths = {running->recording_filepath};
    stopped.session_id = running->session_id;
    core::FinalizedRecording finalized{.file_path = running->recording_filepath, .metadata = {}};
    state_ = records::CaptureState{std::move(stopped)};
    return finalized;
  }
  void save_now(std::string name) {
    const std::lock_guard lock(mutex_);
    // Anything but a Stopped state ignores the name. As the first save clears the state, a second
    // save after the same stop is not noted.
    if (!std::holds_alternative<records::CaptureState::Stopped>(state_.value)) return;
    saved_names_.push_back(std::move(name));
    state_ = records::CaptureState{};
  }

  mutable std::mutex mutex_;  // guards state_, stop_sources_ and saved_names_
  records::CaptureState state_;
  std::vector<std::optional<std::string>> stop_sources_;
  std::vector<std::string> saved_names_;
  // Atomic and outside mutex_, so the counts can be read without the lock, but they are not in
  // step with state_.
  std::atomic<int> resets_{0};
  std::atomic<int> state_reads_{0};
};

}  // namespace tolvex::testing
