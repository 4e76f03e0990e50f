/*
 * Names a new recording's file, confirms its start, sorts pipeline events into those that abort
 * and those that do not, and cleans up when a flow ends. The naming helpers build on each other:
 * the seconds stamp gets milliseconds, then the sanitized title in front. The two guards do their
 * work in their destructors, so it happens on every way out of the scope that holds them.
 */
#include "recording/step_helpers.h"

#include <array>
#include <chrono>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "host/app_host.h"
#include "host/store.h"
#include "json/record.h"
#include "log/log.h"
#include "media/filename.h"

namespace tolvex::recording {
namespace {

// %b_%d_%Y_%H_%M_%S_%3f of a UTC time.
std::string format_file_time(runtime::SystemTime now) {
  using namespace std::chrono;
  const auto ms = time_point_cast<milliseconds>(now);
  // Splits the time into whole seconds and a rest below 1000: 5.042 s gives 5 and "042". The zero
  // padding keeps the stamp at a fixed width.
  const auto secs = floor<seconds>(ms);
  return fmt::format("{}_{:03}", file_name_time(secs), (ms - secs).count());
}

std::int64_t unix_ms_now() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(runtime::clock().utc_now().time_since_epoch()).count();
}

// States other than these two give no start time, and the start error then leaves out the age.
std::optional<std::int64_t> started_at(const records::CaptureState& state) {
  if (const auto* r = std::get_if<records::CaptureState::Recording>(&state.value)) return r->started_at_unix_ms;
  if (const auto* s = std::get_if<records::CaptureState::Stopped>(&state.value)) return s->started_at_unix_ms;
  return std::nullopt;
}

// Runs one clean-up step and logs what it throws. The callers are destructors, where an escaping
// exception would end the program, and the steps after this one must still run.
template <class F>
void run_logged(std::string_view what, F&& step) noexcept {
  try {
    step();
  } catch (const std::exception& e) {
    log::error(kGuardsLogTarget, "{} failed: {}", what, e.what());
  } catch (...) {
    log::error(kGuardsLogTarget, "{} failed", what);
  }
}

}  // namespace

std::string file_name_time(std::chrono::sys_seconds t) {
  // A fixed table, so the month names do not change with the user's locale.
  static constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                               "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  using namespace std::chrono;
  const auto day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<seconds> time{t - day};
  // chrono counts months from 1, the table from 0, hence the - 1U.
  return fmt::format("{}_{:02}_{:04}_{:02}_{:02}_{:02}", kMonths[static_cast<unsigned>(date.month()) - 1U],
                     static_cast<unsigned>(date.day()), static_cast<int>(date.year()), time.hours().count(),
                     time.minutes().count(), time.seconds().count());
}

std::string_view capture_state_name(const records::CaptureState& state) {
  static constexpr std::array<std::string_view, 6> kNames = {"idle",    "recording", "stopping",
                                                             "stopped", "error",     "cancelled"};
  // The variant's index picks the name, so the table must keep the order of the alternatives in
  // CaptureState. The index is not checked: an alternative added there needs an entry here.
  return kNames[state.value.index()];
}

StartingRecordingManager::StartingRecordingManager(host::AppHost& app,
                                                   std::shared_ptr<core::RecordingService> recording_service)
    : output_dir_(app.state<host::Stores>()->folder()), recording_service_(std::move(recording_service)) {}

std::string StartingRecordingManager::recording_file_name(const records::RecordingState& state) {
  return recording_file_name(state, runtime::clock().utc_now());
}

std::string StartingRecordingManager::recording_file_name(const records::RecordingState& state,
                                                          runtime::SystemTime now) {
  std::string prefix = "recording";
  // An event with an empty title keeps the default prefix, so the name does not begin with a bare
  // underscore.
  if (state.associated_event && !state.associated_event->title.empty()) prefix = state.associated_event->title;
  // The title alone is sanitized (without the stem rule, which would cut it
  // at its last dot and take the time with it) and cut so that the name with
  // its time keeps to the length limit: every name ends with its start time.
  const std::string time = format_file_time(now);
  // The 1 is the underscore between title and time. A stamp such as Jan_02_2025_03_04_05_678 has
  // 24 characters, so a limit of 120 leaves 95 for the title.
  const std::size_t title_chars = media::kMaxRecordingStemChars - 1 - time.size();
  return media::sanitize_recording_title(prefix, title_chars) + "_" + time;
}

