// The bodies over the recording, permission, sign-in and shell services.
#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "audio/audio_analyzer.h"
#include "core/app_state.h"
#include "host/store.h"
#include "base/text.h"
#include "media/filename.h"
#include "media/mp4_tags.h"
#include "records/uuid.h"
#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "net/http_client.h"
#include "net/status.h"
#include "backend/online_status.h"
#include "commands/bodies.h"
#include "core/analytics.h"
#include "core/analytics_opt_in.h"
#include "core/crash_detection.h"
#include "core/error_reporter.h"
#include "core/forced_update_blocker.h"
#include "core/log_package.h"
#include "core/notification_service.h"
#include "core/toolbar.h"
#include "host/app_host.h"
#include "log/log.h"
#include "platform/registry.h"
#include "records/exit_state.h"
#include "records/recording_state.h"
#include "recording/currently_recording.h"
#include "recording/orchestrator.h"
#include "recording/permissions.h"
#include "recording/recording_manager.h"
#include "recording/request_permissions.h"
#include "uploads/queue_store.h"
#include "uploads/recording_files.h"
#include "uploads/report_assets.h"
#include "uploads/requests.h"
#include "uploads/uploads.h"

namespace tolvex::commands {
namespace {

// Implements the command layer for recording, sessions, permissions, sign-in, the upload queue and
// support. A command takes its services as arguments or looks them up in the app host, awaits
// them, and turns the outcome into a plain value, a Result or a host::Answer holding JSON text.
// Services fetched with try_state are optional and their step is skipped when they are absent,
// while those fetched with state are used straight away. Recording flows share state through
// RecordingManager: start, stop, save and delete act on its capture state, and session commands
// add the backend side. Deleting uploads goes through one helper that cancels a session locally
// before it touches the backend.
constexpr std::string_view kSessionsTarget = "tolvex_desktop::services::sessions";
constexpr std::string_view kManagerTarget = "tolvex_desktop::recording::manager";

// Text in its quoted debug form: quoted, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text) {
  // The text a"b comes out as "a\"b", with the outer quotes added here, so an empty string is
  // still visible in a log line as a pair of quotes.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      // Bytes without a case above are copied one by one, which keeps multi-byte UTF-8 characters
      // intact.
      default: out += c;
    }
  }
  return out + "\"";
}

// Keeps an absent value apart from an empty one in the logs: no value prints None, while an empty
// string prints Some("").
std::string optional_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

// Recording and Stopped are the two states asked for a session id. Another state gives nullopt,
// and so does one of these two when no backend session was attached, so callers can't tell the
// cases apart.
std::optional<std::string> session_of(const records::CaptureState& state) {
  if (const auto* recording = std::get_if<records::CaptureState::Recording>(&state.value)) return recording->session_id;
  if (const auto* stopped = std::get_if<records::CaptureState::Stopped>(&state.value)) return stopped->session_id;
  return std::nullopt;
}

constexpr std::string_view kQueueTarget = "tolvex_desktop::services::upload_queue";

// UTC as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, as few as
// show every non-zero digit.
std::string rfc3339_utc(runtime::SystemTime now) {
  using namespace std::chrono;
  // Fixing the unit to nanoseconds makes the fraction below a nine-digit number whatever the tick
  // of the system clock is.
  const auto ns = time_point_cast<nanoseconds>(now);
  // Rounds down rather than towards zero, so a time before 1970 falls on the earlier day and its
  // time of day stays positive. One nanosecond before the epoch gives the previous day at
  // 23:59:59.999999999.
  const auto day = floor<days>(ns);
  const year_month_day ymd(day);
  const hh_mm_ss<nanoseconds> tod(ns - day);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  auto fraction = static_cast<std::uint64_t>(tod.subseconds().count());
  if (fraction != 0) {
    // The zero padding keeps the place value of the digits: 5 ms is 5000000 ns, which must become
    // "005000000" and not "5000000".
    std::string digits = fmt::format("{:09}", fraction);
    // Trailing groups of three zeros are dropped while more than three digits remain. "005000000"
    // shrinks to "005", and "001500000" stops at "001500" because its last group is then "500".
    std::size_t keep = 9;
    while (keep > 3 && digits.compare(keep - 3, 3, "000") == 0) keep -= 3;
    out += "." + digits.substr(0, keep);
  }
  // The offset is a literal, which is right because the input is UTC and no zone conversion takes
  // place.
  return out + "+00:00";
}

// Adds the session to the cancelled set, drops its queue items (announcing
// the rest), its frames and, when signed in and online, its backend session.
runtime::Awaitable<Result<void>> cancel_upload_by_session_id(uploads::PersistentUploadQueue& queue,
                                                              host::AppHost& app, const std::string& session_id) {
  // Comes before the list is read, so the session is already marked as cancelled during the later
  // awaits, when other work may run.
  co_await queue.cancel_session(session_id);
  auto items = co_await queue.get_all_items();
  if (!items) co_return std::unexpected(items.error());
  std::vector<records::QueueItem> removed;
  std::vector<records::QueueItem> rest;
  // Splits the list by moving its items out, so *items must not be read after this loop. An item
  // without a session id compares unequal to the given id and lands in rest.
  for (auto& item : *items) {
    (item.metadata.session_id == session_id ? removed : rest).push_back(std::move(item));
  }
  // With no match the stored queue stays as it is and no update is announced. With a match the
  // save comes first, so a failed save returns before listeners hear of a list that was not
  // stored.
  if (!removed.empty()) {
    if (auto saved = co_await queue.save_items(rest); !saved) co_return std::unexpected(saved.error());
    co_await queue.emit_queue_updated(rest);
  }
  // The frame uploader is optional here. Its pending data may be filed under the session id or
  // under an offline id, so both kinds of key are cleared.
  if (auto frames = app.try_state<uploads::FrameUploader>()) {
    co_await frames->clear_pending_item(session_id, std::nullopt);
    for (const auto& item : removed) {
      // Offline ids are known only from the removed items, which is why those were kept after the
      // queue was saved.
      if (item.metadata.offline_id) co_await frames->clear_pending_item(std::nullopt, item.metadata.offline_id);
    }
  }
  auto api = app.try_state<backend::TolvexApiClient>();
  auto auth = app.try_state<backend::AuthManager>();
  auto online = app.try_state<backend::OnlineStatusService>();
  // The sign-in test comes before the probe, so a signed-out user causes no network traffic here.
  if (api && auth && auth->is_authenticated() && online) {
    // The probe has to finish before online() is read, so that the decision rests on a current
    // result and not on an earlier one.
    co_await online->probe();
    if (online->online()) {
      const std::string target = api->url("/sessions/" + session_id);
      // The session id is pasted into the address, so the result is checked before use. A bad
      // address is logged and the delete request is skipped, but the command goes on.
      if (auto ok = backend::check_url(target); !ok) {
        log::warn(kQueueTarget, "cancel_upload_by_session_id: failed to delete remote session {}: {}", session_id,
                  ok.error().message());
      } else {
        (void)co_await api->delete_remote_session(session_id);
      }
    }
  }
  // Reached with or without a remote deletion. What makes this helper fail is reading or saving
  // the local queue, not the backend.
  co_return Result<void>{};
}

