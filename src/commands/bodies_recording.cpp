// The bodies over the recording manager and the orchestrated recording: start,
// stop, save, state, devices and the audio spectrum.
#include <string>
#include <utility>
#include <vector>

#include "audio/audio_analyzer.h"
#include "base/utf.h"
#include "commands/bodies.h"
#include "commands/bodies_common.h"
#include "core/analytics.h"
#include "core/app_state.h"
#include "host/app_host.h"
#include "host/store.h"
#include "log/log.h"
#include "media/filename.h"
#include "records/recording_state.h"
#include "recording/currently_recording.h"
#include "recording/orchestrator.h"
#include "recording/recording_manager.h"
#include "recording/request_permissions.h"
#include "uploads/queue_store.h"
#include "uploads/uploads.h"

namespace tolvex::commands {
namespace {

using bodies_detail::kManagerTarget;
using bodies_detail::plain;

// An absent text becomes a default Value, so callers that set it keep the key in their object.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

// JSON text as the answer, or the writer's failure.
host::Answer json_answer(Result<std::string> text) {
  if (!text) return host::Answer::error(text.error().message());
  return host::Answer::json(std::move(*text));
}

// A list of records as its JSON text, or the recording error's display text.
template <class T>
host::Answer list_text(core::RecordingResult<std::vector<T>> result) {
  // Two failures can end up in the answer: the recording error here, or the JSON writer's error
  // from json_answer.
  if (!result) return host::Answer::error(result.error().display_text());
  return json_answer(json::to_text(*result));
}

}  // namespace

// ---- Recording ------------------------------------------------------------------

runtime::Awaitable<void> cmd_orchestrate_start_recording(std::shared_ptr<recording::RecordingOrchestrator> orchestrator,
                                                         std::optional<records::UserEventGroup> event,
                                                         std::optional<std::string> detected_platform,
                                                         host::AppHost* app) {
  // The initial state is moved into a spawned task whose handle is dropped. The command therefore
  // returns without waiting for the recording to start, and a failure inside the task is not
  // reported through it.
  records::RecordingState initial;
  initial.associated_event = std::move(event);
  initial.detected_platform = std::move(detected_platform);
  (void)app->runtime().spawn(recording::orchestrate_recording_task(std::move(orchestrator), std::move(initial)));
  co_return;
}

runtime::Awaitable<Result<json::Value>> cmd_stop_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                           std::optional<std::string> detached_platform) {
  // Comes before the stop and so takes effect even when the stop then fails.
  co_await manager->reset_mic_detach();
  auto stopped = co_await manager->stop_recording(std::move(detached_platform), std::nullopt, true, std::nullopt);
  if (!stopped) co_return fail(stopped.error().display_text());
  // u8string yields char8_t units, which are copied byte for byte into a plain string. A file name
  // on Linux can hold arbitrary bytes, so the text is validated before it goes into JSON.
  auto path = stopped->file_path.u8string();
  std::string path_text(path.begin(), path.end());
  if (!is_valid_utf8(path_text)) co_return fail("path contains invalid UTF-8 characters");
  auto metadata = json::to_value(stopped->metadata);
  // An error here, or from the path check above, arrives after the recording has already stopped;
  // it does not mean that the recording is still running.
  if (!metadata) co_return std::unexpected(metadata.error());
  // The result is a two-element array, path first and metadata second, so callers depend on the
  // positions.
  co_return json::Value(json::Array{json::Value(std::move(path_text)), std::move(*metadata)});
}

runtime::Awaitable<Result<void>> cmd_save_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                    std::string name) {
  // plain reduces a recording error to its display text and passes success through as an empty
  // result.
  co_return plain(co_await manager->save_recording(std::move(name)));
}

runtime::Awaitable<void> cmd_abort_recording(std::shared_ptr<recording::RecordingManager> manager,
                                             records::StopReason reason) {
  co_await manager->cancel_recording(reason);
}

runtime::Awaitable<Result<void>> cmd_try_quit_while_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                              std::string name, host::AppHost* app) {
  (void)co_await manager->stop_recording(true, std::nullopt);
  // The outcome of the stop is ignored, and the save decides what happens next. Its error alone
  // does not prevent quitting; the state read afterwards does.
  auto saved = co_await manager->save_recording(std::move(name));
  if (!saved) {
    // A recording the save could not queue is still Stopped: quitting now
    // would lose it, so the user hears why instead.
    auto state = co_await manager->get_state();
    // In any other state the failed save is dropped and the quit goes ahead.
    if (std::holds_alternative<records::CaptureState::Stopped>(state.value)) {
      co_return fail(saved.error().display_text());
    }
  }
  // With an upload queue the exit is handed over as a drain action, and the command reports
  // success once the action is pushed. The lambda holds a raw pointer, so the app must outlive the
  // queued action. Without a queue the exit is immediate.
  if (auto queue = app->try_state<uploads::PersistentUploadQueue>()) {
    co_await queue->push_drain_action([app] { app->exit(0); });
    co_return Result<void>{};
  }
  app->exit(0);
  co_return Result<void>{};
}

runtime::Awaitable<host::Answer> cmd_get_recording_state(std::shared_ptr<recording::RecordingManager> manager) {
  co_return json_answer(json::to_text(co_await manager->get_state()));
}

runtime::Awaitable<void> cmd_acknowledge_recording_reminder(std::shared_ptr<recording::RecordingManager> manager) {
  // Makes the same reset that cmd_stop_recording performs first, but leaves the recording itself
  // alone.
  co_await manager->reset_mic_detach();
}

runtime::Awaitable<host::Answer> cmd_list_windows(std::shared_ptr<recording::RecordingManager> manager) {
  co_return list_text(co_await manager->list_windows());
}