runtime::Awaitable<Result<StartedRecording>> StartingRecordingManager::start_and_confirm(
    records::StartRecordingParams params, std::optional<std::string> session_id) {
  auto started = co_await recording_service_->start_recording(std::move(params), std::move(session_id));
  if (started) {
    // A successful answer alone does not prove that recording runs, so the returned state is
    // checked too, and then its microphone, which the result copies by dereferencing the optional.
    auto* recording = std::get_if<records::CaptureState::Recording>(&started->value);
    if (recording == nullptr) {
      co_return fail("recording manager returned unexpected state after start: " + json::debug_text(*started));
    }
    if (!recording->params.microphone) co_return fail("recording started without a resolved microphone device");
    co_return StartedRecording{.microphone = *recording->params.microphone,
                               .recording_filepath = recording->recording_filepath,
                               .started_at_unix_ms = recording->started_at_unix_ms};
  }
  // Read after the failure, so the message names the state at this moment, which can differ from
  // the one that blocked the start.
  const auto blocking = co_await recording_service_->get_state();
  std::string age;
  // The text brings its own leading space, so the message reads well without it. A start at 1000
  // and a clock at 4500 give an age of 3500.
  if (auto at = started_at(blocking)) age = fmt::format(" blocking_state_age_ms={}", unix_ms_now() - *at);
  co_return fail(fmt::format("recording manager failed to start (blocking_state={}{}): {}",
                             capture_state_name(blocking), age, started.error().display_text()));
}

// The text goes to whoever aborts the flow, so each one names the source or device where the event
// carries it.
std::optional<std::string> pipeline_event_abort_reason(const core::AudioPipelineEvent& event) {
  using E = core::AudioPipelineEvent;
  using R = core::AudioStopReason;
  if (const auto* stopped = std::get_if<E::Stopped>(&event.value)) {
    const auto& reason = stopped->reason.value;
    if (const auto* f = std::get_if<R::ProducerFailed>(&reason)) {
      return std::string(core::audio_source_name(f->source)) + " producer failed: " + f->error;
    }
    if (const auto* p = std::get_if<R::ProcessorError>(&reason)) return "audio processor error: " + p->error;
    if (const auto* d = std::get_if<R::DeviceDisconnected>(&reason)) return "audio device disconnected: " + d->device;
    if (std::holds_alternative<R::PermissionRevoked>(reason)) return "audio capture permission revoked";
    // The stop reasons not listed above do not count as a failure and give no abort reason.
    return std::nullopt;
  }
  if (const auto* f = std::get_if<E::ProducerStartFailed>(&event.value)) {
    return std::string(core::audio_source_name(f->source)) + " producer failed to start: " + f->error;
  }
  if (const auto* s = std::get_if<E::ProducerStopped>(&event.value)) {
    // A producer that stopped without an error ended normally, so the recording is not aborted for
    // it.
    if (!s->error) return std::nullopt;
    return std::string(core::audio_source_name(s->source)) + " producer stopped: " + *s->error;
  }
  if (const auto* e = std::get_if<E::Error>(&event.value)) return "pipeline error: " + e->error;
  return std::nullopt;
}

ClearRecordingStateBackupGuard::ClearRecordingStateBackupGuard(std::shared_ptr<std::atomic<bool>> running,
                                                               std::shared_ptr<RecordingStateBackupStore> backup,
                                                               std::shared_ptr<CurrentRecordingSlot> current,
                                                               std::function<void()> notify_changed)
    : running_(std::move(running)),
      backup_(std::move(backup)),
      current_(std::move(current)),
      notify_changed_(std::move(notify_changed)) {}

ClearRecordingStateBackupGuard::~ClearRecordingStateBackupGuard() {
  run_logged("recording state backup cleanup", [&] {
    // Each member may be null, and its step is then skipped while the others still run.
    if (!backup_) return;
    if (auto cleared = backup_->clear(); !cleared) {
      log::warn(kGuardsLogTarget, "Failed to delete recording state backup on cleanup: {}", cleared.error().message());
    }
  });
  // The slot empties and the flag resets in one step: a reader that sees no
  // flow can start the next one at once (the backup's removal, which may take
  // a while, is over before).
  if (current_) {
    const std::lock_guard lock(current_->mutex);
    if (current_->poisoned) log::error(kGuardsLogTarget, "current_recording poisoned");
    current_->current.reset();
    if (running_) running_->store(false);
  } else if (running_) {
    // Without a slot there is no lock to share with readers, so the flag is reset alone.
    running_->store(false);
  }
  // Comes last and after the slot's lock is released: a listener that reads the slot can take the
  // mutex and finds the flow already gone.
  run_logged("recording orchestrator state notification", [&] {
    if (notify_changed_) notify_changed_();
  });
}

ClearRecordingStateBackupRecoveryGuard::ClearRecordingStateBackupRecoveryGuard(
    std::shared_ptr<RecordingStateBackupStore> backup)
    : backup_(std::move(backup)) {}

// Removes only the backup. The running flag, the slot and the notifier are left to the other
// guard.
ClearRecordingStateBackupRecoveryGuard::~ClearRecordingStateBackupRecoveryGuard() {
  run_logged("recording state backup recovery cleanup", [&] {
    if (!backup_) return;
    if (auto cleared = backup_->clear(); !cleared) {
      log::warn(kGuardsLogTarget, "Failed to delete recording state backup on recovery cleanup: {}",
                cleared.error().message());
    }
  });
}

}  // namespace tolvex::recording