// An absent text becomes a default json::Value, so the key still appears in the analytics object.
json::Value optional_text(const std::optional<std::string>& text) { return text ? json::Value(*text) : json::Value(); }

template <class T>
Result<T> plain(core::RecordingResult<T> result) {
  // Reduces the typed recording error to its display text, which is what command callers receive.
  if (!result) return fail(result.error().display_text());
  // A void result has no value to move out, so that case needs its own branch for the template to
  // compile.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// JSON text as the answer, or the writer's failure.
host::Answer json_answer(Result<std::string> text) {
  if (!text) return host::Answer::error(text.error().message());
  return host::Answer::json(std::move(*text));
}

// A list of records as its JSON text, or the recording error's display text.
template <class T>
host::Answer list_text(core::RecordingResult<std::vector<T>> result) {
  if (!result) return host::Answer::error(result.error().display_text());
  return json_answer(json::to_text(*result));
}

// Decodes the text sequence by sequence and rejects stray or missing continuation bytes, overlong
// forms, surrogates and values above U+10FFFF. Empty text is valid. cmd_stop_recording relies on
// it before putting a path into JSON.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      // The variable min holds the smallest code point that needs this sequence length. It is
      // compared after decoding to catch characters written with too many bytes.
      extra = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000;
    } else {
      return false;
    }
    // The index i + extra is that of the sequence's last byte, so this stops the loop below from
    // reading past the end. A lone 0xC3 has size 1 and extra 1, and 0 + 1 >= 1 rejects it.
    if (i + extra >= text.size()) return false;
    // The shifted mask strips the length marker from the lead byte: 0x1F, 0x0F or 0x07 for one,
    // two or three further bytes. For E2 82 AC it leaves 2, and the loop then builds 0x82 and
    // 0x20AC.
    char32_t cp = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    // The bytes C0 80 decode to 0, which is below 0x80, and so fail as overlong. Surrogates are
    // refused because they are halves of UTF-16 pairs and not characters.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

host::Answer permissions_answer(core::RecordingResult<capture::PermissionsGranted> granted) {
  if (!granted) return host::Answer::error(granted.error().display_text());
  return host::Answer::json(records::PermissionsState::serialize(granted->microphone, granted->system_audio));
}

// Saves the gathered flags with one of them set; the save's outcome.
Result<void> mark_gathered(recording::PermissionsService& permissions, bool microphone, bool system) {
  // Loads the stored flags first, so that the one not being set keeps its value. A false argument
  // means "leave as it is"; clearing is done by cmd_reset_permissions_gathered_state.
  auto state = permissions.load_permissions_state();
  if (microphone) state.microphone = true;
  if (system) state.system = true;
  return permissions.save_permissions_state(state);
}

// Strict UTF-16LE to UTF-8: an unpaired surrogate is an error.
Result<std::string> utf8_of_utf16(std::span<const char16_t> units) {
  std::string out;
  // One byte per unit is exact for ASCII text. Other text needs more, and the string then grows by
  // itself.
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      // A high surrogate must be followed by a low one. The length test comes first, so the last
      // unit is not read past.
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return fail("invalid utf-16: lone surrogate found");
      }
      // Joins the pair and steps over its second unit. For D83D DE00 the sum is 0x10000 + 0xF400 +
      // 0x200 = 0x1F600.
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return fail("invalid utf-16: lone surrogate found");
    }
    // The size of the code point picks one to four bytes, with six bits in each continuation byte.
    // U+1F600 takes the last branch and becomes F0 9F 98 80.
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Shows the numeric status in the error text, so status 2 reads WIN32_ERROR(2).
std::string win32_error(platform::RegistryStatus status) { return "WIN32_ERROR(" + std::to_string(status) + ")"; }

}  // namespace

// ---- The app ------------------------------------------------------------------

runtime::Awaitable<void> cmd_force_quit(std::shared_ptr<recording::RecordingManager> /*manager*/, host::AppHost* app) {
  // Exits without stopping or saving a recording; the manager argument is unused.
  // cmd_try_quit_while_recording is the path that saves first.
  app->exit(0);
  co_return;
}

// ---- Analytics, error reporting, crash, forced-update blocker -------------------

void cmd_set_mixpanel_enabled(host::AppHost* app, bool enabled) { app->state<core::AnalyticsOptIn>()->set_enabled(enabled); }

// Reads the same AnalyticsOptIn state that cmd_set_mixpanel_enabled writes.
runtime::Awaitable<bool> cmd_is_mixpanel_enabled(host::AppHost* app) {
  co_return app->state<core::AnalyticsOptIn>()->is_enabled();
}

void cmd_track_mixpanel_event(std::shared_ptr<core::Analytics> analytics, std::string event,
                              std::optional<json::Value> properties) {
  analytics->track(event, std::move(properties));
}

