/*
 * Carries a capture through its life: a start moves the state to Recording, a stop to Stopping and
 * then Stopped, and a save or delete back to Idle, while Error and Cancelled are end states from
 * which a new start may begin. The methods that change the state hold state_mutex_ while they
 * change and publish it, so listeners get the events in the order the changes happened. The owner,
 * the pending title and the maximum-length record have mutexes of their own, and a serial number
 * ties late background work to the recording it was begun for. The watch and keep-awake slots may
 * be locked while state_mutex_ is held, never the other way round. Finished files reach the upload
 * queue through one shared hand-over, used by a save, by a cancel that finds an earlier recording,
 * and by a start that finds one nobody saved.
 */
#include "recording/recording_manager.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <chrono>
#include <system_error>
#include <utility>

#include "core/analytics.h"
#include "core/app_settings.h"
#include "core/error_reporter.h"
#include "core/system_tray.h"
#include "host/app_host.h"
#include "json/record.h"
#include "log/log.h"
#include "platform/file_io.h"
#include "records/date_time.h"
#include "recording/prefs.h"
#include "recording/step_helpers.h"
#include "recording/stopped_properties.h"
#include "uploads/uploads.h"

namespace tolvex::recording {
namespace {

using records::CaptureState;
using std::chrono::milliseconds;

// The largest magnitude of Unix milliseconds whose instant the nanosecond
// time type can hold.
constexpr std::int64_t kMaxRepresentableMs = std::numeric_limits<std::int64_t>::max() / 1'000'000;

std::int64_t unix_ms(runtime::SystemTime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

std::int64_t now_unix_ms() { return unix_ms(runtime::clock().utc_now()); }

records::UtcTime utc_time(runtime::SystemTime t) {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::sys_time<std::chrono::nanoseconds>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch())));
}

// The instant of `ms`, or `now` when it lies outside the representable range.
records::UtcTime instant_or_now(std::int64_t ms, runtime::SystemTime now) {
  // The bound is 9,223,372,036,854 ms on either side of 1970. Within it the multiplication by
  // 1,000,000 below fits in 64 bits; beyond it the conversion would overflow, so `now` is used
  // instead.
  if (ms > kMaxRepresentableMs || ms < -kMaxRepresentableMs) return utc_time(now);
  return records::UtcTime(std::chrono::duration_cast<std::chrono::nanoseconds>(milliseconds(ms)));
}

bool is_recording_state(const CaptureState& state) { return std::holds_alternative<CaptureState::Recording>(state.value); }

// Compares the whole list of paths in order, so delete_recording can tell whether the state still
// holds the recording it started with.
bool is_stopped_with(const CaptureState& state, const std::vector<std::filesystem::path>& paths) {
  const auto* stopped = std::get_if<CaptureState::Stopped>(&state.value);
  return stopped != nullptr && stopped->recording_filepaths == paths;
}

// The search is case-sensitive, which is why "permission" is listed in two spellings. A match
// makes a failed start end as Cancelled instead of Error.
bool has_permission_word(std::string_view text) {
  static constexpr std::array<std::string_view, 4> kWords = {"permission", "Permission", "TCC", "declined"};
  for (auto word : kWords) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

std::string debug_option(const std::optional<std::string>& value) { return json::debug_text(value); }

}  // namespace

// The plan number is the index into the table: plan 1 gives 90 minutes, plan 6 gives 480. From 7
// upwards there is no entry, and check_max_duration then has no limit by which to hold its watcher
// back.
std::optional<std::uint32_t> max_recording_minutes(std::uint8_t plan) {
  static constexpr std::array<std::uint32_t, 7> kLimits = {60, 90, 240, 240, 240, 240, 480};
  if (plan >= kLimits.size()) return std::nullopt;
  return kLimits[plan];
}

// Rounds down to a whole second before the time becomes part of the name. A start time outside the
// representable range gives a name made from `now`.
std::string build_recording_name(std::int64_t started_at_unix_ms, runtime::SystemTime now) {
  const auto instant = std::chrono::floor<std::chrono::seconds>(instant_or_now(started_at_unix_ms, now));
  return "recording_" + file_name_time(instant);
}

// Uses the same fallback as build_recording_name, so an out-of-range start gives `now` in the
// queue metadata too.
std::string format_start_time(std::int64_t started_at_unix_ms, runtime::SystemTime now) {
  return records::format_queue_time(instant_or_now(started_at_unix_ms, now));
}

// Members are initialised in the order in which the class declares them, not the order written
// here. prefs_ therefore has to be declared before optional_, which moves `optional` away after
// prefs_ has read its errors, and before state_, owner_ and previous_unsaved_, which are loaded
// through it.
RecordingManager::RecordingManager(host::AppHost& app, std::shared_ptr<host::Stores> stores,
                                   std::shared_ptr<capture::PlatformRecorder> recorder,
                                   std::shared_ptr<audio::AudioAnalyzer> analyzer,
                                   std::shared_ptr<detection::MicDetachTracker> tracker, OptionalNeighbours optional)
    : app_(app),
      prefs_{std::move(stores), optional.errors},
      recorder_(std::move(recorder)),
      analyzer_(std::move(analyzer)),
      tracker_(std::move(tracker)),
      optional_(std::move(optional)),
      lifecycle_(app, optional_.platform_hint),
      state_(load_sleep_stopped_state(prefs_)),
      // A Stopped recording restored from the last run stays the user's who
      // made it, whoever signs in before it is handed over.
      owner_(load_sleep_stopped_owner(prefs_)),
      previous_unsaved_(load_unsaved_recording(prefs_)) {}

// ---------------------------------------------------------------------------
// Publishing

void RecordingManager::publish_state(const CaptureState& state) {
  // A state that cannot be turned into text sends no event, but the tray icon below is still
  // updated.
  if (auto text = json::to_text(state)) (void)app_.events().emit_text(kRecordingStateChangedEvent, std::move(*text));
  if (optional_.tray) optional_.tray->set_recording(is_recording_state(state));
}

// The caller holds state_mutex_. Publishing after the assignment means the event carries the state
// that is now current.
void RecordingManager::set_and_publish(CaptureState next) {
  state_ = std::move(next);
  publish_state(state_);
}

