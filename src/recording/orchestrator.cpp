/*
 * Runs a list of steps in order over one RecordingState and saves that state as a backup before
 * each step it executes, so that a later start can continue from there. A step's error ends the
 * flow; an error marked as aborted also keeps the step and its state, for a clean-up that the task
 * runs once the flow is over. During capture, the recording step waits for whichever comes first:
 * an outcome, a pipeline fault or a state change. Recovery takes the previous run's backup once
 * and either resumes it or refuses and clears it, queueing its files for upload in several of the
 * refusals.
 */
#include "recording/orchestrator.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "backend/api_client.h"
#include "capture/platform_recorder.h"
#include "core/analytics.h"
#include "core/feature_gates.h"
#include "core/permissions_store.h"
#include "core/recording_service.h"
#include "diarization/recording_hook.h"
#include "host/events.h"
#include "host/store.h"
#include "host/events.h"
#include "host/store.h"
#include "json/record.h"
#include "json/value.h"
#include "log/log.h"
#include "media/filename.h"
#include "records/backend_records.h"
#include "records/ui_payloads.h"
#include "records/uuid.h"
#include "recording/currently_recording.h"
#include "recording/recording_manager.h"
#include "recording/request_permissions.h"
#include "runtime/channels.h"
#include "runtime/timers.h"

namespace tolvex::recording {

using records::RecordingState;
using records::RecordingStepKey;

namespace {

constexpr std::string_view kStepsTarget = "tolvex_desktop::recording::orchestration::steps";
constexpr std::string_view kRecoveryTarget = "tolvex_desktop::recording::orchestration::recovery";
// The log text in session_title() spells this value out, so the two change together.
constexpr auto kSessionTitleWait = std::chrono::seconds(5);
// run_recovered() recognises this failure by comparing the text, so run_steps() must return it
// unchanged.
constexpr std::string_view kFlowAlreadyRunning = "a recording flow is already running";

// Clears the recovered backup only while it is still the one stored.
class ClearIfStored final : public RecordingStateBackupStore {
 public:
  // Holds the value to compare with, because the clear() that the recovery guard's interface
  // offers takes no argument.
  ClearIfStored(std::shared_ptr<BackupStore> store, json::Value expected)
      : store_(std::move(store)), expected_(std::move(expected)) {}
  Result<void> clear() override { return store_->clear_if_stored(expected_); }