void set_sentry_user(host::AppHost* app, std::optional<std::string> user_id) {
  // Without a registered error reporter this does nothing, and the caller is not told.
  if (auto reporter = app->try_state<core::ErrorReporter>()) reporter->set_user(std::move(user_id));
}

bool cmd_check_crash_detected(std::shared_ptr<core::CrashDetection> detector) { return detector->take_crash_detected(); }

void cmd_set_forced_update_blocker(bool blocking, std::shared_ptr<core::ForcedUpdateBlocker> blocker) {
  blocker->set_blocking(blocking);
}

// ---- Recording ------------------------------------------------------------------

runtime::Awaitable<void> cmd_orchestrate_start_recording(std::shared_ptr<recording::RecordingOrchestrator> orchestrator,
                                                         std::optional<records::UserEventGroup> event,
                                                         std::optional<std::string> detected_platform,
                                                         host::AppHost* app) {
  // Only the calendar event and the platform are filled in; the other fields keep their defaults.
  // The task is spawned and not awaited, so the command returns before the recording is under way
  // and can't report how it went. Progress is read through cmd_get_orchestrator_recording_state.
  records::RecordingState initial;
  initial.associated_event = std::move(event);
  initial.detected_platform = std::move(detected_platform);
  (void)app->runtime().spawn(recording::orchestrate_recording_task(std::move(orchestrator), std::move(initial)));
  co_return;
}

runtime::Awaitable<Result<json::Value>> cmd_stop_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                           std::optional<std::string> detached_platform) {
  // Resets the mic-detach state before stopping, with the same call that acknowledging the
  // reminder makes.
  co_await manager->reset_mic_detach();
  auto stopped = co_await manager->stop_recording(std::move(detached_platform), std::nullopt, true, std::nullopt);
  if (!stopped) co_return fail(stopped.error().display_text());
  auto path = stopped->file_path.u8string();
  // The path comes as char8_t text, while the JSON value takes char, so the bytes are copied over
  // unchanged.
  std::string path_text(path.begin(), path.end());
  // Linux file names may hold arbitrary bytes, but JSON text must be valid UTF-8. The recording is
  // already stopped at this point, so the error concerns the reply and does not undo the stop.
  if (!valid_utf8(path_text)) co_return fail("path contains invalid UTF-8 characters");
  auto metadata = json::to_value(stopped->metadata);
  if (!metadata) co_return std::unexpected(metadata.error());
  // The caller gets a two-element array, path first and metadata second, so the order is part of
  // the contract.
  co_return json::Value(json::Array{json::Value(std::move(path_text)), std::move(*metadata)});
}

runtime::Awaitable<Result<void>> cmd_save_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                    std::string name) {
  co_return plain(co_await manager->save_recording(std::move(name)));
}

runtime::Awaitable<void> cmd_abort_recording(std::shared_ptr<recording::RecordingManager> manager,
                                             records::StopReason reason) {
  co_await manager->cancel_recording(reason);
}

runtime::Awaitable<Result<void>> cmd_try_quit_while_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                              std::string name, host::AppHost* app) {
  (void)co_await manager->stop_recording(true, std::nullopt);
  // The save is tried whatever the stop returned, because a recording may already have been
  // stopped earlier. The capture state, not the stop result, decides below whether quitting is
  // held back.
  auto saved = co_await manager->save_recording(std::move(name));
  if (!saved) {
    // A recording the save could not queue is still Stopped: quitting now
    // would lose it, so the user hears why instead.
    auto state = co_await manager->get_state();
    // In another state there is no stopped recording left to lose, so a failed save does not keep
    // the app from closing.
    if (std::holds_alternative<records::CaptureState::Stopped>(state.value)) {
      co_return fail(saved.error().display_text());
    }
  }
  if (auto queue = app->try_state<uploads::PersistentUploadQueue>()) {
    // Hands the exit to the queue as a drain action, so the queue decides when it runs and this
    // command can answer first. The action holds a plain pointer, so the host must outlive it.
    co_await queue->push_drain_action([app] { app->exit(0); });
    co_return Result<void>{};
  }
  // Without an upload queue there is nothing to wait for, so the app exits here.
  app->exit(0);
  co_return Result<void>{};
}

runtime::Awaitable<host::Answer> cmd_get_recording_state(std::shared_ptr<recording::RecordingManager> manager) {
  co_return json_answer(json::to_text(co_await manager->get_state()));
}

runtime::Awaitable<void> cmd_acknowledge_recording_reminder(std::shared_ptr<recording::RecordingManager> manager) {
  // Acknowledging clears the mic-detach state and leaves the recording itself alone.
  co_await manager->reset_mic_detach();
}

runtime::Awaitable<host::Answer> cmd_list_windows(std::shared_ptr<recording::RecordingManager> manager) {
  co_return list_text(co_await manager->list_windows());
}

runtime::Awaitable<host::Answer> cmd_get_orchestrator_recording_state(
    std::shared_ptr<recording::RecordingOrchestrator> orchestrator) {
  // Reads the orchestrator's own view of the recording, which has its own JSON writer.
  // cmd_get_recording_state answers from RecordingManager's capture state instead, so the two
  // replies are not interchangeable.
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
  co_return plain(co_await manager->set_audio_input(std::move(device_id)));
}

