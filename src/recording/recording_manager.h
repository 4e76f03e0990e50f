// recording/recording_manager: the recording manager, the one owner of the
// recording state, and the hooks it starts per recording (keep-awake,
// reminder loop, maximum-length watcher).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "audio/audio_analyzer.h"
#include "base/error.h"
#include "capture/platform_recorder.h"
#include "core/current_user.h"
#include "core/feature_gates.h"
#include "core/permissions_store.h"
#include "core/recording_service.h"
#include "detection/mic_detach.h"
#include "diarization/meeting_lifecycle.h"
#include "records/capture_state.h"
#include "recording/prefs.h"
#include "runtime/clock.h"
#include "runtime/sync.h"

namespace tolvex::core {
class Analytics;
class AppSettingsService;
class ErrorReporter;
class SystemTray;
}  // namespace tolvex::core
namespace tolvex::host {
class AppHost;
class Stores;
}  // namespace tolvex::host
namespace tolvex::uploads {
class FrameUploader;
}

namespace tolvex::recording {

class RecordingManager;

inline constexpr std::string_view kRecordingStateChangedEvent = "recording-state-changed";
inline constexpr std::string_view kMicDetachLogTarget = "tolvex_desktop::meeting_detector::mic_detach";
// The plan byte while no plan is known.
inline constexpr std::uint8_t kNoPlanKnown = 7;
// The stop source of a recording stopped because its file could not be written.
inline constexpr std::string_view kFileWriteFailedStopSource = "file_write_failed";

// The unit signal of the per-recording one-shot channels.
using Signal = std::monostate;

// A title the user gave while recording (copied into the upload metadata).
struct PendingTitle {
  std::string title;
  std::optional<std::string> session_id;
  friend bool operator==(const PendingTitle&, const PendingTitle&) = default;
};

// The number a manager gives each recording at its start (1 for the first),
// so that work started for one recording can tell it from the next.
using RecordingSerial = std::uint64_t;

// The maximum-length record of the latest recording, `recording`. `warned`
// and `plan` (0 to 6 the plan's order, 7 none known) are written by that
// recording's watcher; the check sets `watcher_in_flight` and
// `last_watch_minute` when it starts a watcher, and the watcher's end clears
// `watcher_in_flight`. A start replaces the whole record.
struct MaxDurationRecord {
  RecordingSerial recording = 0;
  // When the recording started on the monotonic clock; the elapsed minutes
  // count from here, so a change of the system time moves no limit.
  runtime::Instant started_monotonic{};
  bool warned = false;
  std::uint8_t plan = kNoPlanKnown;
  bool watcher_in_flight = false;
  std::optional<std::uint32_t> last_watch_minute;
  friend bool operator==(const MaxDurationRecord&, const MaxDurationRecord&) = default;
};

// The limit in whole minutes of a plan byte 0 to 6 (none for 7 and above).
[[nodiscard]] std::optional<std::uint32_t> max_recording_minutes(std::uint8_t plan);

// The name of a salvaged recording: "recording_" and the start time in UTC as
// "%b_%d_%Y_%H_%M_%S" (recording_Jan_02_2025_03_04_05); `now` when the start
// lies outside the representable range. Pure.
[[nodiscard]] std::string build_recording_name(std::int64_t started_at_unix_ms, runtime::SystemTime now);

// What a hand-over to the upload queue came to. `added` fails with the cause
// ("no recording files", "no upload queue" or the queue's error text);
// `failure_reported` tells that the hand-over sent that failure to the error
// reporter itself, so its caller does not report it again;
// `resolved_session_id` is the backend session it created for an offline
// recording (the frames now lie under it), also when the add then failed.
struct HandOver {
  Result<void> added;
  bool failure_reported = false;
  std::optional<std::string> resolved_session_id;
};

// The upload metadata's time form of a Unix-milliseconds instant (six
// fraction digits, "+00:00"); `now` when out of range. Pure.
[[nodiscard]] std::string format_start_time(std::int64_t started_at_unix_ms, runtime::SystemTime now);

// Holds the system's keep-awake power request of one recording until
// `release` fires or its sender is dropped. Made by the power code and handed
// to the manager at set-up; without one no power request is made.
//
// Threading: started as a detached task on the runtime; the implementation
// moves blocking system calls to the blocking pool.
//
//   co_await keep_awake->run(std::move(release_receiver));
class KeepAwake {
 public:
  virtual ~KeepAwake() = default;
  virtual runtime::Awaitable<void> run(runtime::OneshotReceiver<Signal> release) = 0;
};

// The per-recording reminder loop (with the mic-detach watch), started by the
// manager after a start and ended when `stop` fires or its sender is dropped.
// Made by the recording flow and handed to the manager at set-up; without one
// no reminders are sent.
//
// Threading: runs as a detached task on the runtime.
//
//   co_await loop->run(manager, started_at_unix_ms, params, std::move(stop));
class ReminderLoop {
 public:
  virtual ~ReminderLoop() = default;
  virtual runtime::Awaitable<void> run(std::shared_ptr<RecordingManager> manager, std::int64_t started_at_unix_ms,
                                       records::StartRecordingParams params,
                                       runtime::OneshotReceiver<Signal> stop) = 0;
};

// The maximum-length watcher of recording `recording`: given the plan byte,
// the elapsed whole minutes and whether the warning was given, it settles the
// plan (fetching it when 7), stores it with
// `RecordingManager::set_max_duration_plan`, gives the approaching-limit
// warning once (only when `RecordingManager::mark_max_duration_warned`
// answers true) and stops the recording at the limit with
// `RecordingManager::stop_at_max_duration`. Each of the three takes the
// recording's serial and does nothing when another recording is the latest,
// so a watcher left from one recording never acts on the next. Made by the
// recording flow (with the neighbours it calls) and handed to the manager at
// set-up; without one the check starts nothing.
//
// Threading: runs as a detached task on the runtime; at most one runs at a
// time per recording. `manager` outlives the run.
class MaxDurationWatcher {
 public:
  virtual ~MaxDurationWatcher() = default;
  virtual runtime::Awaitable<void> run(RecordingManager& manager, RecordingSerial recording, std::uint8_t plan,
                                       std::uint32_t elapsed_minutes, bool warned) = 0;
};

// The recording manager: holds the `CaptureState` behind the async state
// lock, drives the `capture::PlatformRecorder`, announces every state change
// with "recording-state-changed" (payload the state's JSON form) and the
// tray's recording flag, stores the sleep-stopped state and the recording it
// holds until that is saved (for the next run, should an exit cut it off),
// and hands finished recordings to the upload queue. It also receives the
// capture's audio chunks and the live pipeline's progress, which drive the
// maximum-length check.
//
// Its neighbours come through the constructor: the required ones as
// arguments, the others in `OptionalNeighbours`, where each one left null
// skips the work it serves. Two are looked up in the registry at the call,
// each with its own warning when absent: uploads::UploadQueue ("... not
// found in app state") and the manager itself (for the reminder loop). The
// application handle serves the events, the runtime, and the live pipeline
// and the speaker-identification slot, whose interfaces take it.
//
// Threading: every operation may be called from any task. Long operations
// hold the state lock across their awaits (start from its check to the
// published Recording state, stop from its check to its end, save across the
// hand-over and its reset). Lock order: the state lock first; the keep-awake
// slot, the mic-detach watch slot, the tracker's lock and the frame
// uploader's locks may be taken inside it, never the other way round. The
// audio callbacks only try the state lock and never wait. The two plain
// mutexes (pending title, max-duration record) are held only for a copy or an
// assignment.
//
//   auto manager = std::make_shared<RecordingManager>(
//       app, app.state<host::Stores>(), recorder, analyzer, tracker,
//       RecordingManager::OptionalNeighbours{.permissions = permissions, .tray = app.try_state<core::SystemTray>()});
//   app.manage(manager);
//   app.manage<core::RecordingService>(manager);
//   auto state = co_await manager->start_recording(params, session_id);
class RecordingManager final : public core::RecordingService,
                               public capture::PcmChunkListener,
                               public audio::PipelineProgressListener {
 public:
  // The neighbours the manager does without when they are null; each skips
  // only the work named beside it.
  struct OptionalNeighbours {
    // A capture refused for a permission clears the stored system flag.
    std::shared_ptr<core::PermissionsStore> permissions;
    // Handed out by `feature_gates()`.
    std::shared_ptr<core::FeatureGates> gates;
    // The speaker-identification slot's hint.
    std::shared_ptr<detection::MicMeetingPlatformHint> platform_hint;
    // The tray's recording flag, set at every published state.
    std::shared_ptr<core::SystemTray> tray;
    // Where error-level failures are reported besides the log.
    std::shared_ptr<core::ErrorReporter> errors;
    // The stop's "desktop_user_stopped_recording" (without it the event is
    // dropped with the analytics warning).
    std::shared_ptr<core::Analytics> analytics;
    // The settings' default microphone and reminder switch (without: no
    // default, reminders on).
    std::shared_ptr<core::AppSettingsService> settings;
    // The frame sessions: cleared at a start, the offline id taken at a stop,
    // resolved at a hand-over, the frames removed at a delete.
    std::shared_ptr<uploads::FrameUploader> frames;
    // The signed-in user, whose id a recording takes as its owner at its
    // start (without: the recording has no owner).
    std::shared_ptr<core::CurrentUser> user;
    std::shared_ptr<diarization::MeetingLifecycle> lifecycle;
    std::shared_ptr<KeepAwake> keep_awake;
    std::shared_ptr<ReminderLoop> reminders;
    std::shared_ptr<MaxDurationWatcher> watcher;
  };

  // `stores`, `recorder`, `analyzer` and `tracker` are never null (the
  // set-up resolves them with `state<T>()`). Restores the stored
  // sleep-stopped state (Idle when there is none). Never fails and emits
  // nothing.
  RecordingManager(host::AppHost& app, std::shared_ptr<host::Stores> stores,
                   std::shared_ptr<capture::PlatformRecorder> recorder, std::shared_ptr<audio::AudioAnalyzer> analyzer,
                   std::shared_ptr<detection::MicDetachTracker> tracker, OptionalNeighbours optional);
  RecordingManager(const RecordingManager&) = delete;
  RecordingManager& operator=(const RecordingManager&) = delete;

  // ---- RecordingService ----
  runtime::Awaitable<core::RecordingResult<records::CaptureState>> start_recording(
      records::StartRecordingParams params, std::optional<std::string> session_id) override;
  runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> stop_recording(
      bool emit_stopping, std::optional<std::string> stop_source) override;
  runtime::Awaitable<void> cancel_recording(records::StopReason reason) override;
  runtime::Awaitable<core::RecordingResult<void>> delete_recording() override;
  // When the recording does not reach the upload queue: PlatformError
  // "failed to enqueue recording: <cause>", and the state stays Stopped,
  // holding (in memory and in the stored copy) the backend session the
  // attempt resolved, so a retry queues the recording with it.
  runtime::Awaitable<core::RecordingResult<void>> save_recording(std::string recording_name) override;
  // The same, queued with `recording_started_at_unix_ms` as the recording's
  // start: a recording resumed in a new segment began before the segment the
  // manager holds (the recording flow passes the time of its first start).
  runtime::Awaitable<core::RecordingResult<void>> save_recording(
      std::string recording_name, std::optional<std::int64_t> recording_started_at_unix_ms);
  runtime::Awaitable<core::RecordingResult<void>> reset_state() override;
  runtime::Awaitable<records::CaptureState> get_state() override;
  runtime::Awaitable<core::RecordingResult<std::vector<records::DisplayListEntry>>> list_displays() override;
  runtime::Awaitable<core::RecordingResult<std::vector<records::WindowListEntry>>> list_windows() override;
  runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_audio_inputs() override;
  runtime::Awaitable<core::RecordingResult<std::vector<records::AudioDevice>>> list_audio_outputs() override;
  runtime::Awaitable<core::RecordingResult<void>> set_audio_input(std::optional<std::string> device_id) override;
  runtime::Awaitable<runtime::BroadcastReceiver<core::AudioPipelineEvent>> subscribe_pipeline_events() override;

  // ---- the manager's own operations ----
  // The stop body: Recording -> Stopping -> Stopped (or Error). Also used by
  // the UI stop (with the detached platform), the sleep stop and the
  // maximum-length stop (with a stop reason). NotRecording otherwise.
  runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> stop_recording(
      std::optional<std::string> detached_platform, std::optional<std::string> stop_source, bool emit_stopping,
      std::optional<records::StopReason> stop_reason);
  // Ends the running reminder loop and resets the mic-detach tracking.
  runtime::Awaitable<void> reset_mic_detach();
  [[nodiscard]] runtime::Awaitable<bool> is_recording();
  // Emits "recording-state-changed" with `state` (an emit failure is
  // dropped) and sets the tray's recording flag.
  void publish_state(const records::CaptureState& state);
  // Ends the running keep-awake request, if any.
  runtime::Awaitable<void> release_sleep_prevention();
  // Removes the file (on the blocking pool); a failure is logged at warning
  // level and dropped.
  runtime::Awaitable<void> delete_recording_file(std::filesystem::path path);
  // Turns a finished recording into a new upload-queue item, resolving its
  // backend session where it can. The item's owner is the user who started
  // the latest recording (`recording_owner`), else the user signed in now.
  // Logs its failures and reports the queue's.
  [[nodiscard]] runtime::Awaitable<HandOver> prepare_and_add_recording_to_upload_queue(
      std::vector<std::filesystem::path> recording_filepaths, std::string recording_name,
      std::int64_t started_at_unix_ms, records::RecordingMetadata metadata, std::optional<std::string> session_id,
      std::optional<std::string> offline_id, records::StartRecordingParams params);
  // Starts the reminder loop and the mic-detach tracking of a recording
  // unless the user turned reminders off.
  runtime::Awaitable<void> start_reminder_loop(std::int64_t started_at_unix_ms, records::StartRecordingParams params);

  // ---- callbacks (any thread, never wait) ----
  void on_pcm_chunk(std::uint32_t sample_rate_hz, std::uint32_t channels, std::vector<std::int16_t> samples) override;
  void on_pipeline_progress() override;
  // Starts the maximum-length watcher when the elapsed time (monotonic,
  // since the latest start) calls for it.
  void check_max_duration();

  // ---- slots other parts read and write ----
  void set_pending_title(std::optional<PendingTitle> title);
  [[nodiscard]] std::optional<PendingTitle> pending_title() const;
  // Empties the slot only while it still holds `flushed` (a title set since
  // stays); true when it did.
  bool clear_pending_title_if(const PendingTitle& flushed);
  [[nodiscard]] MaxDurationRecord max_duration() const;
  // The id of the user signed in when the latest recording started (for a
  // Stopped recording restored from the last run, the owner stored with it);
  // it stays through a sign-out, so that recording is queued under its own user.
  [[nodiscard]] std::optional<std::string> recording_owner() const;
  // The recording the previous run held unsaved when it ended (read at
  // construction, before any start of this run): what the start's look for
  // recordings nobody claims knows of a file an exit cut off.
  [[nodiscard]] const std::optional<RunningRecording>& previous_unsaved_recording() const {
    return previous_unsaved_;
  }
  // The watcher's writes: each applies (and answers true) only while
  // `recording` is the latest recording.
  bool set_max_duration_plan(RecordingSerial recording, std::uint8_t plan);
  bool mark_max_duration_warned(RecordingSerial recording);
  // The maximum-length stop: the stop body with MaxRecordingMinutesExceeded
  // when `recording` is the one recording now; NotRecording otherwise.
  runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> stop_at_max_duration(RecordingSerial recording);
  [[nodiscard]] const std::shared_ptr<audio::AudioAnalyzer>& audio_analyzer() const { return analyzer_; }
  [[nodiscard]] const std::shared_ptr<detection::MicDetachTracker>& mic_detach_tracker() const {
    return tracker_;
  }
  [[nodiscard]] const std::shared_ptr<core::FeatureGates>& feature_gates() const { return optional_.gates; }
  [[nodiscard]] diarization::LifecycleSlot& diarization_lifecycle() { return lifecycle_; }

 private:
  // The state lock's guard and the state it protects, for helpers that run
  // inside a held lock.
  using Guard = runtime::AsyncMutex::Guard;

  // Sets Idle, clears the stored sleep-stopped state and publishes Idle, with
  // the state lock held; ends the mic-detach tracking first.
  runtime::Awaitable<void> reset_locked();
  // The stop body; with `only`, it stops only while that recording runs.
  runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> stop_body(
      std::optional<RecordingSerial> only, std::optional<std::string> detached_platform,
      std::optional<std::string> stop_source, bool emit_stopping, std::optional<records::StopReason> stop_reason);
  // Stops recording `recording` (keeping what its file holds) when the
  // pipeline reports that its file can no longer be written; ends once
  // another recording is the latest or the manager is gone.
  static runtime::Awaitable<void> stop_on_file_write_failure(
      std::weak_ptr<RecordingManager> weak, RecordingSerial recording,
      runtime::BroadcastReceiver<core::AudioPipelineEvent> events);
  // The orphaned-recording salvage of the start, under the state lock.
  runtime::Awaitable<void> salvage_orphan_locked(records::CaptureState::Stopped stopped);
  // Hands a Stopped recording that was never saved to the upload queue under
  // a name built from its start, when its last file holds data; logs `what`
  // with the files first, and a failure (reported once). True when queued.
  runtime::Awaitable<bool> hand_over_unsaved_locked(records::CaptureState::Stopped stopped, std::string_view what);
  void set_and_publish(records::CaptureState next);
  // The signed-in user's id; none while signed out or the profile is unknown.
  [[nodiscard]] std::optional<std::string> signed_in_user_id() const;
  // Whose the recording is at a hand-over or a store: `recording_owner`,
  // else the user signed in now.
  [[nodiscard]] std::optional<std::string> queue_owner() const;
  void spawn_detached(runtime::Awaitable<void> body);

  host::AppHost& app_;
  const RecordingPrefs prefs_;
  std::shared_ptr<capture::PlatformRecorder> recorder_;
  std::shared_ptr<audio::AudioAnalyzer> analyzer_;
  std::shared_ptr<detection::MicDetachTracker> tracker_;
  const OptionalNeighbours optional_;
  diarization::LifecycleSlot lifecycle_;

  runtime::AsyncMutex state_mutex_;  // guards state_
  records::CaptureState state_;
  runtime::AsyncMutex watch_mutex_;  // guards mic_detach_watch_
  std::optional<runtime::OneshotSender<Signal>> mic_detach_watch_;
  runtime::AsyncMutex keep_awake_mutex_;  // guards keep_awake_release_
  std::optional<runtime::OneshotSender<Signal>> keep_awake_release_;
  mutable std::mutex title_mutex_;  // guards pending_title_
  std::optional<PendingTitle> pending_title_;
  mutable std::mutex max_duration_mutex_;  // guards max_duration_
  MaxDurationRecord max_duration_;
  mutable std::mutex owner_mutex_;  // guards owner_
  std::optional<std::string> owner_;
  const std::optional<RunningRecording> previous_unsaved_;
  RecordingSerial last_recording_ = 0;  // guarded by state_mutex_
};

}  // namespace tolvex::recording