 private:
  std::shared_ptr<BackupStore> store_;
  json::Value expected_;
};

// `aborted` makes run_body() remember the step for abort_step(); with the default false the flow
// ends without any clean-up by the step.
FlowResult flow_fail(std::string message, bool aborted = false) {
  return std::unexpected(FlowError{std::move(message), aborted});
}

std::string state_name(const records::CaptureState& state) { return std::string(capture_state_name(state)); }

// Why a flow that records must not restart its capture after a crash: it was
// last alive (its backup's save, the last write to one of its files) more
// than kMaxResumeAge ago, or its meeting has ended; none when it may resume.
// File times after now (a clock set back) say nothing.
std::optional<std::string> stale_flow(const records::RecordingStateBackup& backup, runtime::SystemTime now) {
  using namespace std::chrono;
  // save_backup() writes this time as whole seconds since the epoch, so it converts back without
  // scaling.
  auto alive = sys_seconds(seconds(backup.saved_at));
  for (const auto& path : backup.recording_state.recording_file_paths) {
    std::error_code ec;
    const auto written = std::filesystem::last_write_time(path, ec);
    // A file that is gone or cannot be read says nothing about activity; the backup's own time
    // still counts.
    if (ec) continue;
    // File times have a clock of their own, so they are converted to system time before they are
    // compared with the backup's time.
    const auto at = time_point_cast<seconds>(file_clock::to_sys(written));
    // The latest sign of life wins: with the backup saved at 100 s, a file written at 160 s and
    // now at 200 s, the flow was last alive at 160 s and its age is 40 s.
    if (at > alive && at <= now) alive = at;
  }
  // Truncated to whole minutes for the message only: 150 s reads as 2, while the test below
  // compares the untruncated difference.
  const auto age = duration_cast<minutes>(now - alive);
  if (now - alive > kMaxResumeAge) {
    return fmt::format("last active {} minutes ago, more than {}", age.count(), kMaxResumeAge.count());
  }
  const auto& event = backup.recording_state.associated_event;
  // A meeting that ends exactly now counts as ended.
  if (event && event->end_time <= now) return "its meeting has ended";
  return std::nullopt;
}

// Gives none both when no session was set and when the session's value holds no string id, so
// callers treat the two alike.
std::optional<std::string> online_session(const RecordingState& state) {
  if (!state.session) return std::nullopt;
  if (const auto* id = std::get_if<std::string>(&state.session->value)) return *id;
  return std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------
// RecordingStep defaults

runtime::Awaitable<bool> RecordingStep::should_skip(const RecordingState&) { co_return false; }
// A resumed step goes through execute() afterwards as well, so the default has nothing to do but
// report success.
runtime::Awaitable<FlowResult> RecordingStep::recover(RecordingState&) { co_return FlowResult{}; }
runtime::Awaitable<void> RecordingStep::abort_cleanup(const RecordingState&) { co_return; }

// ---------------------------------------------------------------------------
// RequestPermissions

RequestPermissionsStep::RequestPermissionsStep(std::shared_ptr<core::PermissionsStore> permissions,
                                               std::shared_ptr<capture::PlatformRecorder> recorder,
                                               std::shared_ptr<RequestPermissionsManager> decisions)
    : permissions_(std::move(permissions)), recorder_(std::move(recorder)), decisions_(std::move(decisions)) {}

RecordingStepKey RequestPermissionsStep::key() const { return RecordingStepKey::RequestPermissions; }

// Skips the question only when both permissions were recorded as gathered and the recorder
// confirms both now. The stored flags come first: if either is missing, the recorder is not asked
// at all.
runtime::Awaitable<bool> RequestPermissionsStep::should_skip(const RecordingState&) {
  const auto gathered = permissions_->load_permissions_state();
  if (!gathered.microphone || !gathered.system) co_return false;
  auto granted = co_await recorder_->check_permissions(gathered.microphone, gathered.system);
  // A check that fails counts as not granted, so the user is asked rather than the flow ended.
  if (!granted) {
    log::warn(kStepsTarget, "[RequestPermissions] permission check failed: {}", granted.error().display_text());
    co_return false;
  }
  co_return granted->microphone && granted->system_audio;
}

runtime::Awaitable<FlowResult> RequestPermissionsStep::execute(RecordingState&) {
  log::info(kStepsTarget, "[RequestPermissions] waiting for the user's permissions decision");
  // The flow stays in this step until the wait ends. A failed wait ends the flow with its text and
  // without the aborted mark, so no clean-up follows.
  auto decided = co_await decisions_->wait_for_decision();
  if (!decided) co_return flow_fail(decided.error().message());
  co_return FlowResult{};
}

// ---------------------------------------------------------------------------
// SessionCreation

SessionCreationStep::SessionCreationStep(host::Events& events, std::shared_ptr<backend::SessionCreationApi> api)
    : events_(events), api_(std::move(api)) {}

RecordingStepKey SessionCreationStep::key() const { return RecordingStepKey::SessionCreation; }

// Asks for a title by event and takes the first answer. The default title stands in when listening
// fails, when the time runs out and when the channel ends without an answer.
runtime::Awaitable<std::string> SessionCreationStep::session_title() {
  auto [sender, receiver] = runtime::unbounded_channel<std::string>();
  // Registered before the request goes out, so that a quick answer is not missed.
  auto listening = events_.listen(kSessionTitleProvidedEvent, [sender](const host::Event& event) mutable {
    (void)sender.send(event.payload);
  });
  if (!listening) {
    log::warn(kStepsTarget, "[SessionCreation] cannot listen for the session title: {}", listening.error().message());
    co_return std::string(kDefaultSessionTitle);
  }
  // A request that cannot be sent is only logged; the wait below still runs and ends in the
  // default title if nothing arrives.
  if (auto emitted = events_.emit(kRequestSessionTitleEvent, json::Value()); !emitted) {
    log::warn(kStepsTarget, "[SessionCreation] cannot ask for the session title: {}", emitted.error().message());
  }
  auto received = co_await runtime::timeout(kSessionTitleWait, receiver.recv());
  // Removed before the result is looked at, so the timeout path leaves no listener behind either.
  events_.unlisten(*listening);
  // There are two layers here: the outer one is empty when the time ran out, the inner one when
  // the channel ended without a value.
  if (!received || !*received) {
    log::info(kStepsTarget, "[SessionCreation] no session title within 5 s; using \"{}\"", kDefaultSessionTitle);
    co_return std::string(kDefaultSessionTitle);
  }
  // Once a payload has arrived the default title is out of play; whatever this yields goes to
  // create_session() as it is.
  co_return records::session_title_or_empty(**received);
}

// Each path returns success: a backend that cannot be reached makes the session offline, and an
// event that cannot be linked leaves the session as created. Neither keeps the recording from
// starting.
runtime::Awaitable<FlowResult> SessionCreationStep::execute(RecordingState& state) {
  auto title = co_await session_title();
  // A new id is made on each execution, so running the step again asks for a different meeting.
  const auto meeting_id = "desktop-" + records::Uuid::new_v4().to_string();
  auto created = co_await api_->create_session(title, meeting_id);
  if (!created) {
    log::warn(kStepsTarget, "[SessionCreation] failed to create the backend session, recording offline: {}",
              created.error().message());
    state.session = records::Session::offline();
    co_return FlowResult{};
  }
  log::info(kStepsTarget, "[SessionCreation] created session {}", *created);
  // Set before the link is tried, so a failed link does not lose the session.
  state.session = records::Session::online(*created);
  if (state.associated_event) {
    auto linked = co_await api_->associate_session_with_user_event_group(*created, state.associated_event->id);
    if (!linked) {
      log::warn(kStepsTarget, "[SessionCreation] failed to link session {} to event {}: {}", *created,
                state.associated_event->id, linked.error().message());
    }
  }
  co_return FlowResult{};
}

// ---------------------------------------------------------------------------
// StartRecording

StartRecordingStep::StartRecordingStep(std::shared_ptr<StartingRecordingManager> starting,
                                       std::shared_ptr<core::Analytics> analytics)
    : starting_(std::move(starting)), analytics_(std::move(analytics)) {}

RecordingStepKey StartRecordingStep::key() const { return RecordingStepKey::StartRecording; }

// Starts one capture and appends its file to the state. The Recording step's recover() calls this
// too, so it must work on a state that already has files, a start time and a session.
runtime::Awaitable<FlowResult> StartRecordingStep::execute(RecordingState& state) {
  records::StartRecordingParams params;
  params.audio_sources = records::AudioSources::Both;
  params.microphone = state.microphone_input_device;
  // The recorder adds the extension.
  params.output_path = starting_->output_dir() / StartingRecordingManager::recording_file_name(state);
  if (state.associated_event) params.user_event_group_id = state.associated_event->id;
  params.detected_platform = state.detected_platform;
  // Taken before the new file is appended, so it holds just the earlier segments: none on a first
  // start, one path on the first resume.
  params.prior_segment_filepaths = state.recording_file_paths;

  json::Object properties;
  for (auto& [key, value] : records::start_recording_event_properties(state.associated_event)) {
    properties.set(std::move(key), std::move(value));
  }
  // Tracked before the attempt, whereas the success event follows a confirmed start; a start that
  // fails leaves only this one.
  core::track_event(analytics_, "desktop_start_recording", json::Value(std::move(properties)));

  auto session_id = online_session(state);
  auto started = co_await starting_->start_and_confirm(std::move(params), std::move(session_id));
  // Nothing in the state has changed up to here, so a failed start adds no path that points to a
  // missing recording.
  if (!started) co_return flow_fail(started.error().message());
  // The device reported by the capture replaces the requested one, so a later resume asks for that
  // device.
  state.microphone_input_device = started->microphone;
  // Kept from the first start: if the first segment began at 1000 and a resumed one at 61000, the
  // recording still starts at 1000.
  if (!state.recording_start_time) state.recording_start_time = started->started_at_unix_ms;
  state.recording_file_paths.push_back(started->recording_filepath);
  core::track_event(analytics_, "desktop_start_recording_success");
  co_return FlowResult{};
}

// ---------------------------------------------------------------------------
// Recording

namespace {

// What ends the wait of the Recording step.
struct Wake {
  // Carries the whole result, so a wait that failed, for example because an outcome was already
  // pending, ends the step as well.
  struct Outcome {
    Result<RecordingOutcome> outcome;
  };
  // The capture is stopped on this one but kept, unlike on an abort.
  struct PipelineFault {
    std::string reason;
  };
  // The capture is no longer running, so the step sends no stop of its own and goes straight to
  // checking the final state.
  struct LeftRecording {};
  std::variant<Outcome, PipelineFault, LeftRecording> value;
};

// Runs as a task of its own, so that this wait can compete with the pipeline watcher and the state
// listener in one channel.
runtime::Awaitable<void> forward_outcome(std::shared_ptr<CurrentlyRecordingManager> outcomes,
                                         runtime::UnboundedSender<Wake> wake) {
  auto outcome = co_await outcomes->wait_for_outcome();
  (void)wake.send(Wake{Wake::Outcome{std::move(outcome)}});
}

// Wakes the step at the first event that gives a reason to abort and passes over the others. When
// the event channel closes it ends silently, so a closed channel alone does not end the recording.
runtime::Awaitable<void> watch_pipeline(runtime::BroadcastReceiver<core::AudioPipelineEvent> events,
                                        runtime::UnboundedSender<Wake> wake) {
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      if (event.error().kind == runtime::BroadcastRecvError::Kind::Closed) co_return;
      // A receive error other than Closed leaves the channel usable, so the watch goes on with the
      // next event.
      continue;
    }
    if (auto reason = pipeline_event_abort_reason(*event)) {
      (void)wake.send(Wake{Wake::PipelineFault{std::move(*reason)}});
      // One fault is enough, because the step reads only the first wake.
      co_return;
    }
  }
}

// A state is recognised by its key: {"Recording": {...}} counts as recording, while the plain
// string "Idle" or an object with another key does not.
bool payload_is_recording(const std::string& payload) {
  auto value = json::parse(payload);
  if (!value) return true;  // not a state: no reason to stop waiting
  if (const auto* object = value->as_object()) return object->contains("Recording");
  return false;
}

}  // namespace

CurrentlyRecordingStep::CurrentlyRecordingStep(host::Events& events, runtime::Runtime& runtime,
                                               std::shared_ptr<core::RecordingService> recording,
                                               std::shared_ptr<CurrentlyRecordingManager> outcomes,
                                               std::shared_ptr<diarization::RecordingHookFactory> hooks,
                                               std::shared_ptr<StartRecordingStep> restart)
    : events_(events),
      runtime_(runtime),
      recording_(std::move(recording)),
      outcomes_(std::move(outcomes)),
      hooks_(std::move(hooks)),
      restart_(std::move(restart)) {}

RecordingStepKey CurrentlyRecordingStep::key() const { return RecordingStepKey::Recording; }

runtime::Awaitable<FlowResult> CurrentlyRecordingStep::recover(RecordingState& state) {
  log::info(kStepsTarget, "[Recording] resuming with a new segment after {} earlier file(s)",
            state.recording_file_paths.size());
  // The interrupted run's capture ended with it, so the start step runs again on the restored
  // state and appends a new segment; execute() then waits on that capture as usual.
  co_return co_await restart_->execute(state);
}

// The first wake decides how the wait ends. An abort returns at once with the aborted mark; a stop
// or a fault stops the capture here; a capture that has already left recording needs no stop.
// Apart from the early errors, success depends on finding a stopped recording at the end.
runtime::Awaitable<FlowResult> CurrentlyRecordingStep::execute(RecordingState&) {
  std::unique_ptr<diarization::RecordingHook> hook;
  // Without a factory, or when it gives no hook, the recording goes on without one.
  if (hooks_) hook = hooks_->start();

  auto [wake, woken] = runtime::unbounded_channel<Wake>();
  auto listening = events_.listen(kRecordingStateChangedEvent, [wake](const host::Event& event) mutable {
    if (!payload_is_recording(event.payload)) (void)wake.send(Wake{Wake::LeftRecording{}});
  });
  // Subscribed before the state is read below, so a fault raised in between is already waiting in
  // the receiver.
  auto events = co_await recording_->subscribe_pipeline_events();
  auto pipeline = runtime_.spawn(watch_pipeline(std::move(events), wake));
  auto outcome = runtime_.spawn(forward_outcome(outcomes_, wake));
  // A state change published before the listener was in place.
  const auto now = co_await recording_->get_state();
  if (!std::holds_alternative<records::CaptureState::Recording>(now.value)) {
    (void)wake.send(Wake{Wake::LeftRecording{}});
  }

  // Later wakes stay unread. If a stop and a state change arrive together, the one sent first
  // settles the branch, and both lead to the same final check.
  auto first = co_await woken.recv();

  // All the waiters are taken down before the branches below, so none of the early returns leaves
  // a listener or a task behind.
  if (listening) events_.unlisten(*listening);
  pipeline.abort();
  // An outcome not delivered is withdrawn: later signals find none pending.
  (void)outcomes_->take_pending_outcome();
  // Withdrawing the outcome drops its sender unsent, so a forwarder that still gets to run reports
  // a closed channel into a queue nobody reads any more.
  outcome.abort();
  if (hook) {
    auto stop = [held = std::move(hook)]() mutable { held->stop(); };
    // Stopped on the blocking pool, to keep an executor thread free, and awaited, so the hook has
    // ended before the capture is stopped below.
    co_await runtime_.spawn_blocking(std::move(stop));
  }

  if (!first) co_return flow_fail("recording wait ended unexpectedly");
  std::optional<std::string> stop_source;
  bool stop_here = false;
  if (auto* got = std::get_if<Wake::Outcome>(&first->value)) {
    if (!got->outcome) co_return flow_fail(got->outcome.error().message());
    if (auto* abort = std::get_if<RecordingOutcome::Abort>(&got->outcome->value)) {
      // The capture is left running here; abort_cleanup() cancels it once the flow has ended and
      // the task calls abort_step().
      co_return flow_fail(abort->reason, true);
    }
    stop_source = std::get<RecordingOutcome::Stop>(got->outcome->value).source;
    stop_here = true;
  } else if (auto* fault = std::get_if<Wake::PipelineFault>(&first->value)) {
    log::warn(kStepsTarget, "[Recording] audio pipeline failed, stopping and keeping the recording: {}", fault->reason);
    // Handled like a stop without a source, so what was captured up to the fault still reaches the
    // save step.
    stop_here = true;
  }

  if (stop_here) {
    auto stopped = co_await recording_->stop_recording(true, stop_source);
    // Not recording is no failure here: the capture may have ended between the wake and this call,
    // and the state check below decides.
    if (!stopped && !(stopped.error() == core::RecordingError::not_recording())) {
      co_return flow_fail("failed to stop recording: " + stopped.error().display_text());
    }
  }
  // Stopped here or elsewhere: the state once any stop has ended.
  const auto final_state = co_await recording_->get_state();
  // A capture that ended in another way than a stop, such as a cancel from elsewhere, fails here,
  // so the save step is not reached without a recording.
  if (!std::holds_alternative<records::CaptureState::Stopped>(final_state.value)) {
    co_return flow_fail("recording ended without a stopped recording (state " + state_name(final_state) + ")");
  }
  co_return FlowResult{};
}

runtime::Awaitable<void> CurrentlyRecordingStep::abort_cleanup(const RecordingState& state) {
  // Cancelled before any file is removed, and reset last, once the capture and the earlier
  // segments are dealt with.
  co_await recording_->cancel_recording(records::StopReason::RecordingOptedOutOf);
  // The earlier segments of a resumed recording go with it.
  auto remove = [files = state.recording_file_paths]() {
    for (const auto& path : files) {
      // Errors are dropped file by file, so one that is already gone does not keep the rest from
      // being removed.
      std::error_code ec;
      std::filesystem::remove(path, ec);
    }
  };
  co_await runtime_.spawn_blocking(std::move(remove));
  if (auto reset = co_await recording_->reset_state(); !reset) {
    log::warn(kStepsTarget, "[Recording] reset after the abort failed: {}", reset.error().display_text());
  }
}

// ---------------------------------------------------------------------------
// SaveRecording

SaveRecordingStep::SaveRecordingStep(std::shared_ptr<RecordingManager> manager) : manager_(std::move(manager)) {}

RecordingStepKey SaveRecordingStep::key() const { return RecordingStepKey::SaveRecording; }

// There are two ways to the upload queue. When the manager holds a stopped recording it saves that
// one; otherwise the upload is put together from the paths in the state.
runtime::Awaitable<FlowResult> SaveRecordingStep::execute(RecordingState& state) {
  const auto current = co_await manager_->get_state();
  if (!std::holds_alternative<records::CaptureState::Stopped>(current.value)) {
    // A resumed flow: the manager of this run never held the recording.
    auto queued = co_await queue_flow_files(*manager_, state);
    if (!queued) co_return flow_fail("failed to save recording: " + queued.error().message());
    co_return FlowResult{};
  }
  if (state.recording_file_paths.empty()) co_return flow_fail("failed to save recording: no recording files");
  // The last path is the segment the manager holds: with "a.wav" from before a crash and "b.wav"
  // from the resume, the name is "b".
  auto name = state.recording_file_paths.back().stem().string();
  // Queued with the flow's first start: a resumed recording began before
  // the segment the manager holds.
  auto saved = co_await manager_->save_recording(std::move(name), state.recording_start_time);
  if (!saved) co_return flow_fail("failed to save recording: " + saved.error().display_text());
  co_return FlowResult{};
}

// Builds an upload from the recorded paths alone, without needing a capture in this run, which is
// why the refused recoveries use it too. It only reads the state, and it fails when no file with
// content is left.
runtime::Awaitable<Result<void>> queue_flow_files(RecordingManager& manager, const RecordingState& state) {
  auto existing = [files = state.recording_file_paths]() {
    std::vector<std::filesystem::path> kept;
    for (const auto& path : files) {
      std::error_code ec;
      // file_size() returns the largest value on an error, which would pass the > 0 test, so `ec`
      // has to be checked last.
      if (std::filesystem::is_regular_file(path, ec) && std::filesystem::file_size(path, ec) > 0 && !ec) {
        kept.push_back(path);
      }
    }
    return kept;
  };
  auto files = co_await runtime::spawn_blocking(std::move(existing));
  if (files.empty()) co_return fail("no recording files");
  records::StartRecordingParams params;
  params.audio_sources = records::AudioSources::Both;
  params.microphone = state.microphone_input_device;
  // Taken from the filtered list: if "a.wav" has content and "b.wav" is empty, both the path and
  // the name come from "a.wav".
  params.output_path = files.back();
  if (state.associated_event) params.user_event_group_id = state.associated_event->id;
  params.detected_platform = state.detected_platform;
  // A flow that has no start time hands over 0.
  const auto started_at = state.recording_start_time.value_or(0);
  // Read before `files` is moved into the call below.
  auto name = files.back().stem().string();
  records::RecordingMetadata metadata;
  auto session_id = online_session(state);
  std::optional<std::string> offline_id;
  auto handed = co_await manager.prepare_and_add_recording_to_upload_queue(
      std::move(files), std::move(name), started_at, std::move(metadata), std::move(session_id), std::move(offline_id),
      std::move(params));
  co_return handed.added;
}

// ---------------------------------------------------------------------------
// The orchestrator

void emit_orchestrator_state_changed(host::Events& events) {
  // The payload is null: listeners learn only that something changed and read running() or
  // current_state() for the rest. A failed emit is logged and does not disturb the flow.
  if (auto emitted = events.emit(kOrchestratorStateChangedEvent, json::Value()); !emitted) {
    log::warn(kOrchestratorLogTarget, "failed to emit {}: {}", kOrchestratorStateChangedEvent,
              emitted.error().message());
  }
}

RecordingOrchestrator::RecordingOrchestrator(host::Events& events, runtime::Runtime& runtime,
                                             std::shared_ptr<host::Stores> stores, std::shared_ptr<BackupStore> backup,
                                             std::vector<std::shared_ptr<RecordingStep>> steps,
                                             std::shared_ptr<RecordingManager> manager)
    : events_(events),
      runtime_(runtime),
      stores_(std::move(stores)),
      backup_(std::move(backup)),
      steps_(std::move(steps)),
      manager_(std::move(manager)) {
  // Loaded at construction, before a flow of this run can overwrite the stored backup. recover()
  // later takes it away, while previous_state_ keeps a copy of its recording state.
  if (backup_) previous_ = backup_->load();
  if (previous_) {
    if (const auto* taken = std::get_if<records::RecordingStateBackup>(&previous_->value)) {
      previous_state_ = taken->recording_state;
    }
  }
}

std::optional<records::CurrentRecording> RecordingOrchestrator::current_state() const {
  // The caller gets a copy, so the flow can move to its next step while the caller still uses it.
  std::lock_guard lock(current_->mutex);
  return current_->current;
}

// Finds the step by key rather than by a stored position, so a backup still fits when the list is
// ordered differently; a key that is not in the list gives none.
std::optional<std::size_t> RecordingOrchestrator::index_of(RecordingStepKey key) const {
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    if (steps_[i]->key() == key) return i;
  }
  return std::nullopt;
}