// The handle is dropped, so nobody waits for the body or sees how it ended. A body has to report
// its own failures.
void RecordingManager::spawn_detached(runtime::Awaitable<void> body) { (void)app_.runtime().spawn(std::move(body)); }

// ---------------------------------------------------------------------------
// Start

runtime::Awaitable<core::RecordingResult<CaptureState>> RecordingManager::start_recording(
    records::StartRecordingParams params, std::optional<std::string> session_id) {
  // Checked before anything is touched, so a start refused here leaves an earlier Stopped
  // recording as it was.
  if (params.output_path.empty()) {
    co_return std::unexpected(core::RecordingError::invalid_parameters("output_path must be provided"));
  }

  // A finished recording that was never saved or deleted goes to the upload
  // queue first. The state lock is held across the check, the hand-over and
  // the reset, so a concurrent save cannot queue the same files again.
  {
    auto guard = co_await state_mutex_.lock();
    if (auto* stopped = std::get_if<CaptureState::Stopped>(&state_.value)) {
      // A copy, because the salvage resets state_ and that destroys the object `stopped` points
      // to.
      auto orphan = *stopped;
      co_await salvage_orphan_locked(std::move(orphan));
    }
  }

  // The state lock was released with the block above, since list_audio_inputs takes it itself. A
  // device is looked up only when the sources include more than system audio and the caller named
  // no microphone; if the list fails or is empty, the start goes on without one.
  if (params.audio_sources != records::AudioSources::System && !params.microphone) {
    auto devices = co_await list_audio_inputs();
    if (devices && !devices->empty()) {
      // The first device is the fallback. With devices A, B and C of which B is selected, B is
      // chosen; with none selected, A is.
      const records::AudioDevice* chosen = &devices->front();
      for (const auto& device : *devices) {
        if (device.is_selected) {
          chosen = &device;
          break;
        }
      }
      // Copied out of the list, so the choice outlives `devices` and ends up in the stored
      // recording parameters.
      params.microphone = *chosen;
      // A store write: on the serial queue, in order with the other store
      // writes and off the runtime workers.
      auto promote = [this, id = chosen->id] { promote_audio_input(prefs_, id); };
      co_await app_.runtime().spawn_serial(std::move(promote));
    }
  }

  // A bare file name has an empty parent path, and then there is no folder to create.
  const auto folder = params.output_path.parent_path();
  if (!folder.empty()) {
    // Meeting audio is private to the user: the folders made for it are 0700.
    auto create = [folder]() -> std::error_code { return platform::create_private_folders(folder); };
    // Creating folders touches the disk, so it runs on a blocking thread while the coroutine
    // waits.
    const std::error_code ec = co_await app_.runtime().spawn_blocking(std::move(create));
    if (ec) {
      // Both branches return invalid_parameters and differ only in the message. The state has not
      // changed yet, so the caller is the only one to hear of the failure and no Error state is
      // published.
      if (ec == std::errc::permission_denied) {
        co_return std::unexpected(core::RecordingError::invalid_parameters(
            fmt::format("permission denied creating output directory: {}", folder.string())));
      }
      co_return std::unexpected(core::RecordingError::invalid_parameters(
          fmt::format("failed to create output directory '{}': {}", folder.string(), ec.message())));
    }
  }

  // The lock was free while the device and folder were prepared, so another start may have won in
  // the meantime. Recording, Stopping and a recording that became Stopped in that gap are all
  // refused here. From this point the lock is held until the new recording is published.
  auto guard = co_await state_mutex_.lock();
  if (!std::holds_alternative<CaptureState::Idle>(state_.value) &&
      !std::holds_alternative<CaptureState::Error>(state_.value) &&
      !std::holds_alternative<CaptureState::Cancelled>(state_.value)) {
    co_return std::unexpected(core::RecordingError::already_recording());
  }

  // Subscribed before the capture starts, so that no failure of its file is missed.
  auto file_events = co_await recorder_->subscribe_pipeline_events();
  // Copied, since the parameters are needed again for the Recording state and for the reminder
  // loop.
  auto capture_params = params;
  auto started = co_await recorder_->start_capture(std::move(capture_params));
  if (!started) {
    const auto text = started.error().display_text();
    const auto line = fmt::format("Failed to start platform recording: {}", text);
    log::error(kManagerLogTarget, "{}", line);
    core::report_error(optional_.errors, line);
    // A refused permission is told apart from other failures by the error text alone. Both
    // outcomes leave a state from which the next start is allowed.
    if (has_permission_word(text)) {
      if (const auto& permissions = optional_.permissions) {
        // Loaded, changed in one field and saved back, so the other stored permissions keep their
        // values.
        auto stored = permissions->load_permissions_state();
        stored.system = false;
        (void)permissions->save_permissions_state(stored);
      }
      set_and_publish(CaptureState{CaptureState::Cancelled{text}});
    } else {
      set_and_publish(CaptureState{CaptureState::Error{text}});
    }
    co_return std::unexpected(started.error());
  }

  // Done only once the capture has started, so a failed start leaves the analyzer as it was.
  analyzer_->set_enabled(true);
  analyzer_->reset();
  if (optional_.frames) co_await optional_.frames->clear_fallback_session();
  // The hand-over puts a pending title into the queue metadata, so one left from the last
  // recording would name this one. The salvage at the top of the start has already run by now and
  // could still use it.
  set_pending_title(std::nullopt);

  // Signals any keep-awake task that is still running. The emplace below would otherwise replace
  // its sender without ever sending the signal.
  co_await release_sleep_prevention();
  {
    // The keep-awake task gets the receiving end and the slot keeps the sender, which
    // release_sleep_prevention uses to end the task.
    auto [release, receiver] = runtime::oneshot<Signal>();
    if (optional_.keep_awake) spawn_detached(optional_.keep_awake->run(std::move(receiver)));
    auto slot = co_await keep_awake_mutex_.lock();
    keep_awake_release_.emplace(std::move(release));
  }

  auto live_session = session_id;
  auto live = co_await recorder_->start_live_transcription(std::move(live_session), app_);
  // Live transcription is an extra: when it fails to start, the recording goes on and only a
  // warning is logged.
  if (!live) {
    log::warn(kManagerLogTarget, "[RecordingManager] Live transcription start failed: {}", live.error().display_text());
  }
  if (optional_.lifecycle) optional_.lifecycle->start(lifecycle_);

  // A new recording: its own serial, its owner and a fresh maximum-length
  // record, set before Recording is published so that no check sees the last one's.
  ++last_recording_;
  {
    // The owner is fixed at the start, so a different user signing in during the recording does
    // not become its owner.
    std::lock_guard lock(owner_mutex_);
    owner_ = signed_in_user_id();
  }
  {
    std::lock_guard lock(max_duration_mutex_);
    max_duration_ = MaxDurationRecord{.recording = last_recording_, .started_monotonic = runtime::clock().monotonic_now()};
  }

  CaptureState::Recording recording;
  // Wall-clock time, used for names, metadata and the elapsed seconds in analytics. The maximum
  // length is measured separately on the monotonic clock.
  recording.started_at_unix_ms = now_unix_ms();
  recording.session_id = std::move(session_id);
  // start_capture returns the path of the file being written, and it is moved into the state here.
  recording.recording_filepath = std::move(*started);
  // These parameters include the microphone picked above; list_audio_inputs reads it back from
  // here while the recording runs.
  recording.params = params;
  const auto started_at = recording.started_at_unix_ms;
  // Kept on disk until it is saved, deleted or reset: a file that an exit
  // cuts off keeps its session, start and owner for the next run.
  persist_unsaved_recording(prefs_, RunningRecording{.recording = recording, .owner = recording_owner()});
  set_and_publish(CaptureState{recording});
  // The state and the serial are both read before the unlock. After it a stop or another start
  // could change them, and the caller would get someone else's recording.
  CaptureState result = state_;
  const RecordingSerial serial = last_recording_;
  // Released before the reminders are set up, so a stop does not have to wait for that.
  guard.unlock();

  // Without its registration (a manager nobody shares) no watch can outlive it.
  if (auto self = app_.try_state<RecordingManager>(); self.get() == this) {
    // The watch takes a weak pointer, so waiting for events does not keep the manager alive. The
    // serial tells it which recording it belongs to.
    spawn_detached(stop_on_file_write_failure(self, serial, std::move(file_events)));
  }

  // This waits only for the set-up; the reminder task itself runs detached.
  co_await start_reminder_loop(started_at, std::move(params));
  co_return result;
}

