/*
 * Plays a recorder from a script: tests set failures, holds, lists and metadata, then read back
 * which calls came in and with what arguments. Each PlatformRecorder operation first awaits enter,
 * which notes the call, waits out a hold and hands back a scripted failure; only then does the
 * operation read or change the scripted state. Starting and finalizing share current_file_, which
 * is set exactly while a capture runs. mutex_ is taken anew after each wait, so state changed
 * during a hold is what the held call sees.
 */
#include "capture/sim/sim_recorder.h"

#include <fstream>
#include <system_error>
#include <utility>

namespace tolvex::capture::sim {
namespace {

constexpr std::size_t kEventCapacity = 64;

// Keeps only the sender; the first receiver is dropped on return, and later ones come from
// events_.subscribe(). The explicit move is needed because a structured binding is not moved
// implicitly by return.
runtime::BroadcastSender<core::AudioPipelineEvent> make_event_channel() {
  auto [tx, rx] = runtime::broadcast<core::AudioPipelineEvent>(kEventCapacity);
  return std::move(tx);
}

// The result indexes failures_ and holds_, so the Op values must stay consecutive from 0 and
// kOpCount must be one more than the last: PipelineStats is 13 and kOpCount 14. An operation added
// without raising kOpCount would index past both arrays.
std::size_t index(SimRecorder::Op op) { return static_cast<std::size_t>(op); }

core::RecordingError platform_error(std::string text) { return core::RecordingError::platform(std::move(text)); }

// Appends `text` to the file; the error text when it cannot be written.
std::optional<std::string> append_to(const std::filesystem::path& path, std::string_view text) {
  // Append mode creates a missing file, so a recording deleted before it is finalized comes back
  // holding only the appended text.
  std::ofstream out(path, std::ios::binary | std::ios::app);
  if (!out) return "cannot open " + path.string();
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Pushes the buffered bytes out so that a failed write shows in the stream state below; the
  // destructor would drop the error silently.
  out.flush();
  if (!out) return "cannot write " + path.string();
  return std::nullopt;
}

}  // namespace

SimRecorder::SimRecorder() : events_(make_event_channel()) {}

// There is one slot per operation: a second failure scripted before the operation runs replaces
// the first.
void SimRecorder::fail_next(Op op, core::RecordingError error) {
  const std::lock_guard lock(mutex_);
  failures_[index(op)] = std::move(error);
}

// A hold and a failure may be scripted for the same operation; the call then waits first and fails
// afterwards. A second hold set before the call replaces the first receiver, so the earlier sender
// no longer releases that call.
runtime::OneshotSender<bool> SimRecorder::hold_next(Op op) {
  auto [tx, rx] = runtime::oneshot<bool>();
  const std::lock_guard lock(mutex_);
  holds_[index(op)].emplace(std::move(rx));
  return std::move(tx);
}

void SimRecorder::set_displays(std::vector<records::DisplayListEntry> displays) {
  const std::lock_guard lock(mutex_);
  displays_ = std::move(displays);
}

void SimRecorder::set_windows(std::vector<records::WindowListEntry> windows) {
  const std::lock_guard lock(mutex_);
  windows_ = std::move(windows);
}

void SimRecorder::set_audio_inputs(std::vector<records::AudioDevice> devices) {
  const std::lock_guard lock(mutex_);
  inputs_ = std::move(devices);
}

void SimRecorder::set_audio_outputs(std::vector<records::AudioDevice> devices) {
  const std::lock_guard lock(mutex_);
  outputs_ = std::move(devices);
}

void SimRecorder::set_pipeline_stats(std::optional<core::AudioPipelineStats> stats) {
  const std::lock_guard lock(mutex_);
  stats_ = stats;
}

void SimRecorder::set_finalized_metadata(records::RecordingMetadata metadata) {
  const std::lock_guard lock(mutex_);
  metadata_ = std::move(metadata);
}

std::size_t SimRecorder::send_pipeline_event(core::AudioPipelineEvent event) { return events_.send(std::move(event)); }

std::vector<SimRecorder::Op> SimRecorder::calls() const {
  const std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t SimRecorder::call_count(Op op) const {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto c : calls_) n += c == op ? 1U : 0U;
  return n;
}

std::vector<records::StartRecordingParams> SimRecorder::started_captures() const {
  const std::lock_guard lock(mutex_);
  return started_;
}

// Turns true after a successful start and false once a finalize takes the file or meets a scripted
// failure, even if that finalize reports an error.
bool SimRecorder::capturing() const {
  const std::lock_guard lock(mutex_);
  return current_file_.has_value();
}

std::optional<std::optional<std::string>> SimRecorder::selected_audio_input() const {
  const std::lock_guard lock(mutex_);
  return selected_input_;
}

std::vector<std::optional<std::string>> SimRecorder::live_transcription_starts() const {
  const std::lock_guard lock(mutex_);
  return live_starts_;
}

std::vector<std::optional<std::string>> SimRecorder::live_transcription_stops() const {
  const std::lock_guard lock(mutex_);
  return live_stops_;
}

runtime::Awaitable<std::optional<core::RecordingError>> SimRecorder::enter(Op op) {
  std::optional<runtime::OneshotReceiver<bool>> hold;
  {
    // This lock ends before the wait below: a coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it. The call is noted here so that a
    // test can see it in calls() while it is still held.
    const std::lock_guard lock(mutex_);
    calls_.push_back(op);
    hold = std::exchange(holds_[index(op)], std::nullopt);
  }
  // The received value is ignored, so sending true, sending false and dropping the sender all
  // release the call.
  if (hold) (void)co_await hold->recv();
  // The failure is taken after the wait, so fail_next still affects a call that is already held.
  // The exchange empties the slot, which makes the failure apply once.
  const std::lock_guard lock(mutex_);
  co_return std::exchange(failures_[index(op)], std::nullopt);
}

runtime::Awaitable<core::RecordingResult<std::filesystem::path>> SimRecorder::start_capture(
    records::StartRecordingParams params) {
  if (auto failure = co_await enter(Op::StartCapture)) co_return std::unexpected(std::move(*failure));
  const std::lock_guard lock(mutex_);
  // This test and the assignment of current_file_ share one lock with no wait between them, so of
  // two concurrent starts only one can succeed.
  if (current_file_) co_return std::unexpected(platform_error("capture already running"));
  auto path = params.output_path;
  // Appends to the name without replacing an extension: "notes.v1" becomes "notes.v1.m4a".
  path += ".m4a";
  // An existing file of that name is emptied and reused.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) co_return std::unexpected(platform_error("cannot create " + path.string()));
  out << "simulated capture\n";
  // Closing flushes the text, so the check below also catches a write that fails only at that
  // point.
  out.close();
  if (!out) co_return std::unexpected(platform_error("cannot write " + path.string()));
  current_file_ = path;
  started_.push_back(std::move(params));
  co_return path;
}

runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> SimRecorder::finalize_capture() {
  if (auto failure = co_await enter(Op::FinalizeCapture)) {
    const std::lock_guard lock(mutex_);
    // A scripted failure still ends the capture: the file stays without its "finalized" line and a
    // new start is accepted.
    current_file_.reset();
    co_return std::unexpected(std::move(*failure));
  }
  const std::lock_guard lock(mutex_);
  if (!current_file_) co_return std::unexpected(platform_error("no capture running"));
  // Cleared before the append, so a failed append also ends the capture and a repeated finalize
  // answers "no capture running".
  auto path = *std::exchange(current_file_, std::nullopt);
  if (auto error = append_to(path, "finalized\n")) co_return std::unexpected(platform_error(std::move(*error)));
  co_return core::FinalizedRecording{.file_path = std::move(path), .metadata = metadata_};
}

runtime::Awaitable<core::RecordingResult<std::vector<records::DisplayListEntry>>> SimRecorder::list_displays() {
  if (auto failure = co_await enter(Op::ListDisplays)) co_return std::unexpected(std::move(*failure));
  const std::lock_guard lock(mutex_);
  co_return displays_;
}

runtime::Awaitable<core::RecordingResult<std::vector<records::WindowListEntry>>> SimRecorder::list_windows() {
  if (auto failure = co_await enter(Op::ListWindows)) co_return std::unexpected(std::move(*failure));
  const std::lock_guard lock(mutex_);
  co_return windows_;
}

runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> SimRecorder::list_audio_inputs() {
  if (auto failure = co_await enter(Op::ListAudioInputs)) co_return std::unexpected(std::move(*failure));
  const std::lock_guard lock(mutex_);
  co_return inputs_;
}

runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> SimRecorder::list_audio_outputs() {
  if (auto failure = co_await enter(Op::ListAudioOutputs)) co_return std::unexpected(std::move(*failure));
  const std::lock_guard lock(mutex_);
  co_return outputs_;
}

runtime::Awaitable<core::RecordingResult<void>> SimRecorder::set_audio_input(std::optional<std::string> device_id) {
  if (auto failure = co_await enter(Op::SetAudioInput)) co_return std::unexpected(std::move(*failure));
  // The async lock is awaited before mutex_ is taken; in the reverse order mutex_ would be held
  // across a wait.
  auto guard = co_await input_mutex_.lock();
  const std::lock_guard lock(mutex_);
  selected_input_ = std::move(device_id);
  co_return core::RecordingResult<void>{};
}

// Both flags are ignored and both permissions granted; a scripted failure is the way to get
// another answer.
runtime::Awaitable<core::RecordingResult<PermissionsGranted>> SimRecorder::check_permissions(bool, bool) {
  if (auto failure = co_await enter(Op::CheckPermissions)) co_return std::unexpected(std::move(*failure));
  co_return PermissionsGranted{.microphone = true, .system_audio = true};
}

runtime::Awaitable<core::RecordingResult<PermissionRequestOutcome>> SimRecorder::request_microphone_permission() {
  if (auto failure = co_await enter(Op::RequestMicrophonePermission)) co_return std::unexpected(std::move(*failure));
  co_return PermissionRequestOutcome::NotShown;
}

runtime::Awaitable<core::RecordingResult<PermissionRequestOutcome>> SimRecorder::request_system_audio_permission() {
  if (auto failure = co_await enter(Op::RequestSystemAudioPermission)) {
    co_return std::unexpected(std::move(*failure));
  }
  co_return PermissionRequestOutcome::NotShown;
}

runtime::Awaitable<core::RecordingResult<void>> SimRecorder::start_live_transcription(
    std::optional<std::string> session_id, host::AppHost&) {
  // The failure is kept until the session id is stored, so live_transcription_starts() includes
  // failed attempts, unlike started_captures(). A held call shows in calls() at once, but its id
  // appears only after release.
  auto failure = co_await enter(Op::StartLiveTranscription);
  const std::lock_guard lock(mutex_);
  live_starts_.push_back(std::move(session_id));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return core::RecordingResult<void>{};
}

runtime::Awaitable<core::RecordingResult<void>> SimRecorder::stop_live_transcription(
    std::optional<std::string> session_id) {
  auto failure = co_await enter(Op::StopLiveTranscription);
  const std::lock_guard lock(mutex_);
  live_stops_.push_back(std::move(session_id));
  if (failure) co_return std::unexpected(std::move(*failure));
  co_return core::RecordingResult<void>{};
}

// The return type has no room for an error, so a scripted failure is consumed and dropped; a hold
// still delays the subscription.
runtime::Awaitable<runtime::BroadcastReceiver<core::AudioPipelineEvent>> SimRecorder::subscribe_pipeline_events() {
  (void)co_await enter(Op::SubscribePipelineEvents);
  co_return events_.subscribe();
}

runtime::Awaitable<std::optional<core::AudioPipelineStats>> SimRecorder::pipeline_stats() {
  (void)co_await enter(Op::PipelineStats);
  // Read after the hold, so statistics set while the call waits are the ones returned.
  const std::lock_guard lock(mutex_);
  co_return stats_;
}

}  // namespace tolvex::capture::sim