runtime::Awaitable<Result<void>> RecordingOrchestrator::save_backup(RecordingStepKey step,
                                                                    const RecordingState& state,
                                                                    std::uint64_t attempts) {
  const auto now = std::chrono::time_point_cast<std::chrono::seconds>(runtime::clock().utc_now());
  records::RecordingStateBackup backup{.current_step = step,
                                       .saved_at = now.time_since_epoch().count(),
                                       .recovery_attempts_count = attempts,
                                       .recording_state = state};
  // The store and the record are captured by value, so the job on the blocking pool does not
  // depend on the caller's state, which the next step changes.
  auto save = [store = backup_, backup = std::move(backup)]() { return store->save(backup); };
  co_return co_await runtime_.spawn_blocking(std::move(save));
}

runtime::Awaitable<FlowResult> RecordingOrchestrator::run(RecordingState initial) {
  // A fresh flow starts at the first step with 0 attempts, so the backups it saves can be
  // recovered once.
  co_return co_await run_steps(std::move(initial), 0, false, 0);
}

runtime::Awaitable<FlowResult> RecordingOrchestrator::run_recovered(Resume resume) {
  const auto first = index_of(resume.step);
  if (!first) co_return flow_fail("no step " + std::string(records::display_text(resume.step)));
  // Copied because the state is moved into the flow, while the fallback below still needs its file
  // paths.
  auto state = resume.state;
  // The 1 goes into each backup this flow saves, so if the program is cut off again the next
  // recovery finds an attempt already used and refuses.
  auto done = co_await run_steps(std::move(resume.state), *first, true, 1);
  if (!done && done.error().message == kFlowAlreadyRunning) {
    // A flow of this run came first: the interrupted recording is queued as
    // it stands rather than lost.
    auto queued = co_await queue_flow_files(*manager_, state);
    if (!queued) log::warn(kRecoveryTarget, "the recovered flow's files were not queued: {}", queued.error().message());
  }
  co_return done;
}