// Listens for the whole recording and stops it when its file can no longer be written. It makes
// one attempt and ends. The stop carries the serial, so if this recording has already been stopped
// or replaced the attempt gets not_recording and changes nothing.
runtime::Awaitable<void> RecordingManager::stop_on_file_write_failure(
    std::weak_ptr<RecordingManager> weak, RecordingSerial recording,
    runtime::BroadcastReceiver<core::AudioPipelineEvent> events) {
  for (;;) {
    auto event = co_await events.recv();
    // Only a closed channel ends the watch. After any other receive error it keeps listening,
    // because a later event may still be the write failure.
    if (!event) {
      if (event.error().kind == runtime::BroadcastRecvError::Kind::Closed) co_return;
      continue;
    }
    auto self = weak.lock();
    // The maximum-length record holds the newest serial and has its own mutex, so this check does
    // not wait for the state lock. A watch left over from recording 4 ends here at the first event
    // it receives after recording 5 has begun.
    if (!self || self->max_duration().recording != recording) co_return;
    const auto* error = std::get_if<core::AudioPipelineEvent::Error>(&event->value);
    // Other pipeline errors do not end the recording; only those whose text begins with the
    // write-failure prefix do.
    if (error == nullptr || !error->error.starts_with(capture::kFileWriteFailedPrefix)) continue;
    // Writing stopped with the failure: what the file holds is kept as a
    // stopped recording, to be saved like any other.
    log::error(kManagerLogTarget, "[RecordingManager] stopping the recording, its file can no longer be written: {}",
               error->error);
    core::report_error(self->optional_.errors, error->error);
    (void)co_await self->stop_body(recording, std::nullopt, std::string(kFileWriteFailedStopSource), true,
                                   std::nullopt);
    co_return;
  }
}

// Called with state_mutex_ held. The result of the hand-over is not looked at, so a queue that
// refuses the files cannot block the new recording. The files themselves are not deleted here.
runtime::Awaitable<void> RecordingManager::salvage_orphan_locked(CaptureState::Stopped stopped) {
  (void)co_await hand_over_unsaved_locked(std::move(stopped),
                                          "Salvaging orphaned Stopped recording to the upload queue before reset");
  log::warn(kManagerLogTarget, "[RecordingManager] Resetting orphaned Stopped state to Idle before starting a new recording");
  co_await reset_locked();
}

// Needs state_mutex_ held by the caller and leaves state_ alone, so the caller decides what
// becomes of the state. Returns true only when the queue has accepted the recording.
runtime::Awaitable<bool> RecordingManager::hand_over_unsaved_locked(CaptureState::Stopped stopped,
                                                                    std::string_view what) {
  bool salvageable = false;
  // Guards the call to back() below, which is undefined on an empty list. No paths means there is
  // nothing to salvage.
  if (!stopped.recording_filepaths.empty()) {
    // Only the last path is examined, which is the newest segment because stop_body appends it
    // after the earlier ones.
    auto check = [path = stopped.recording_filepaths.back()]() {
      std::error_code ec;
      // symlink_status does not follow links, so a link in place of the file is refused just like
      // a missing file or a folder.
      const auto status = std::filesystem::symlink_status(path, ec);
      if (ec || !std::filesystem::is_regular_file(status)) return false;
      const auto size = std::filesystem::file_size(path, ec);
      // A file of zero bytes holds no audio and is not worth queueing.
      return !ec && size > 0;
    };
    salvageable = co_await app_.runtime().spawn_blocking(std::move(check));
  }

  if (!salvageable) co_return false;
  const auto paths_text = json::debug_text(stopped.recording_filepaths);
  log::warn(kManagerLogTarget, "[RecordingManager] {}: {}", what, paths_text);
  auto name = build_recording_name(stopped.started_at_unix_ms, runtime::clock().utc_now());
  // The values are passed as copies, so `stopped` and paths_text stay usable for the message
  // below.
  auto handed = co_await prepare_and_add_recording_to_upload_queue(
      stopped.recording_filepaths, std::move(name), stopped.started_at_unix_ms, stopped.metadata,
      stopped.session_id, stopped.offline_id, stopped.params);
  if (!handed.added) {
    const auto line = fmt::format("failed to enqueue recording: {} (files left on disk: {})",
                                  handed.added.error().message(), paths_text);
    log::error(kManagerLogTarget, "{}", line);
    // When the queue itself refused the item the hand-over has already reported it. Reporting here
    // covers the other failures without sending the same one twice.
    if (!handed.failure_reported) core::report_error(optional_.errors, line);
    co_return false;
  }
  co_return true;
}