runtime::Awaitable<host::Answer> cmd_start_recording(std::shared_ptr<recording::RecordingManager> manager,
                                                     std::shared_ptr<backend::SessionCreationApi> /*sessions*/,
                                                     std::string title, std::optional<std::string> session_id,
                                                     std::optional<std::string> associated_event_id,
                                                     std::optional<std::string> detected_platform, host::AppHost* app) {
  // A missing session id is logged as empty text, and the event id is logged only as present or
  // not.
  log::info(kManagerTarget, "cmd_start_recording: session={} associated_event_id_present={}",
            session_id.value_or(""), associated_event_id.has_value());
  records::StartRecordingParams params;
  // Both audio sources are fixed here, and the "Both" sent to analytics below is written by hand,
  // so the two have to be changed together.
  params.audio_sources = records::AudioSources::Both;
  // The title is free text, so it is turned into a file name before it is joined to the folder.
  // Analytics gets the title as typed.
  params.output_path = app->state<host::Stores>()->folder() / media::sanitize_recording_filename(title);
  // Copied and not moved, because the analytics object below reads associated_event_id again.
  // detected_platform has no later use here and is moved.
  params.user_event_group_id = associated_event_id;
  params.detected_platform = std::move(detected_platform);
  json::Object started;
  started.set("recording_filename", json::Value(title));
  started.set("associated_event_id", optional_text(associated_event_id));
  started.set("audio_sources", json::Value("Both"));
  // Carries the same value as associated_event_id, under a second key. It must be read before
  // params is moved into start_recording.
  started.set("user_event_group_id", optional_text(params.user_event_group_id));
  core::track_event(app->registry(), "desktop_start_recording", json::Value(std::move(started)));
  auto state = co_await manager->start_recording(std::move(params), std::move(session_id));
  if (!state) {
    // The same text goes to analytics and to the caller, so a failure seen by the user can be
    // matched with its event.
    const std::string error = state.error().display_text();
    json::Object failed;
    failed.set("error", json::Value(error));
    failed.set("recording_filename", json::Value(title));
    core::track_event(app->registry(), "desktop_start_recording_error", json::Value(std::move(failed)));
    co_return host::Answer::error(error);
  }
  // Undoes the mark that cmd_create_desktop_session set, now that a recording is running. A failed
  // start returns earlier and leaves the mark in place.
  core::clear_pending_session(app->registry());
  core::track_event(app->registry(), "desktop_start_recording_success", std::nullopt);
  co_return json_answer(json::to_text(*state));
}

// ---- Sessions -------------------------------------------------------------------

runtime::Awaitable<std::optional<std::string>> cmd_create_desktop_session(
    std::shared_ptr<backend::SessionCreationApi> sessions, std::string title, host::AppHost* app) {
  // The id is made here, before the request, so that there is a usable identifier even if the
  // backend can't be reached. A fresh UUID keeps two sessions with the same title apart.
  const std::string meeting_id = "desktop-" + records::Uuid::new_v4().to_string();
  auto created = co_await sessions->create_session(std::move(title), meeting_id);
  auto frames = app->try_state<backend::FrameUploaderHook>();
  if (created) {
    log::info(kSessionsTarget, "desktop session created: session_id={}", *created);
    // Marks the session as created but not yet recording; cmd_start_recording clears the mark
    // after a successful start.
    core::mark_session_pending(app->registry(), *created);
    if (frames) co_await frames->set_current_session(std::nullopt);
    co_return std::move(*created);
  }
  // The caller sees just nullopt on failure, so the reason is written to the log and sent to the
  // error reporter.
  const std::string text = "create_desktop_session error: " + created.error().message();
  log::error(kSessionsTarget, "{}", text);
  core::report_error(app->registry(), text);
  // With no backend session, frames are filed under the local meeting id made above.
  if (frames) co_await frames->set_current_session(meeting_id);
  co_return std::nullopt;
}

runtime::Awaitable<void> cmd_set_recording_title(std::shared_ptr<recording::RecordingManager> manager,
                                                 std::shared_ptr<backend::TolvexApiClient> api, std::string title) {
  // The id may be absent, for example when no recording has started or it has no backend session.
  // The title is then stored and not sent.
  auto session_id = session_of(co_await manager->get_state());
  log::info(kManagerTarget, "[pending_title] set to {} (session_id={})", debug_quoted(title), optional_debug(session_id));
  // The title is stored before the request, so it is kept when there is no session yet or when
  // sending fails.
  manager->set_pending_title(recording::PendingTitle{.title = title, .session_id = session_id});
  // Reads back what the manager now holds and sends that, so the title sent and the one later
  // offered for clearing are the same pair.
  auto pending = manager->pending_title();
  if (!pending || !pending->session_id) co_return;
  const std::string session = *pending->session_id;
  log::info(kManagerTarget, "[pending_title] flushing {} to session {}", debug_quoted(pending->title), session);
  auto sent = co_await api->update_session_title(session, pending->title);
  // The pending title stays in the manager after a failure. The command has no result, so the log
  // is where the failure shows.
  if (!sent) {
    log::warn(kManagerTarget, "[pending_title] flush failed for session {}: {}", session, sent.error().message());
    co_return;
  }
  // The conditional clear below receives the pair that was sent, because another title may have
  // been stored while the request was awaited.
  log::info(kManagerTarget, "[pending_title] flushed successfully to session {}", session);
  (void)manager->clear_pending_title_if(*pending);
}

runtime::Awaitable<Result<void>> cmd_delete_recording(std::shared_ptr<backend::SessionCreationApi> sessions,
                                                      std::shared_ptr<recording::RecordingManager> manager,
                                                      host::AppHost* app) {
  auto state = co_await manager->get_state();
  // The backend session is deleted before the local recording, and only for a stopped recording
  // that has one. Other cases go straight to the local deletion.
  if (const auto* stopped = std::get_if<records::CaptureState::Stopped>(&state.value); stopped && stopped->session_id) {
    const std::string id = *stopped->session_id;
    log::info(kSessionsTarget, "attempting session deletion: session_id={}", id);
    auto deleted = co_await sessions->delete_session(id);
    if (deleted) {
      log::info(kSessionsTarget, "session deletion succeeded: session_id={}", id);
    } else {
      const std::string text = "session deletion failed: session_id=" + id + " error=" + deleted.error().message();
      log::error(kSessionsTarget, "{}", text);
      core::report_error(app->registry(), text);
      // The service keeps the meeting, so the recording stays too: the user
      // sees the failure and can try again.
      co_return fail(text);
    }
  }
  // Reached when the backend session is gone or there was none to delete, so a kept recording
  // still has its session.
  co_return plain(co_await manager->delete_recording());
}