runtime::Awaitable<FlowResult> RecordingOrchestrator::run_steps(RecordingState state, std::size_t first,
                                                                bool resume_first, std::uint64_t attempts) {
  bool expected = false;
  // Only one caller turns false into true. The loser returns before it touches aborted_ or builds
  // the guard, so it cannot clean up after the flow that is running.
  if (!running_->compare_exchange_strong(expected, true)) co_return flow_fail(std::string(kFlowAlreadyRunning));
  {
    std::lock_guard lock(aborted_mutex_);
    // Cleared so that a later abort_step() cannot act on a step of an earlier flow.
    aborted_.reset();
  }
  // The clean-up writes the backup file: after a flow's end it runs on the
  // blocking pool (a cancelled flow's task runs it where it unwinds).
  auto guard = std::make_unique<ClearRecordingStateBackupGuard>(running_, backup_, current_,
                                                                [this] { emit_orchestrator_state_changed(events_); });
  auto result = co_await run_body(std::move(state), first, resume_first, attempts);
  // The guard goes before the result is returned, so its clean-up is over by the time a caller
  // goes on, for example to abort_step().
  auto finish = [ended = std::move(guard)]() mutable { ended.reset(); };
  co_await runtime_.spawn_blocking(std::move(finish));
  co_return result;
}