// Prepares mic-detach tracking and the reminder task for a recording that has just begun. Settings
// that cannot be read count as reminders being on; only a setting that was read and is off skips
// everything below.
runtime::Awaitable<void> RecordingManager::start_reminder_loop(std::int64_t started_at_unix_ms,
                                                               records::StartRecordingParams params) {
  if (optional_.settings) {
    auto persisted = optional_.settings->get_persisted_settings();
    if (persisted && !persisted->recording_reminder_notifications) {
      log::info(kManagerLogTarget, "[RecordingManager] Recording reminders disabled; skipping reminder loop");
      co_return;
    }
  }

  // Ends the watch of an earlier recording and resets the tracker. It has to come before
  // on_recording_started, or the reset would wipe what the tracker has just been told.
  co_await reset_mic_detach();
  co_await tracker_->on_recording_started();

  auto [stop, receiver] = runtime::oneshot<Signal>();
  {
    auto slot = co_await watch_mutex_.lock();
    // The sender stays in the slot until reset_mic_detach takes it out and signals the reminder
    // task to end.
    mic_detach_watch_.emplace(std::move(stop));
  }

  auto self = app_.try_state<RecordingManager>();
  if (!self) {
    log::warn(kManagerLogTarget, "[RecordingManager] Unable to start reminder loop; manager state missing");
    co_return;
  }
  if (optional_.reminders) {
    spawn_detached(
        optional_.reminders->run(std::move(self), started_at_unix_ms, std::move(params), std::move(receiver)));
  }
}

// ---------------------------------------------------------------------------
// Stop and cancel

runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> RecordingManager::stop_recording(
    bool emit_stopping, std::optional<std::string> stop_source) {
  // The longer overload leaves the mic-detach watch alone; this one ends it first, even when there
  // turns out to be nothing to stop.
  co_await reset_mic_detach();
  co_return co_await stop_recording(std::nullopt, std::move(stop_source), emit_stopping, std::nullopt);
}

// Passes no serial, so it stops whichever recording is running.
runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> RecordingManager::stop_recording(
    std::optional<std::string> detached_platform, std::optional<std::string> stop_source, bool emit_stopping,
    std::optional<records::StopReason> stop_reason) {
  co_return co_await stop_body(std::nullopt, std::move(detached_platform), std::move(stop_source), emit_stopping,
                               stop_reason);
}

// The serial keeps a late limit check from stopping the wrong recording: a stop asked for
// recording 4 gets not_recording once recording 5 is running.
runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> RecordingManager::stop_at_max_duration(
    RecordingSerial recording) {
  co_return co_await stop_body(recording, std::nullopt, std::nullopt, true,
                               records::StopReason::MaxRecordingMinutesExceeded);
}

// The one path by which a running capture is ended. It holds state_mutex_ from the first check
// until the final state is published and stored, so two stops cannot both finalise the capture:
// the second waits, then gets not_recording. When `only` is given, the running recording must also
// have that serial.
runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> RecordingManager::stop_body(
    std::optional<RecordingSerial> only, std::optional<std::string> detached_platform,
    std::optional<std::string> stop_source, bool emit_stopping, std::optional<records::StopReason> stop_reason) {
  auto guard = co_await state_mutex_.lock();
  const auto* current = std::get_if<CaptureState::Recording>(&state_.value);
  if (current == nullptr || (only && *only != last_recording_)) {
    co_return std::unexpected(core::RecordingError::not_recording());
  }
  // A copy, because state_ is replaced by Stopping below and `current` would then point to a
  // destroyed object.
  const auto recording = *current;

  // Whole seconds with the rest cut off: 125,900 ms gives 125.
  const std::int64_t elapsed_seconds = (now_unix_ms() - recording.started_at_unix_ms) / 1000;
  const auto apps = co_await tracker_->meeting_apps();
  // Read before the capture is finalised. When no statistics are available, both frame counts are
  // sent as zero.
  const auto stats = co_await recorder_->pipeline_stats();
  const std::uint64_t mic_frames = stats ? stats->mic_active_frames : 0;
  const std::uint64_t sys_frames = stats ? stats->sys_active_frames : 0;
  auto props = build_recording_stopped_properties(recording.session_id, stop_reason, stop_source, elapsed_seconds,
                                                  recording.params.detected_platform, detached_platform, apps,
                                                  mic_frames, sys_frames);
  // Sent before finalising, so the event goes out even if writing the file then fails.
  core::track_event(optional_.analytics, kRecordingStoppedEvent, json::Value(std::move(props)));

  // The state changes in any case; emit_stopping decides only whether listeners are told about
  // this step.
  state_ = CaptureState{CaptureState::Stopping{}};
  if (emit_stopping) publish_state(state_);
  if (optional_.lifecycle) optional_.lifecycle->stop(lifecycle_);

  auto live_session = recording.session_id;
  (void)co_await recorder_->stop_live_transcription(std::move(live_session));
  auto finalized = co_await recorder_->finalize_capture();

  // The pending frame group is this recording's: taken out of the slot, so
  // the next recording's frames go to a group of their own.
  std::optional<std::string> offline_id = recording.offline_id;
  // The pending group is taken even when the recording already has an offline id. In that case the
  // recording's own id is kept.
  if (optional_.frames) {
    auto taken = co_await optional_.frames->take_current_session();
    if (!offline_id) offline_id = std::move(taken);
  }

  if (finalized) {
    log::info(kManagerLogTarget, "[RecordingManager] stop_recording → Stopped (file={})",
              finalized->file_path.string());
    CaptureState::Stopped stopped;
    // Earlier segments come first and the new file last. With prior segments a and b and a new
    // file c the list is a, b, c, and the salvage check relies on the newest being at the end.
    stopped.recording_filepaths = recording.params.prior_segment_filepaths;
    stopped.recording_filepaths.push_back(finalized->file_path);
    stopped.metadata = finalized->metadata;
    // Keeps the original start, so a later name or queue entry shows when the recording began and
    // not when it was stopped.
    stopped.started_at_unix_ms = recording.started_at_unix_ms;
    stopped.session_id = recording.session_id;
    stopped.offline_id = std::move(offline_id);
    stopped.params = recording.params;
    stopped.stop_reason = stop_reason;
    state_ = CaptureState{std::move(stopped)};
  } else {
    // A failed finalise ends in Error, which carries only the text: no paths are kept, so there is
    // nothing to save or delete through the state.
    const auto text = finalized.error().display_text();
    log::error(kManagerLogTarget, "[RecordingManager] stop_recording → Error: {}", text);
    state_ = CaptureState{CaptureState::Error{text}};
  }
  publish_state(state_);
  // Stored while the lock is still held, so a reset waiting for it clears the stored copy after
  // this write and not before.
  persist_sleep_stopped_state(prefs_, state_, queue_owner());
  analyzer_->set_enabled(false);
  analyzer_->reset();

  // Also done before the unlock: a start waiting for the lock creates its own keep-awake task, and
  // a release after the unlock could end that one instead.
  co_await release_sleep_prevention();
  guard.unlock();
  // Returns the outcome of the finalise. On failure the caller gets the error although the Error
  // state has already been published.
  co_return finalized;
}