runtime::Awaitable<void> cmd_associate_session_with_user_event_group(
    std::shared_ptr<backend::SessionCreationApi> sessions, std::string session_id, std::string group_id,
    host::AppHost* app) {
  log::info(kSessionsTarget, "attempting session association: session_id={} user_event_group_id={}", session_id,
            group_id);
  auto linked = co_await sessions->associate_session_with_user_event_group(session_id, group_id);
  if (linked) {
    log::info(kSessionsTarget, "session association succeeded: session_id={} user_event_group_id={}", session_id,
              group_id);
    co_return;
  }
  // The command returns nothing, so a failed link is known only through the log and the error
  // reporter. Both ids are in the text so that the link can be traced.
  const std::string text = "session association failed: session_id=" + session_id +
                           " user_event_group_id=" + group_id + " error=" + linked.error().message();
  log::error(kSessionsTarget, "{}", text);
  core::report_error(app->registry(), text);
}

// ---- Permissions ----------------------------------------------------------------

Result<void> cmd_open_permission_settings(recording::PermissionPane pane,
                                          std::shared_ptr<platform::SoundSettings> settings) {
  return recording::open_permission_settings(pane, *settings);
}

host::Answer cmd_get_permissions_gathered_state(std::shared_ptr<recording::PermissionsService> permissions) {
  auto state = permissions->load_permissions_state();
  // Written by hand because two booleans need no escaping. With just the microphone gathered the
  // text is {"microphone":true,"system":false}.
  return host::Answer::json(std::string(R"({"microphone":)") + (state.microphone ? "true" : "false") +
         R"(,"system":)" + (state.system ? "true" : "false") + "}");
}

Result<void> cmd_reset_permissions_gathered_state(std::shared_ptr<recording::PermissionsService> permissions) {
  // With both flags cleared, cmd_check_permissions answers false for both without asking the
  // recorder, until a flag is marked again.
  return permissions->save_permissions_state({.microphone = false, .system = false});
}

bool cmd_check_accessibility_permission(std::shared_ptr<core::Analytics> analytics,
                                        std::shared_ptr<recording::AccessibilityTrust> trust) {
  const bool trusted = trust->is_trusted();
  // The event is sent on each check that finds the permission granted, not just when it changes,
  // so repeated checks repeat it.
  if (trusted) analytics->track("desktop_ax_permission_enabled", std::nullopt);
  return trusted;
}

void cmd_request_accessibility_permission(std::shared_ptr<core::Analytics> analytics,
                                          std::shared_ptr<recording::AccessibilityTrust> trust) {
  analytics->track("desktop_ax_permission_requested", std::nullopt);
  trust->request();
}

runtime::Awaitable<host::Answer> cmd_check_permissions(std::shared_ptr<recording::PermissionsService> permissions) {
  auto state = permissions->load_permissions_state();
  // If neither permission was gathered, the answer is a fixed pair of false values and the
  // recorder is left out.
  if (!state.microphone && !state.system) {
    co_return host::Answer::json(records::PermissionsState::serialize(false, false));
  }
  // The flags tell the recorder which permissions to look at, so one that was not gathered is
  // passed as false.
  co_return permissions_answer(co_await permissions->recorder()->check_permissions(state.microphone, state.system));
}

runtime::Awaitable<host::Answer> cmd_mark_microphone_permission_gathered(
    std::shared_ptr<recording::PermissionsService> permissions) {
  // Taken before marking, to learn the system flag for the check below. mark_gathered loads the
  // state again for its own update.
  auto state = permissions->load_permissions_state();
  if (auto saved = mark_gathered(*permissions, true, false); !saved) {
    co_return host::Answer::error(saved.error().message());
  }
  // The microphone is passed as true by hand, because this copy of the state was loaded before the
  // flag was saved.
  co_return permissions_answer(co_await permissions->recorder()->check_permissions(true, state.system));
}

runtime::Awaitable<host::Answer> cmd_mark_screen_permission_gathered(
    std::shared_ptr<recording::PermissionsService> permissions) {
  auto state = permissions->load_permissions_state();
  // A flag that could not be saved ends the command before the check, so the reply does not claim
  // a state that was not stored.
  if (auto saved = mark_gathered(*permissions, false, true); !saved) {
    co_return host::Answer::error(saved.error().message());
  }
  // Mirrors the microphone command: system is passed as true by hand, and the microphone flag
  // comes from the copy loaded before the save.
  co_return permissions_answer(co_await permissions->recorder()->check_permissions(state.microphone, true));
}

// The gathered flag is set before the request, so later checks include the microphone whatever the
// user decides. A failed save of the flag does not stop the request.
runtime::Awaitable<Result<bool>> cmd_request_microphone_permission(
    std::shared_ptr<recording::PermissionsService> permissions) {
  (void)mark_gathered(*permissions, true, false);
  // The service reports the outcome to the permission-modal tracker.
  auto outcome = co_await permissions->request_microphone_permission();
  if (!outcome) co_return fail(outcome.error().display_text());
  // False is the fixed reply for a request that returned without an error. It does not say whether
  // access was granted; cmd_check_permissions gives that.
  co_return false;
}

runtime::Awaitable<Result<bool>> cmd_request_system_audio_permission(
    std::shared_ptr<recording::PermissionsService> permissions) {
  (void)mark_gathered(*permissions, false, true);
  // The system flag was set just before, so later checks cover system audio even if this request
  // fails.
  auto outcome = co_await permissions->request_system_audio_permission();
  if (!outcome) co_return fail(outcome.error().display_text());
  co_return false;
}

runtime::Awaitable<host::Answer> cmd_get_permission_debug_info() {
  // The reply is a constant; no service is asked.
  co_return host::Answer::json(R"({"bundle_identifier":"linux","mic_status":"N/A"})");
}