runtime::Awaitable<FlowResult> RecordingOrchestrator::run_body(RecordingState state, std::size_t first,
                                                               bool resume_first, std::uint64_t attempts) {
  for (std::size_t i = first; i < steps_.size(); ++i) {
    auto& step = *steps_[i];
    const auto key = step.key();
    // Only the first step of a recovered flow is resumed; the ones after it run as in a fresh
    // flow.
    const bool resuming = resume_first && i == first;
    // A step being resumed is not asked whether to skip: it was under way when the backup was
    // saved.
    if (!resuming && co_await step.should_skip(state)) {
      log::info(kOrchestratorLogTarget, "Skipping step {}", records::display_text(key));
      continue;
    }
    if (resuming) {
      log::info(kOrchestratorLogTarget, "Recovering step {} with {}", records::display_text(key),
                json::debug_text(state));
      // Comes before the backup is saved, so that a new segment started by recover() is already
      // listed in it.
      if (auto ready = co_await step.recover(state); !ready) co_return ready;
    }
    // Saved before the step runs, so it holds what the earlier steps produced. The file that the
    // start step appends, for example, is first stored with the step that follows.
    if (auto saved = co_await save_backup(key, state, attempts); !saved) {
      // Once a capture runs, a backup that cannot be written (a full disk)
      // must not end the flow: the recording would be neither stopped nor
      // saved. The flow goes on without it.
      if (key != RecordingStepKey::Recording && key != RecordingStepKey::SaveRecording) {
        co_return flow_fail("failed to save recording state backup: " + saved.error().message());
      }
      log::warn(kOrchestratorLogTarget, "failed to save recording state backup before step {}, going on without it: {}",
                records::display_text(key), saved.error().message());
    }
    {
      std::lock_guard lock(current_->mutex);
      current_->current = records::CurrentRecording{.current_step = key, .recording_state = state};
    }
    // Sent after the current step is stored, so a listener that reads current_state() at once sees
    // the new step.
    emit_orchestrator_state_changed(events_);
    log::info(kOrchestratorLogTarget, "Running step {}", records::display_text(key));
    auto done = co_await step.execute(state);
    if (!done) {
      if (done.error().aborted) {
        std::lock_guard lock(aborted_mutex_);
        // Keeps the state as the step left it, since the clean-up needs its file paths after this
        // coroutine has ended.
        aborted_.emplace(i, state);
      }
      co_return done;
    }
  }
  co_return FlowResult{};
}