runtime::Awaitable<host::Answer> cmd_get_orchestrator_recording_state(
    std::shared_ptr<recording::RecordingOrchestrator> orchestrator) {
  // Uses the records module's own writer for the orchestrator's state, not the json::to_text that
  // cmd_get_recording_state applies to the manager's state.
  auto text = records::current_recording_to_json_text(orchestrator->current_state());
  if (!text) co_return host::Answer::error(text.error().message());
  co_return host::Answer::json(std::move(*text));
}

Result<void> cmd_signal_recording_stop(std::shared_ptr<recording::CurrentlyRecordingManager> current,
                                       std::optional<std::string> source) {
  return current->signal_stop(std::move(source));
}

Result<void> cmd_signal_recording_abort(std::shared_ptr<recording::CurrentlyRecordingManager> current) {
  return current->signal_abort();
}

Result<void> cmd_complete_recording_permissions(std::shared_ptr<recording::RequestPermissionsManager> permissions) {
  return permissions->complete_pending_decision();
}

Result<void> cmd_abort_recording_permissions(std::shared_ptr<recording::RequestPermissionsManager> permissions) {
  return permissions->cancel_pending_decision();
}

// ---- Devices --------------------------------------------------------------------

runtime::Awaitable<host::Answer> cmd_list_audio_inputs(std::shared_ptr<recording::RecordingManager> manager) {
  co_return list_text(co_await manager->list_audio_inputs());
}

runtime::Awaitable<host::Answer> cmd_list_audio_outputs(std::shared_ptr<recording::RecordingManager> manager) {
  co_return list_text(co_await manager->list_audio_outputs());
}

runtime::Awaitable<host::Answer> cmd_list_displays(std::shared_ptr<recording::RecordingManager> manager) {
  co_return list_text(co_await manager->list_displays());
}

runtime::Awaitable<Result<void>> cmd_set_audio_input(std::shared_ptr<recording::RecordingManager> manager,
                                                     std::optional<std::string> device_id) {
  // An empty device_id is forwarded as it is, leaving its meaning to the manager.
  co_return plain(co_await manager->set_audio_input(std::move(device_id)));
}

runtime::Awaitable<host::Answer> cmd_start_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                     std::shared_ptr<backend::SessionCreationApi> /*sessions*/,
                                                     std::string title, std::optional<std::string> session_id,
                                                     std::optional<std::string> associated_event_id,
                                                     std::optional<std::string> detected_platform, host::AppHost* app) {
  // A missing session is logged as empty text, and for the event only its presence is logged, not
  // the id.
  log::info(kManagerTarget, "cmd_start_recording: session={} associated_event_id_present={}",
            session_id.value_or(""), associated_event_id.has_value());
  records::StartRecordingParams params;
  params.audio_sources = records::AudioSources::Both;
  // Only the path uses the sanitized title. The analytics events below report the title as the
  // caller gave it.
  params.output_path = app->state<host::Stores>()->folder() / media::sanitize_recording_filename(title);
  // Copied, not moved, because the id is read again for the start event. detected_platform has no
  // later reader and can be moved.
  params.user_event_group_id = associated_event_id;
  params.detected_platform = std::move(detected_platform);
  json::Object started;
  started.set("recording_filename", json::Value(title));
  started.set("associated_event_id", optional_text(associated_event_id));
  started.set("audio_sources", json::Value("Both"));
  // Carries the same value as associated_event_id above. It is read from params, so this has to
  // stay ahead of the move into start_recording.
  started.set("user_event_group_id", optional_text(params.user_event_group_id));
  // Sent before the attempt, so each attempt reports a start followed by either the success or the
  // error event. A failed start counts in both desktop_start_recording and
  // desktop_start_recording_error.
  core::track_event(app->registry(), "desktop_start_recording", json::Value(std::move(started)));
  auto state = co_await manager->start_recording(std::move(params), std::move(session_id));
  if (!state) {
    // Kept as one string so that the event and the answer carry the same text.
    const std::string error = state.error().display_text();
    json::Object failed;
    failed.set("error", json::Value(error));
    failed.set("recording_filename", json::Value(title));
    core::track_event(app->registry(), "desktop_start_recording_error", json::Value(std::move(failed)));
    co_return host::Answer::error(error);
  }
  // Reached only after a successful start; a failed one returns above and leaves the pending
  // session in place.
  core::clear_pending_session(app->registry());
  core::track_event(app->registry(), "desktop_start_recording_success", std::nullopt);
  // If the state can't be written as JSON the answer is an error, although the recording has
  // started and the success event was sent.
  co_return json_answer(json::to_text(*state));
}

// ---- Audio spectrum -------------------------------------------------------------

runtime::Awaitable<host::Answer> cmd_get_audio_spectrum(host::AppHost* app) {
  auto manager = app->try_state<recording::RecordingManager>();
  // A missing manager or analyzer is not an error here: the caller gets an empty array, the same
  // shape as a spectrum without bands.
  if (!manager || !manager->audio_analyzer()) co_return host::Answer::json("[]");
  const auto& analyzer = manager->audio_analyzer();
  // When no new spectrum can be computed, the analyzer's current bands are used. The fallback
  // argument is evaluated in either case, after compute_spectrum has run.
  auto bands = analyzer->compute_spectrum().value_or(analyzer->current_bands());
  json::Array values;
  // Widening to double is exact, so it keeps the float's rounding: 0.1f becomes about 0.100000001,
  // not 0.1.
  for (float band : bands) values.emplace_back(static_cast<double>(band));
  co_return host::Answer::json(host::json_text(json::Value(std::move(values))));
}

}  // namespace tolvex::commands