Result<std::string> get_device_id(std::shared_ptr<platform::Registry> registry) {
  using namespace platform;
  // The value is read in two calls, first its type and size and then its data. Once the key is
  // open, each way out closes it; a failed open returns with nothing to close.
  RegistryKey key;
  auto status = registry->open_key(RegistryHive::local_machine, registry_detail::kCryptographyKey,
                                   registry_access::read, key);
  if (status != registry_status::success) return fail("Failed to open registry key: " + win32_error(status));
  RegistryValueInfo info;
  // Passing no buffer asks for the type and byte count alone, which are needed to size the buffer.
  status = registry->query_value(key, registry_detail::kMachineGuid, RegistryText::wide, std::nullopt, info);
  if (status != registry_status::success) {
    (void)registry->close_key(key);
    return fail("Failed to query registry value size: " + win32_error(status));
  }
  // Checked before the bytes are treated as text, since a value of another type would decode to
  // nonsense.
  if (info.type != registry_type::sz) {
    (void)registry->close_key(key);
    return fail("MachineGuid is not a string value");
  }
  // The size is in bytes and a UTF-16 unit takes two: 74 bytes give 37 units, room for 36
  // characters and a terminating NUL. The zero fill means unwritten units end the text.
  std::vector<char16_t> units(info.size_bytes / 2, u'\0');
  // A byte view of the same storage, so units must not be resized until the second query is done.
  std::span<std::byte> buffer(reinterpret_cast<std::byte*>(units.data()), units.size() * sizeof(char16_t));
  status = registry->query_value(key, registry_detail::kMachineGuid, RegistryText::wide, buffer, info);
  (void)registry->close_key(key);
  // The key was closed just before this test, so success and failure both release it.
  if (status != registry_status::success) return fail("Failed to read registry value: " + win32_error(status));
  // Registry strings may be stored with or without a terminating NUL. The scan stops at the first
  // NUL or at the end of the buffer, and so handles both.
  std::size_t end = 0;
  while (end < units.size() && units[end] != u'\0') ++end;
  auto text = utf8_of_utf16(std::span<const char16_t>(units.data(), end));
  if (!text) return fail("Failed to convert MachineGuid to string: " + text.error().message());
  return text;
}

// ---- Sign-in and connectivity ---------------------------------------------------

runtime::Awaitable<Result<void>> refresh_token(std::string endpoint, std::shared_ptr<backend::AuthManager> auth) {
  auto stored = auth->refresh_token();
  // Without a stored token there is nothing to send, so the command ends before the endpoint is
  // looked at.
  if (!stored) co_return fail("No refresh token available");
  // The stored refresh token goes only to the backend itself, over TLS.
  if (!backend::is_api_host_url(endpoint)) co_return fail("refresh endpoint not allowed");
  // The limit covers the whole exchange, so a stalled server ends in an error and not in an
  // endless wait.
  net::HttpClient client({.total_timeout = std::chrono::seconds(30)});
  net::Request request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.headers.push_back({"Content-Type", "application/json"});
  json::Object body;
  body.set("refresh_token", json::Value(*stored));
  request.body = net::RequestBody::bytes(host::json_text(json::Value(std::move(body))));
  auto answer = co_await client.send(std::move(request));
  // No answer at all says nothing about the token, so the current tokens stay and a later try can
  // still work.
  if (!answer) co_return std::unexpected(answer.error());
  if (answer->status < 200 || answer->status > 299) {
    const std::string status = net::status_text(answer->status);
    // A status outside 200 to 299 counts as a refusal, server errors included, and drops the
    // tokens through the memory-only call, not the clear_tokens used by logout. The status goes
    // into the logout reason.
    auth->clear_tokens_in_memory_only(records::LogoutReason::other("refresh_token_failed_" + status));
    co_return fail("Failed to refresh token: " + status);
  }
  auto text = co_await answer->body.read_all();
  if (!text) co_return std::unexpected(text.error());
  auto tokens = records::AuthTokens::from_json_text(*text);
  if (!tokens) co_return std::unexpected(tokens.error());
  // The tokens are replaced after the whole body was read and parsed. A cut-off or malformed reply
  // returns earlier and leaves the old ones in use.
  auth->set_tokens(std::move(*tokens));
  co_return Result<void>{};
}

runtime::Awaitable<host::Answer> get_auth_state(std::shared_ptr<backend::AuthManager> auth) {
  co_return host::Answer::json(auth->auth_state_json());
}

runtime::Awaitable<void> logout(std::shared_ptr<backend::AuthManager> auth) {
  // A user's own logout uses the full clear, with its own reason, unlike a failed refresh.
  auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
  co_return;
}

runtime::Awaitable<bool> cmd_is_user_context_present(std::shared_ptr<backend::AuthManager> auth) {
  // Tests just whether a user is loaded, not whether the tokens still work.
  co_return auth->current_user().has_value();
}

runtime::Awaitable<std::optional<std::string>> cmd_get_backend_provided_api_host(
    std::shared_ptr<backend::AuthManager> /*auth*/, host::AppHost* app) {
  co_return backend::get_backend_provided_api_host(*app);
}

runtime::Awaitable<bool> cmd_check_connectivity(std::shared_ptr<backend::OnlineStatusService> online) {
  // Runs a new probe before reading the flag, so the reply reflects the connection now and may
  // take as long as the probe does.
  co_await online->probe();
  co_return online->online();
}

// ---- Toolbar, notification, spectrum --------------------------------------------

runtime::Awaitable<Result<void>> show_toolbar(host::AppHost* app) {
  co_return co_await app->state<core::Toolbar>()->show_toolbar();
}

runtime::Awaitable<Result<void>> hide_toolbar(host::AppHost* app) {
  co_return co_await app->state<core::Toolbar>()->hide_toolbar();
}

runtime::Awaitable<Result<void>> dismiss_toolbar(host::AppHost* app) {
  co_return co_await app->state<core::Toolbar>()->dismiss_toolbar();
}

runtime::Awaitable<Result<void>> set_toolbar_size(host::AppHost* app, WindowSize size) {
  co_return co_await app->state<core::Toolbar>()->set_toolbar_size(size.width, size.height);
}

runtime::Awaitable<Result<void>> show_notification(std::shared_ptr<core::NotificationService> service,
                                                   records::InteractiveNotificationPayload payload) {
  co_return co_await service->show_interactive(std::move(payload));
}