runtime::Awaitable<void> RecordingOrchestrator::abort_step() {
  std::optional<std::pair<std::size_t, RecordingState>> aborted;
  {
    std::lock_guard lock(aborted_mutex_);
    // Taken out under the lock, so the clean-up of one abort runs at most once even if this is
    // called twice. The lock is released before the clean-up is awaited.
    aborted = std::exchange(aborted_, std::nullopt);
  }
  if (!aborted) co_return;
  log::info(kOrchestratorLogTarget, "Cleaning up after the aborted step {}",
            records::display_text(steps_[aborted->first]->key()));
  co_await steps_[aborted->first]->abort_cleanup(aborted->second);
}

// Returns an empty value when there was no backup, a Resume when the flow may go on, and an error
// when the backup is refused. The tests form one chain in which the first match sets the refusal,
// so their order decides both the message and whether the files are queued. A backup that passes
// them all must still be marked before it is resumed.
runtime::Awaitable<Result<std::optional<RecordingOrchestrator::Resume>>> RecordingOrchestrator::recover(
    PreviousRun previous, FlowGate gate) {
  // Only the previous run's backup, taken when the orchestrator was built.
  LoadedBackup loaded{LoadedBackup::None{}, json::Value()};
  {
    std::lock_guard lock(previous_mutex_);
    // Moved out for good, so a second call finds no backup and returns empty.
    if (previous_) loaded = std::move(*std::exchange(previous_, std::nullopt));
  }
  if (std::holds_alternative<LoadedBackup::None>(loaded.value)) co_return std::optional<Resume>{};

  std::optional<std::string> refusal;
  std::optional<Resume> resume;
  if (const auto* unreadable = std::get_if<LoadedBackup::Unreadable>(&loaded.value)) {
    log::warn(kRecoveryTarget, "recording state backup does not read: {}", unreadable->error);
    // Without a readable state there are no paths to queue, so only the clear at the end remains.
    refusal = "Backup exists but could not be deserialized";
  } else {
    auto backup = std::get<records::RecordingStateBackup>(std::move(loaded.value));
    // Only the program's own recordings are resumed, queued or deleted: a
    // path elsewhere in the backup is refused for that path.
    if (stores_) {
      // The paths and the folder are copied into the job, because the files are examined on the
      // blocking pool.
      auto accept = [files = backup.recording_state.recording_file_paths, folder = stores_->folder()] {
        std::vector<std::filesystem::path> inside;
        for (const auto& path : files) {
          if (media::is_recording_file_in(path, {folder})) {
            inside.push_back(path);
          } else {
            log::warn(kRecoveryTarget, "refusing the backup's file {}: not a recording in the recordings folder",
                      path.string());
          }
        }
        return inside;
      };
      // Replaced before the branches below, so each of them resumes or queues accepted paths only.
      // `loaded.stored` keeps the full value, which the later comparisons with the store need.
      backup.recording_state.recording_file_paths = co_await runtime_.spawn_blocking(std::move(accept));
    }
    const auto step_name = std::string(records::display_text(backup.current_step));
    const auto index = index_of(backup.current_step);
    if (previous == PreviousRun::EndedCleanly) {
      // Tested first, so a clean end settles the matter whatever the gate or the attempts say.
      refusal = "the previous run ended cleanly; its recording is not resumed";
    } else if (gate == FlowGate::Off) {
      // No flow of this run resumes it: what it recorded is a finished
      // recording, queued before the backup goes (which claimed its files
      // from the start's look for recordings nobody claims until now).
      auto queued = co_await queue_flow_files(*manager_, backup.recording_state);
      if (queued) {
        log::info(kRecoveryTarget, "queued the recording files of the flow not resumed");
      } else {
        log::warn(kRecoveryTarget, "the files of the flow not resumed were not queued: {}", queued.error().message());
      }
      refusal = "the recording flow is off; its recording is not resumed";
    } else if (backup.recovery_attempts_count > 0) {
      // One attempt is the limit: a first recovery finds 0 and raises it to 1, and after another
      // interruption the next start finds 1 and ends up here.
      auto queued = co_await queue_flow_files(*manager_, backup.recording_state);
      if (queued) {
        log::info(kRecoveryTarget, "queued the recording files of the refused recovery");
      } else {
        log::warn(kRecoveryTarget, "the refused recovery's files were not queued: {}", queued.error().message());
      }
      refusal = "maximum of 1 recovery attempt reached for step " + step_name;
    } else if (!index || !steps_[*index]->resumable()) {
      // Either the list has no step with the stored key, or that step says it cannot be resumed.
      refusal = "recovery is not possible from step " + step_name;
    } else if (running()) {
      // A flow of this run started first: its files are a finished recording.
      auto queued = co_await queue_flow_files(*manager_, backup.recording_state);
      if (!queued) {
        log::warn(kRecoveryTarget, "the files of the flow not resumed were not queued: {}", queued.error().message());
      }
      refusal = std::string(kFlowAlreadyRunning);
    } else {
      // A flow that records restarts the microphone only when it was cut off
      // moments ago; otherwise what it recorded is a finished recording.
      std::optional<std::string> stale;
      // Resuming at the save step starts no capture, so its age does not matter and an old
      // recording is still saved.
      if (backup.current_step != RecordingStepKey::SaveRecording) {
        // The time is taken when the job is made, so waiting for a free pool thread does not add
        // to the age.
        auto check = [backup, now = runtime::clock().utc_now()] { return stale_flow(backup, now); };
        stale = co_await runtime_.spawn_blocking(std::move(check));
      }
      if (stale) {
        auto queued = co_await queue_flow_files(*manager_, backup.recording_state);
        if (queued) {
          log::info(kRecoveryTarget, "queued the recording files of the flow not resumed");
        } else {
          log::warn(kRecoveryTarget, "the files of the flow not resumed were not queued: {}",
                    queued.error().message());
        }
        refusal = "recording not resumed from step " + step_name + ": " + *stale;
      }
    }
    if (!refusal) {
      // The attempt is counted before anything is resumed, so a crash during the resume itself
      // already uses it up.
      auto mark = [store = backup_, stored = loaded.stored]() { return store->mark_recovery_attempted(stored); };
      auto marked = co_await runtime_.spawn_blocking(std::move(mark));
      if (!marked) {
        // Not resumed (a flow of this run replaced the backup meanwhile): its
        // files are queued as they stand.
        auto queued = co_await queue_flow_files(*manager_, backup.recording_state);
        if (!queued) log::warn(kRecoveryTarget, "the interrupted flow's files were not queued: {}", queued.error().message());
        // The failed mark becomes the refusal. The clear below then compares as well, so a backup
        // that replaced this one stays.
        refusal = marked.error().message();
      } else {
        // Only this path yields a Resume, after the attempt has been stored.
        resume = Resume{backup.current_step, std::move(backup.recording_state)};
      }
    }
  }
  if (refusal) {
    // A refused backup has had its one chance: it goes.
    auto clear = [store = backup_, stored = std::move(loaded.stored)]() {
      // The guard lives only as long as this job, so its clearing happens on the blocking pool.
      // Through ClearIfStored it removes just the value that was judged here.
      ClearRecordingStateBackupRecoveryGuard cleared(std::make_shared<ClearIfStored>(store, stored));
    };
    co_await runtime_.spawn_blocking(std::move(clear));
    // Refusals are returned as errors even where the files were queued, so the caller logs the
    // reason and starts no flow.
    co_return fail(std::move(*refusal));
  }
  co_return resume;
}