// Stops through the normal path, then deletes the file and replaces the state. Listeners therefore
// see Stopping and Stopped before Cancelled.
runtime::Awaitable<void> RecordingManager::cancel_recording(records::StopReason reason) {
  co_await reset_mic_detach();
  log::info(kManagerLogTarget, "Cancelling recording");
  auto stopped = co_await stop_recording(std::nullopt, std::nullopt, true, reason);

  auto guard = co_await state_mutex_.lock();
  // Whether the stored sleep-stopped copy no longer stands for a recording:
  // this cancel's own stop stored it for the file it then deleted, or the
  // recording it stands for went to the upload queue.
  bool forget_stored = static_cast<bool>(stopped);
  // Holds the session id and the offline id, in that order. It is filled under the lock and used
  // after the unlock.
  std::optional<std::pair<std::optional<std::string>, std::optional<std::string>>> cancelled_frames;
  // Reached when nothing was recording and also when the finalise failed. Both end in Error, from
  // which a new start is possible.
  if (!stopped) {
    const auto text = stopped.error().display_text();
    const auto line = fmt::format("[RecordingService] Failed to cancel recording: reason={}, err={}",
                                  records::stop_reason_name(reason), text);
    log::error(kManagerLogTarget, "{}", line);
    core::report_error(optional_.errors, line);
    // A recording that was already Stopped is not this cancel's to drop: it
    // goes to the upload queue as a save would take it, and when it cannot,
    // its stored copy stays for the next launch.
    if (auto* earlier = std::get_if<CaptureState::Stopped>(&state_.value)) {
      auto unsaved = *earlier;
      // Becomes true only when the queue took the recording, which is what allows its stored copy
      // to be cleared below.
      forget_stored = co_await hand_over_unsaved_locked(
          std::move(unsaved), "Cancel found a Stopped recording; handing it to the upload queue");
    }
    state_ = CaptureState{CaptureState::Error{text}};
  } else {
    // The cancelled recording's frames go with its file: none is sent after
    // the user deleted it.
    if (const auto* done = std::get_if<CaptureState::Stopped>(&state_.value)) {
      cancelled_frames.emplace(done->session_id, done->offline_id);
    }
    auto path = stopped->file_path;
    // A failed deletion is logged inside this call and does not stop the cancel.
    co_await delete_recording_file(path);
    log::info(kManagerLogTarget, "Deleted recording file: {}", path.string());
    log::info(kManagerLogTarget, "Cancelled recording");
    clear_unsaved_recording(prefs_);
    state_ = CaptureState{CaptureState::Cancelled{"Aborted"}};
  }
  publish_state(state_);
  if (forget_stored) clear_sleep_stopped_state(prefs_);
  guard.unlock();
  if (cancelled_frames && optional_.frames) {
    // Runs after the unlock, so clearing the frames does not hold up other users of the state.
    co_await optional_.frames->clear_pending_item(std::move(cancelled_frames->first),
                                                  std::move(cancelled_frames->second));
  }

  // Needed when the stop found nothing recording, since it then returns before its own release.
  // After a stop that ran to its end the slot is normally empty and this only writes a log line.
  co_await release_sleep_prevention();
}

// May be called again at any time, because a second call finds the slot empty. It runs both with
// state_mutex_ held (from reset_locked) and without it, so it must not take that mutex itself.
runtime::Awaitable<void> RecordingManager::reset_mic_detach() {
  {
    auto slot = co_await watch_mutex_.lock();
    // The exchange empties the slot and takes the sender in one step, so each watch is signalled
    // at most once. The result of the send is ignored, as the receiver may already be gone.
    if (auto sender = std::exchange(mic_detach_watch_, std::nullopt)) (void)sender->send(Signal{});
  }
  co_await tracker_->reset();
}

// Works like reset_mic_detach: the sender is taken out and signalled once, and an empty slot is a
// normal case that is only logged.
runtime::Awaitable<void> RecordingManager::release_sleep_prevention() {
  auto slot = co_await keep_awake_mutex_.lock();
  if (auto sender = std::exchange(keep_awake_release_, std::nullopt)) {
    log::info(kManagerLogTarget, "[RecordingManager] Releasing idle sleep prevention - signaling keep-awake thread");
    (void)sender->send(Signal{});
  } else {
    log::info(kManagerLogTarget, "[RecordingManager] Releasing idle sleep prevention - no active keep-awake");
  }
}