// The result of the resize is dropped, so a failure does not reach the caller.
runtime::Awaitable<void> resize_notification(std::shared_ptr<core::NotificationService> service, std::string id,
                                             std::uint32_t width, std::uint32_t height) {
  (void)co_await service->resize_interactive(std::move(id), width, height);
}

runtime::Awaitable<Result<void>> dismiss_notification(std::shared_ptr<core::NotificationService> service,
                                                      std::optional<std::string> source) {
  co_return co_await service->dismiss_interactive(std::move(source));
}

runtime::Awaitable<host::Answer> cmd_get_audio_spectrum(host::AppHost* app) {
  auto manager = app->try_state<recording::RecordingManager>();
  // A missing manager and a missing analyzer both give an empty list, so the caller can draw
  // nothing instead of handling an error.
  if (!manager || !manager->audio_analyzer()) co_return host::Answer::json("[]");
  const auto& analyzer = manager->audio_analyzer();
  // If no spectrum can be computed at this moment, the current bands are returned in its place, so
  // the reply still holds values.
  auto bands = analyzer->compute_spectrum().value_or(analyzer->current_bands());
  json::Array values;
  for (float band : bands) values.emplace_back(static_cast<double>(band));
  co_return host::Answer::json(host::json_text(json::Value(std::move(values))));
}

// ---- Upload queue ---------------------------------------------------------------

runtime::Awaitable<host::Answer> cmd_get_upload_queue(std::shared_ptr<uploads::PersistentUploadQueue> queue) {
  auto items = co_await queue->get_all_items();
  if (!items) co_return host::Answer::error(items.error().message());
  json::Array values;
  // The items are moved into the view builder and can't be used afterwards.
  for (const auto& view : co_await queue->views(std::move(*items))) {
    auto value = view.to_value();
    // One item that can't be converted fails the whole reply, so a caller does not mistake a
    // partial list for the full queue.
    if (!value) co_return host::Answer::error(value.error().message());
    values.push_back(std::move(*value));
  }
  co_return host::Answer::json(host::json_text(json::Value(std::move(values))));
}

runtime::Awaitable<Result<std::string>> cmd_retry_failed_upload(std::shared_ptr<uploads::PersistentUploadQueue> queue,
                                                                std::string item_id) {
  // Surrounding whitespace is trimmed before parsing. The parsed id is used from here on, so the
  // log and the reply show it in one uniform form.
  auto id = records::Uuid::parse(ascii_trim(item_id));
  if (!id) co_return fail("invalid uuid: " + id.error().message());
  log::info(kQueueTarget, "Retrying failed upload for item {}", id->to_string());
  if (auto retried = co_await queue->retry_failed_item(*id); !retried) co_return std::unexpected(retried.error());
  // The time is taken after the retry was accepted, so it marks when the item was queued again and
  // not when an upload ran.
  co_return "retry enqueued for item " + id->to_string() + " at " + rfc3339_utc(runtime::clock().utc_now());
}

runtime::Awaitable<Result<void>> cmd_delete_pending_upload(std::shared_ptr<uploads::PersistentUploadQueue> queue,
                                                           records::Uuid item_id,
                                                           std::shared_ptr<uploads::FrameUploader> frames,
                                                           host::AppHost* app) {
  auto items = co_await queue->get_all_items();
  if (!items) co_return std::unexpected(items.error());
  auto found = std::find_if(items->begin(), items->end(), [&](const auto& item) { return item.id == item_id; });
  // An unknown id is an error and not a silent success, and it is found out before anything is
  // changed.
  if (found == items->end()) co_return fail("item " + item_id.to_string() + " not found in upload queue");
  // Kept as a snapshot, because the file paths are needed after the queue entry has been removed.
  const records::QueueItem item = *found;
  log::info(kQueueTarget, "Deleting pending upload for item {}", item_id.to_string());
  // The helper drops the queue items that share this session, not just the requested one. An item
  // without a session skips it and is handled by the steps below.
  if (item.metadata.session_id) {
    if (auto cancelled = co_await cancel_upload_by_session_id(*queue, *app, *item.metadata.session_id); !cancelled) {
      co_return cancelled;
    }
  }
  // Runs for items with and without a session, and passes both ids together, whichever of them are
  // set.
  co_await frames->clear_pending_item(item.metadata.session_id, item.metadata.offline_id);
  // The entry goes before the files. If removing it fails, the files stay, so a remaining entry
  // does not point at a deleted recording.
  if (auto removed = co_await queue->remove_item(item_id); !removed) co_return removed;
  // A named job: g++ 12 destroys a capturing lambda made inside a co_await
  // expression twice.
  auto remove_files = [&item] {
    uploads::delete_recording_files(item.source);
    uploads::delete_unrecorded_merge(item);
  };
  // File deletion may block, so it runs away from the async threads. It is awaited, which keeps
  // item alive for the reference that the job holds.
  co_await app->runtime().spawn_blocking(remove_files);
  co_return Result<void>{};
}

runtime::Awaitable<Result<void>> cmd_delete_recording_file_by_session_id(
    std::shared_ptr<uploads::PersistentUploadQueue> queue, std::string session_id, host::AppHost* app) {
  log::info(kQueueTarget, "Deleting recording file for session_id {}", session_id);
  // A failed cancellation returns here and leaves the file on disk, since its upload may still be
  // queued.
  if (auto cancelled = co_await cancel_upload_by_session_id(*queue, *app, session_id); !cancelled) {
    co_return cancelled;
  }
  auto settings = app->try_state<core::AppSettingsService>();
  auto tags = app->try_state<media::Mp4Tags>();
  auto reporter = app->try_state<core::ErrorReporter>();
  // Both services are needed to find the file. If one is absent, the file step is skipped and the
  // command still succeeds, with the upload cancelled.
  if (settings && tags) {
    // Captures locals by reference, which works because the await below keeps this frame alive
    // until the job ends. The settings are read through a callback, so that happens inside the
    // job.
    auto remove_file = [&] {
      uploads::delete_recording_file_by_session_id(
          session_id, [&] { return settings->get_persisted_settings(); }, *tags,
          uploads::FileReports{.reporter = reporter.get()});
    };
    co_await app->runtime().spawn_blocking(remove_file);
  }
  co_return Result<void>{};
}