// Holds the orchestrator by shared pointer, so it outlives the flow even if other owners let go of
// it.
runtime::Awaitable<void> orchestrate_recording_task(std::shared_ptr<RecordingOrchestrator> orchestrator,
                                                    RecordingState initial) {
  auto done = co_await orchestrator->run(std::move(initial));
  if (done) co_return;
  log::error(kOrchestratorLogTarget, "Recording orchestration failed: {}", done.error().message);
  // Called after run() has returned, when the aborted step and its state are in place and the
  // flow's own clean-up is over.
  if (done.error().aborted) co_await orchestrator->abort_step();
}

runtime::Awaitable<void> recording_recovery_task(std::shared_ptr<core::FeatureGates> gates,
                                                 std::shared_ptr<RecordingOrchestrator> orchestrator,
                                                 PreviousRun previous) {
  // Stays off when there are no gates, so such a run queues an interrupted recording rather than
  // resuming it.
  auto gate = FlowGate::Off;
  if (gates) {
    std::string name(kRecordingFlowGate);
    // Awaited before the gate is read, so that the check comes after the user has been resolved.
    co_await gates->resolve_user(std::move(name));
    if (gates->check_gate(kRecordingFlowGate)) gate = FlowGate::On;
  }
  auto resume = co_await orchestrator->recover(previous, gate);
  if (!resume) {
    log::warn(kRecoveryTarget, "Recording recovery failed: {}", resume.error().message());
    co_return;
  }
  // The recovery itself succeeded but found no backup, so there is nothing to start.
  if (!*resume) co_return;
  log::info(kRecoveryTarget, "Recording recovery completed successfully, starting recording from backup state");
  // Another flow may have started since recover() looked; run_recovered() then queues the files
  // and returns the failure logged below.
  auto done = co_await orchestrator->run_recovered(std::move(**resume));
  if (done) co_return;
  log::error(kOrchestratorLogTarget, "Recording orchestration failed: {}", done.error().message);
  if (done.error().aborted) co_await orchestrator->abort_step();
}

}  // namespace tolvex::recording
