// The bodies over the service's meeting sessions: creation, the pending title,
// deletion and the calendar association.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "backend/api_client.h"
#include "commands/bodies.h"
#include "commands/bodies_common.h"
#include "core/app_state.h"
#include "core/error_reporter.h"
#include "host/app_host.h"
#include "log/log.h"
#include "records/uuid.h"
#include "recording/recording_manager.h"

namespace tolvex::commands {
namespace {

using bodies_detail::kManagerTarget;
using bodies_detail::plain;

constexpr std::string_view kSessionsTarget = "tolvex_desktop::services::sessions";

// Text in its quoted debug form: quoted, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view text) {
  // The result opens and closes with a plain quote, and the loop rewrites only the characters
  // listed in the switch. For example, the five characters a, quote, b, newline, c come out as
  // "a\"b\nc" on one log line. Bytes of multi-byte characters match no case and pass through
  // unchanged.
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A missing value prints as None without quotes, while an empty string prints as Some(""), so the
// log tells the two apart.
std::string optional_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + debug_quoted(*text) + ")" : "None";
}

// Only the Recording and Stopped alternatives carry a session id, and that id may itself be empty.
// Every other state gives nullopt, so a caller cannot tell "no capture" from "a capture without a
// session".
std::optional<std::string> session_of(const records::CaptureState& state) {
  if (const auto* recording = std::get_if<records::CaptureState::Recording>(&state.value)) return recording->session_id;
  if (const auto* stopped = std::get_if<records::CaptureState::Stopped>(&state.value)) return stopped->session_id;
  return std::nullopt;
}

}  // namespace

// A failed creation is not returned as an error: the caller just gets nullopt, while the details
// go to the log and the error reporter.
runtime::Awaitable<std::optional<std::string>> cmd_create_desktop_session(
    std::shared_ptr<backend::SessionCreationApi> sessions, std::string title, host::AppHost* app) {
  // The meeting id is made locally, before the request, so that it exists even when the service
  // never answers with a session id. The failure path below depends on that.
  const std::string meeting_id = "desktop-" + records::Uuid::new_v4().to_string();
  auto created = co_await sessions->create_session(std::move(title), meeting_id);
  // The hook is optional, so both paths below test it before use and creation works without it.
  auto frames = app->try_state<backend::FrameUploaderHook>();
  if (created) {
    log::info(kSessionsTarget, "desktop session created: session_id={}", *created);
    // The new session is marked pending before the next suspension point, so the mark is in place
    // by the time the caller receives the id.
    core::mark_session_pending(app->registry(), *created);
    if (frames) co_await frames->set_current_session(std::nullopt);
    co_return std::move(*created);
  }
  const std::string text = "create_desktop_session error: " + created.error().message();
  log::error(kSessionsTarget, "{}", text);
  core::report_error(app->registry(), text);
  // With no session id to use, the hook is given the local meeting id, the same one that was sent
  // in the failed request. The success path passes nullopt instead.
  if (frames) co_await frames->set_current_session(meeting_id);
  co_return std::nullopt;
}

runtime::Awaitable<void> cmd_set_recording_title(std::shared_ptr<recording::RecordingManager> manager,
                                                 std::shared_ptr<backend::TolvexApiClient> api, std::string title) {
  // The id comes from the capture state at this moment, so a title set while nothing is recording
  // is stored without a session.
  auto session_id = session_of(co_await manager->get_state());
  log::info(kManagerTarget, "[pending_title] set to {} (session_id={})", debug_quoted(title), optional_debug(session_id));
  // The title is stored before anything is sent, so it stays pending if there is no session yet or
  // the request fails.
  manager->set_pending_title(recording::PendingTitle{.title = title, .session_id = session_id});
  auto pending = manager->pending_title();
  // Without a session there is nothing to send to; the command ends here and the title stays with
  // the manager.
  if (!pending || !pending->session_id) co_return;
  const std::string session = *pending->session_id;
  log::info(kManagerTarget, "[pending_title] flushing {} to session {}", debug_quoted(pending->title), session);
  auto sent = co_await api->update_session_title(session, pending->title);
  // A failed flush is only logged, since this command returns nothing. Leaving early skips the
  // clear below, which keeps the title pending.
  if (!sent) {
    log::warn(kManagerTarget, "[pending_title] flush failed for session {}: {}", session, sent.error().message());
    co_return;
  }
  // The clear that follows is handed the snapshot that was sent, not a fresh read, because another
  // call may store a different title while the request is suspended.
  log::info(kManagerTarget, "[pending_title] flushed successfully to session {}", session);
  (void)manager->clear_pending_title_if(*pending);
}

runtime::Awaitable<Result<void>> cmd_delete_recording(std::shared_ptr<backend::SessionCreationApi> sessions,
                                                      std::shared_ptr<recording::RecordingManager> manager,
                                                      host::AppHost* app) {
  // The state is held in a local because the pointer taken from it below points into this object.
  auto state = co_await manager->get_state();
  // The service is asked only for a stopped recording that has a session id. In every other case
  // control goes straight to the manager's own deletion.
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
  // Reached when the service deleted the session or there was none to delete. The local deletion
  // comes last because a failed remote one must still find the recording in place.
  co_return plain(co_await manager->delete_recording());
}

runtime::Awaitable<void> cmd_associate_session_with_user_event_group(
    std::shared_ptr<backend::SessionCreationApi> sessions, std::string session_id, std::string group_id,
    host::AppHost* app) {
  log::info(kSessionsTarget, "attempting session association: session_id={} user_event_group_id={}", session_id,
            group_id);
  auto linked = co_await sessions->associate_session_with_user_event_group(session_id, group_id);
  // Both outcomes return nothing, so the caller cannot see a failure; it shows up only in the log
  // and the error report.
  if (linked) {
    log::info(kSessionsTarget, "session association succeeded: session_id={} user_event_group_id={}", session_id,
              group_id);
    co_return;
  }
  const std::string text = "session association failed: session_id=" + session_id +
                           " user_event_group_id=" + group_id + " error=" + linked.error().message();
  log::error(kSessionsTarget, "{}", text);
  core::report_error(app->registry(), text);
}

}  // namespace tolvex::commands