// Runs on a blocking thread and logs a failure instead of returning it, so a file that cannot be
// deleted never stops a cancel or a delete.
runtime::Awaitable<void> RecordingManager::delete_recording_file(std::filesystem::path path) {
  auto remove = [path]() -> std::error_code {
    std::error_code ec;
    // remove returns false without an error when the file does not exist. That is turned into an
    // error here, so that it shows up in the log.
    if (!std::filesystem::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return ec;
  };
  const std::error_code ec = co_await app_.runtime().spawn_blocking(std::move(remove));
  if (ec) log::warn(kManagerLogTarget, "Failed to delete recording file {}: {}", path.string(), ec.message());
}

// ---------------------------------------------------------------------------
// Save, delete, reset, read

runtime::Awaitable<core::RecordingResult<void>> RecordingManager::save_recording(std::string recording_name) {
  // Without a start time from the caller, the one kept in the Stopped state is used.
  co_return co_await save_recording(std::move(recording_name), std::nullopt);
}

runtime::Awaitable<core::RecordingResult<void>> RecordingManager::save_recording(
    std::string recording_name, std::optional<std::int64_t> recording_started_at_unix_ms) {
  auto guard = co_await state_mutex_.lock();
  // A repeated save finds Idle after the first one succeeded and is answered as a success, so
  // saving twice does no harm.
  if (std::holds_alternative<CaptureState::Idle>(state_.value)) {
    log::info(kManagerLogTarget, "[RecordingManager] save_recording called but state is Idle — recording already saved");
    co_return core::RecordingResult<void>{};
  }
  const auto* stopped = std::get_if<CaptureState::Stopped>(&state_.value);
  // Recording, Stopping, Error and Cancelled have no finished files to save, so the call fails and
  // the state stays as it is.
  if (stopped == nullptr) {
    log::error(kManagerLogTarget, "[RecordingManager] save_recording called but state is Discriminant({}), not Stopped",
               state_.value.index());
    co_return std::unexpected(core::RecordingError::no_recording_to_save());
  }

  // `stopped` points into state_ and stays valid across this wait because the lock is held
  // throughout. Its fields are passed as copies, which leaves the state intact for a retry.
  auto handed = co_await prepare_and_add_recording_to_upload_queue(
      stopped->recording_filepaths, std::move(recording_name),
      recording_started_at_unix_ms.value_or(stopped->started_at_unix_ms), stopped->metadata,
      stopped->session_id, stopped->offline_id, stopped->params);
  if (!handed.added) {
    // The state stays, so the user can retry or delete; a session the attempt
    // created (and moved the frames to) is what the retry must use.
    if (handed.resolved_session_id) {
      // Still Stopped, since nothing else could change the state under the lock. It is stored
      // again below so that a retry in the next run uses the same session.
      std::get<CaptureState::Stopped>(state_.value).session_id = std::move(handed.resolved_session_id);
      persist_sleep_stopped_state(prefs_, state_, queue_owner());
    }
    co_return std::unexpected(
        core::RecordingError::platform("failed to enqueue recording: " + handed.added.error().message()));
  }
  // Reset while the lock is still held: the recording that was saved is the
  // one reset, and no start can find it Stopped in between.
  co_await reset_locked();
  co_return core::RecordingResult<void>{};
}

// Works in two steps: it copies what it needs under the lock, then deletes the files with the lock
// released, so slow disk work does not block state reads or a new start.
runtime::Awaitable<core::RecordingResult<void>> RecordingManager::delete_recording() {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> session_id;
  std::optional<std::string> offline_id;
  {
    auto guard = co_await state_mutex_.lock();
    const auto* stopped = std::get_if<CaptureState::Stopped>(&state_.value);
    if (stopped == nullptr) co_return std::unexpected(core::RecordingError::no_recording_to_delete());
    paths = stopped->recording_filepaths;
    session_id = stopped->session_id;
    offline_id = stopped->offline_id;
  }

  for (const auto& path : paths) co_await delete_recording_file(path);
  // The pending frames are dropped along with the audio, using the ids copied earlier, whatever
  // the state has become since.
  if (optional_.frames) {
    co_await optional_.frames->clear_pending_item(std::move(session_id), std::move(offline_id));
  }

  // Only the deleted recording is reset; a state that changed meanwhile (a
  // start salvaged it and is recording again) is left alone.
  auto guard = co_await state_mutex_.lock();
  if (is_stopped_with(state_, paths)) co_await reset_locked();
  co_return core::RecordingResult<void>{};
}

// The caller must hold state_mutex_. Both stored copies are cleared as well, or the next run would
// bring back a recording that has already been dealt with.
runtime::Awaitable<void> RecordingManager::reset_locked() {
  co_await reset_mic_detach();
  state_ = CaptureState{CaptureState::Idle{}};
  clear_sleep_stopped_state(prefs_);
  clear_unsaved_recording(prefs_);
  publish_state(state_);
}

// Goes to Idle from any state without checking it first. It does not call the recorder and deletes
// no recording files.
runtime::Awaitable<core::RecordingResult<void>> RecordingManager::reset_state() {
  co_await reset_mic_detach();
  // Published before the lock is released: a start waiting for it publishes
  // its Recording after this Idle, never before.
  auto guard = co_await state_mutex_.lock();
  state_ = CaptureState{CaptureState::Idle{}};
  clear_sleep_stopped_state(prefs_);
  clear_unsaved_recording(prefs_);
  publish_state(state_);
  co_return core::RecordingResult<void>{};
}

// Returns a copy taken under the lock. A start or a stop in progress holds that lock, so the call
// waits and then sees the result.
runtime::Awaitable<CaptureState> RecordingManager::get_state() {
  auto guard = co_await state_mutex_.lock();
  co_return state_;
}

runtime::Awaitable<bool> RecordingManager::is_recording() {
  auto guard = co_await state_mutex_.lock();
  co_return is_recording_state(state_);
}

// ---------------------------------------------------------------------------
// Devices, displays, windows, pipeline

runtime::Awaitable<core::RecordingResult<std::vector<records::DisplayListEntry>>> RecordingManager::list_displays() {
  co_return co_await recorder_->list_displays();
}

runtime::Awaitable<core::RecordingResult<std::vector<records::WindowListEntry>>> RecordingManager::list_windows() {
  co_return co_await recorder_->list_windows();
}

// Must not be called with state_mutex_ held, because it takes that mutex itself to read the
// running recording's microphone. The order and the selected device come from
// compose_audio_inputs, which gets that microphone, the default from the settings and the stored
// ranking.
runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> RecordingManager::list_audio_inputs() {
  auto devices = co_await recorder_->list_audio_inputs();
  if (!devices) co_return std::unexpected(devices.error());

  std::optional<records::AudioDevice> recording_microphone;
  {
    auto guard = co_await state_mutex_.lock();
    // Stays empty in every state but Recording, so the microphone of a finished recording has no
    // influence on the list.
    if (const auto* recording = std::get_if<CaptureState::Recording>(&state_.value)) {
      recording_microphone = recording->params.microphone;
    }
  }
  // Unreadable settings count as no default chosen there.
  std::optional<std::string> settings_default;
  if (optional_.settings) {
    if (auto persisted = optional_.settings->get_persisted_settings()) {
      settings_default = persisted->default_audio_input;
    }
  }
  co_return compose_audio_inputs(std::move(*devices), recording_microphone, settings_default,
                                 load_audio_mic_rank(prefs_));
}

runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> RecordingManager::list_audio_outputs() {
  co_return co_await recorder_->list_audio_outputs();
}

runtime::Awaitable<core::RecordingResult<void>> RecordingManager::set_audio_input(
    std::optional<std::string> device_id) {
  log::info(kManagerLogTarget, "set_audio_input: device_id={}", debug_option(device_id));
  // The choice is ranked even when nothing is recording, since list_audio_inputs passes the stored
  // ranking on and the next start picks from that list. Without a device id the ranking stays
  // unchanged.
  if (device_id) {
    auto promote = [this, id = *device_id] { promote_audio_input(prefs_, id); };
    co_await app_.runtime().spawn_serial(std::move(promote));
  }

  CaptureState copy;
  {
    auto guard = co_await state_mutex_.lock();
    // Only the copy is taken under the lock; the recorder is called later without it.
    copy = state_;
  }
  if (!std::holds_alternative<CaptureState::Recording>(copy.value) &&
      !std::holds_alternative<CaptureState::Stopping>(copy.value)) {
    // With no capture running there is no device to switch, and storing the choice was enough to
    // succeed.
    co_return core::RecordingResult<void>{};
  }
  log::info(kManagerLogTarget, "set_audio_input: currently recording or stopping");
  std::optional<std::string> choice;
  // The default device's id is passed to the recorder as no choice at all, the same as when the
  // caller gave none.
  if (device_id && *device_id != kDefaultDeviceId) choice = std::move(device_id);
  co_return co_await recorder_->set_audio_input(std::move(choice));
}

runtime::Awaitable<runtime::BroadcastReceiver<core::AudioPipelineEvent>> RecordingManager::subscribe_pipeline_events() {
  co_return co_await recorder_->subscribe_pipeline_events();
}

// ---------------------------------------------------------------------------
// Hand-over to the upload queue

runtime::Awaitable<HandOver> RecordingManager::prepare_and_add_recording_to_upload_queue(
    std::vector<std::filesystem::path> recording_filepaths, std::string recording_name,
    std::int64_t started_at_unix_ms, records::RecordingMetadata metadata, std::optional<std::string> session_id,
    std::optional<std::string> offline_id, records::StartRecordingParams params) {
  // The default value stands for success: it is returned with `added` untouched when the queue
  // accepts the item. resolved_session_id may be filled in even when the hand-over then fails, and
  // save_recording keeps it for a retry.
  HandOver out;
  if (recording_filepaths.empty()) {
    log::error(kManagerLogTarget, "[RecordingManager] prepare_and_add_recording_to_upload_queue called with no file paths");
    out.added = fail("no recording files");
    co_return out;
  }

  auto meta = std::move(metadata);
  // Finds the session in a fixed order: the one in the metadata, then the one passed in, then one
  // resolved from an offline id. For offline id x that resolves to s1, the metadata gets session
  // s1; if it does not resolve, the metadata carries x as its offline id.
  if (!meta.session_id) {
    if (session_id) {
      meta.session_id = std::move(session_id);
    } else if (const auto& frames = optional_.frames) {
      std::optional<std::string> candidate = std::move(offline_id);
      // The recording's own offline id goes first. The current frame group is asked only when
      // there is none.
      if (!candidate) candidate = co_await frames->current_session_id();
      if (!candidate) {
        meta.offline_id.reset();
      } else {
        auto id = *candidate;
        auto resolved = co_await frames->resolve_session_for_offline_id(std::move(id));
        if (resolved) {
          // Copied to the result first, because the next line moves the value away.
          out.resolved_session_id = resolved;
          meta.session_id = std::move(resolved);
        } else {
          meta.offline_id = std::move(candidate);
        }
      }
    }
  }

  // Replaces whatever group id the metadata had, even when the parameters hold none.
  meta.user_event_group_id = std::move(params.user_event_group_id);
  // The clock is read once, so the end time and a start time that falls back to `now` agree.
  const auto now = runtime::clock().utc_now();
  meta.start_time = format_start_time(started_at_unix_ms, now);
  meta.end_time = records::format_queue_time(utc_time(now));
  // The title is only read here, not cleared. A failed hand-over can therefore be tried again with
  // the same title.
  if (auto title = pending_title()) {
    log::info(kManagerLogTarget, "[pending_title] using pending title {} for upload queue metadata",
              json::debug_text(title->title));
    meta.user_set_title = title->title;
  }
  meta.final_filename = std::move(recording_name);

  auto queue = app_.try_state<uploads::UploadQueue>();
  if (!queue) {
    log::warn(kManagerLogTarget, "PersistentUploadQueue not found in app state");
    out.added = fail("no upload queue");
    co_return out;
  }
  // Prefers the owner noted when the recording began over whoever is signed in now.
  auto owner = queue_owner();
  auto source = records::RecordingSource::segmented(std::move(recording_filepaths));
  auto added = co_await queue->add_item(std::move(source), std::move(meta), std::move(owner));
  if (!added) {
    const auto line = "failed to enqueue recording: " + added.error().message();
    log::error(kManagerLogTarget, "{}", line);
    core::report_error(optional_.errors, line);
    out.added = fail(added.error().message());
    // Tells hand_over_unsaved_locked that the error has already been reported.
    out.failure_reported = true;
    co_return out;
  }
  co_return out;
}

// ---------------------------------------------------------------------------
// Callbacks and the maximum-length check

void RecordingManager::on_pcm_chunk(std::uint32_t sample_rate_hz, std::uint32_t channels,
                                    std::vector<std::int16_t> samples) {
  // Samples are counted over all channels: 9,600 samples in 2 channels at 48,000 Hz last 0.1 s. A
  // zero rate or channel count gives 0 instead of a division by zero.
  const float seconds = channels == 0 || sample_rate_hz == 0
                            ? 0.0F
                            : static_cast<float>(samples.size()) /
                                  (static_cast<float>(channels) * static_cast<float>(sample_rate_hz));
  // Trace level: one line per chunk would fill the rotating log within hours.
  log::trace(kManagerLogTarget, "[RecordingManager] Received PCM chunk: {} samples, {} Hz, {} ch (~{:.2f}s)",
             samples.size(), sample_rate_hz, channels, static_cast<double>(seconds));
  analyzer_->push_pcm_i16(sample_rate_hz, channels, samples);
  on_pipeline_progress();
}

// Uses try_lock so that the audio path never waits for a start or stop that holds the state. When
// the lock is busy the check is skipped, and the next chunk tries again.
void RecordingManager::on_pipeline_progress() {
  bool recording = false;
  if (auto guard = state_mutex_.try_lock()) {
    recording = std::holds_alternative<CaptureState::Recording>(state_.value);
  }
  if (recording) check_max_duration();
}

// Decides under its mutex whether a watcher is due and starts it after releasing that mutex. The
// watcher gets copies of the record's values and the serial, so it can work without holding any
// lock.
void RecordingManager::check_max_duration() {
  auto watcher = optional_.watcher;
  if (!watcher) return;

  RecordingSerial recording = 0;
  std::uint8_t plan = kNoPlanKnown;
  bool warned = false;
  std::uint32_t elapsed_minutes = 0;
  {
    std::lock_guard lock(max_duration_mutex_);
    // Elapsed time on the monotonic clock: setting the system time forward
    // must not end a recording early.
    const auto elapsed = std::chrono::duration_cast<std::chrono::minutes>(runtime::clock().monotonic_now() -
                                                                         max_duration_.started_monotonic);
    // A negative difference counts as zero, as it would otherwise become a huge unsigned number of
    // minutes.
    const auto minutes = static_cast<std::uint32_t>(std::max<std::int64_t>(elapsed.count(), 0));
    if (auto limit = max_recording_minutes(max_duration_.plan)) {
      // Nothing to do well before the limit, or close to it once the warning was given. With a
      // limit of 60, minute 49 returns, minutes 50 to 59 go on until the warning is marked, and
      // from minute 60 the check always goes on. Subtracting 10 cannot wrap, because the smallest
      // limit is 60.
      if (minutes < *limit && (minutes < *limit - 10 || max_duration_.warned)) return;
    }
    // One watcher at a time, and one per elapsed-minute value.
    if (max_duration_.watcher_in_flight || max_duration_.last_watch_minute == minutes) return;
    // Set under the same lock as the test above, so two chunks arriving together cannot both start
    // a watcher.
    max_duration_.watcher_in_flight = true;
    max_duration_.last_watch_minute = minutes;
    recording = max_duration_.recording;
    plan = max_duration_.plan;
    warned = max_duration_.warned;
    elapsed_minutes = minutes;
  }

  // Clears the in-flight flag of its recording when the watcher ends,
  // whatever the outcome; a later recording's record is left alone.
  struct InFlightGuard {
    RecordingManager* manager;
    RecordingSerial recording;
    // As a destructor it also runs when the watcher throws. Without it the flag would stay set and
    // no further check could start for this recording.
    ~InFlightGuard() {
      std::lock_guard lock(manager->max_duration_mutex_);
      if (manager->max_duration_.recording == recording) manager->max_duration_.watcher_in_flight = false;
    }
  };
  // Captures nothing on purpose: a coroutine lambda keeps its captures in the closure object,
  // which is gone once this function returns, while its parameters are copied into the coroutine's
  // own frame.
  auto body = [](RecordingManager* manager, std::shared_ptr<MaxDurationWatcher> w, RecordingSerial r,
                 std::uint8_t p, std::uint32_t m, bool was_warned) -> runtime::Awaitable<void> {
    InFlightGuard guard{manager, r};
    co_await w->run(*manager, r, p, m, was_warned);
  };
  // Started outside the lock, because the in-flight guard and the plan and warning setters take
  // max_duration_mutex_ themselves.
  spawn_detached(body(this, std::move(watcher), recording, plan, elapsed_minutes, warned));
}

// ---------------------------------------------------------------------------
// Slots

void RecordingManager::set_pending_title(std::optional<PendingTitle> title) {
  std::lock_guard lock(title_mutex_);
  pending_title_ = std::move(title);
}

std::optional<PendingTitle> RecordingManager::pending_title() const {
  std::lock_guard lock(title_mutex_);
  return pending_title_;
}

// Clears the title only if it is still the one that was flushed. A title the user set in the
// meantime differs and stays, and the result is false.
bool RecordingManager::clear_pending_title_if(const PendingTitle& flushed) {
  std::lock_guard lock(title_mutex_);
  if (pending_title_ != flushed) return false;
  pending_title_.reset();
  return true;
}

std::optional<std::string> RecordingManager::recording_owner() const {
  std::lock_guard lock(owner_mutex_);
  return owner_;
}

// A recording begun while nobody was signed in has no owner, so it goes to the user signed in at
// the time of the call. The result is still empty when there is none.
std::optional<std::string> RecordingManager::queue_owner() const {
  auto owner = recording_owner();
  if (!owner) owner = signed_in_user_id();
  return owner;
}

std::optional<std::string> RecordingManager::signed_in_user_id() const {
  if (!optional_.user) return std::nullopt;
  auto user = optional_.user->current_user();
  if (!user) return std::nullopt;
  return user->id;
}

// Returns a snapshot. The record may belong to a newer recording by the time it is used, so
// callers compare the serial.
MaxDurationRecord RecordingManager::max_duration() const {
  std::lock_guard lock(max_duration_mutex_);
  return max_duration_;
}

// A plan that arrives late must not land on the next recording. With a stale serial nothing is
// changed and the caller gets false.
bool RecordingManager::set_max_duration_plan(RecordingSerial recording, std::uint8_t plan) {
  std::lock_guard lock(max_duration_mutex_);
  if (max_duration_.recording != recording) return false;
  max_duration_.plan = plan;
  return true;
}

// Has the same serial check. Once set, the flag keeps check_max_duration quiet until the limit
// itself is reached.
bool RecordingManager::mark_max_duration_warned(RecordingSerial recording) {
  std::lock_guard lock(max_duration_mutex_);
  if (max_duration_.recording != recording) return false;
  max_duration_.warned = true;
  return true;
}

}  // namespace tolvex::recording