runtime::Awaitable<host::Answer> cmd_save_report_asset(host::AppHost* app, std::string url,
                                                       std::string default_name) {
  auto saved = co_await app->state<uploads::ReportAssetSaver>()->save(std::move(url), std::move(default_name));
  // The failure is sent as a JSON value and not as plain text, so the caller can tell kinds of
  // error apart.
  if (!saved) co_return host::Answer::failure_json(host::json_text(saved.error().to_value()));
  co_return host::Answer::json(host::json_string(*saved));
}

Result<void> cmd_rename_pending_upload(std::shared_ptr<uploads::PersistentUploadQueue> queue, records::Uuid id,
                                       std::string title, host::AppHost* app) {
  // This command is not a coroutine, so it runs the rename as a task and blocks the calling thread
  // until it ends. The outer result tells whether the task itself failed.
  auto renamed = app->runtime().spawn(queue->rename_item(id, std::move(title))).wait_blocking();
  if (!renamed) return std::unexpected(renamed.error());
  // The inner result is that of the rename, for example a failure to change the item.
  return *renamed;
}

// ---- Sign-in link ---------------------------------------------------------------

runtime::Awaitable<Result<void>> handle_auth_callback(std::string url, std::shared_ptr<backend::AuthManager> auth) {
  co_return auth->handle_callback(url);
}

// ---- Support and logs -----------------------------------------------------------

namespace {
constexpr std::string_view kSupportTarget = "tolvex_desktop::support::support_tickets_client";
}  // namespace

runtime::Awaitable<host::Answer> cmd_get_ticket_fields(host::AppHost* app) {
  auto fields = co_await app->state<backend::TolvexApiClient>()->get_zendesk_ticket_fields();
  if (!fields) {
    // The prefixed text goes to the log and to the caller alike, so both can be matched.
    const std::string text = "API error: " + fields.error().message();
    log::error(kSupportTarget, "get_ticket_fields failed: {}", text);
    co_return host::Answer::error(text);
  }
  co_return host::Answer::json(records::ticket_fields_to_json_text(*fields));
}

runtime::Awaitable<Result<void>> cmd_submit_support_ticket(
    host::AppHost* app, std::string subject, std::string description,
    std::optional<std::vector<records::CustomFieldValue>> custom_fields, std::vector<std::string> tags) {
  log::info(kSupportTarget, "submit_support_ticket: starting (subject={})", subject);
  auto api = app->state<backend::TolvexApiClient>();
  log::info(kSupportTarget, "Packaging logs for support ticket...");
  auto archive = co_await app->state<core::LogPackager>()->log_archive(core::LogArchiveKind::support);
  // A ticket is not sent without its logs: if packing fails, the command ends before the backend
  // is contacted.
  if (!archive) {
    log::error(kSupportTarget, "submit_support_ticket failed: {}", archive.error().message());
    co_return std::unexpected(archive.error());
  }
  // Logged before the next call, which moves the bytes out of the archive; the size would no
  // longer be right afterwards.
  log::info(kSupportTarget, "Submitting support request with {} ({} bytes)...", archive->name, archive->bytes.size());
  auto sent = co_await api->create_zendesk_request(std::move(subject), std::move(description),
                                                   std::move(archive->bytes), archive->name,
                                                   std::move(custom_fields), std::move(tags));
  if (!sent) {
    const std::string text = "API error: " + sent.error().message();
    log::error(kSupportTarget, "submit_support_ticket failed: {}", text);
    co_return fail(text);
  }
  log::info(kSupportTarget, "Support request submitted successfully");
  co_return Result<void>{};
}

runtime::Awaitable<Result<void>> cmd_submit_crash_report(host::AppHost* app) {
  log::info(kSupportTarget, "submit_crash_report: starting");
  auto api = app->state<backend::TolvexApiClient>();
  log::info(kSupportTarget, "Packaging recent logs for crash report...");
  auto archive = co_await app->state<core::LogPackager>()->log_archive(core::LogArchiveKind::crash);
  if (!archive) {
    log::error(kSupportTarget, "submit_crash_report failed: {}", archive.error().message());
    co_return std::unexpected(archive.error());
  }
  log::info(kSupportTarget, "Uploading crash report {} ({} bytes)...", archive->name, archive->bytes.size());
  // Shared by the failures after packing, so the log line and the returned error carry the same
  // prefixed text.
  auto failed = [](std::string text) -> Result<void> {
    text = "API error: " + text;
    log::error(kSupportTarget, "submit_crash_report failed: {}", text);
    return fail(std::move(text));
  };
  // The upload takes two steps: the backend hands out an address with form fields, and the archive
  // is then posted there and not through the API client.
  auto presign = co_await api->generate_crash_report_presigned_post();
  if (!presign) co_return failed(presign.error().message());
  const auto key_field = presign->fields.find("key");
  // The key is used here for the log and the report. If the field is missing the upload still goes
  // ahead, with "unknown" standing in for the name.
  const std::string key = key_field == presign->fields.end() ? "unknown" : key_field->second;
  auto uploaded = co_await uploads::upload_to_storage(presign->url, presign->fields, archive->name,
                                                      uploads::StorageContent::bytes(std::move(archive->bytes)),
                                                      nullptr);
  if (!uploaded) co_return failed(uploaded.error().message);
  // Sent after a successful upload, so the key in the message points at an archive that was
  // stored. Without a reporter the upload still counts as done.
  if (auto reporter = app->try_state<core::ErrorReporter>()) {
    reporter->capture_message(core::ReportLevel::warning, "Crash report uploaded: key=" + key, {});
  }
  log::info(kSupportTarget, "Crash report uploaded successfully (key={})", key);
  co_return Result<void>{};
}

// ---- Logs -----------------------------------------------------------------------

runtime::Awaitable<Result<void>> cmd_package_logs(host::AppHost* app) {
  co_return co_await app->state<core::LogPackager>()->package_logs();
}

}  // namespace tolvex::commands
