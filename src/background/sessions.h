// background/sessions: the shared sessions service (the pending-session
// markers of the signed-in user and the logged backend deletion) and the
// clean-up of ghost sessions at sign-in: sessions the web UI created on the
// backend that never received their recording.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/executor.h"

namespace tolvex::host {
class Registry;
}
namespace tolvex::backend {
class TolvexApiClient;
}
namespace tolvex::core {
class PersistedDesktopAppState;
class ErrorReporter;
}  // namespace tolvex::core

namespace tolvex::background {

inline constexpr std::string_view kSessionsLogTarget = "tolvex_desktop::services::sessions";

// The sessions service. The markers are the core's
// ("pending_desktop_session_id_<user id>" in app_state.json); the user is the
// registry's core::CurrentUser, read at each call.
//
// Threading: any thread; `delete_session` is a task on the runtime.
//
//   auto sessions = std::make_shared<SessionService>(app.registry(), api, app_state, reporter);
//   sessions->mark_session_pending(id);
class SessionService {
 public:
  SessionService(const host::Registry& registry, std::shared_ptr<backend::TolvexApiClient> api,
                 std::shared_ptr<core::PersistedDesktopAppState> app_state,
                 std::shared_ptr<core::ErrorReporter> reporter);

  // Stores `session_id` under the signed-in user's marker ("mark_session_pending:
  // no authenticated user, skipping" at warning level without one).
  void mark_session_pending(std::string_view session_id) const;
  // Removes the signed-in user's marker; nothing without a user.
  void clear_pending_session() const;
  // The signed-in user's marker key; none without a user.
  [[nodiscard]] std::optional<std::string> pending_session_key() const;

  // DELETE /sessions/<id> (the id percent-encoded as one path segment) with
  // the two application headers through the middleware chain. Logs
  // "attempting session deletion: session_id=<id>", then "session deletion
  // succeeded: session_id=<id>" for a 2xx answer, otherwise "session deletion
  // failed: session_id=<id> error=<text>" at error level (also an error
  // event). Answers the status when an answer came.
  [[nodiscard]] runtime::Awaitable<std::optional<unsigned>> delete_session(std::string session_id) const;

  [[nodiscard]] const std::shared_ptr<core::PersistedDesktopAppState>& app_state() const noexcept {
    return app_state_;
  }

 private:
  const host::Registry& registry_;
  std::shared_ptr<backend::TolvexApiClient> api_;
  std::shared_ptr<core::PersistedDesktopAppState> app_state_;
  std::shared_ptr<core::ErrorReporter> reporter_;
};

// The ghost-session clean-up of a sign-in (waiting up to 10 s for the
// profile to name the user): the signed-in user's marker only
// (another user's marker waits for that user's sign-in, whose tokens can
// delete it). A marker holding a string logs "startup: found pending ghost
// session, deleting: session_id=<id>" and deletes the session; the marker is
// removed when the deletion answered 2xx or 404 (the session is gone) and
// kept otherwise, so the next sign-in tries again. A marker that holds no
// string is removed without a request. A store that cannot be opened logs
// "cleanup_pending_sessions: failed to read keys: <error>"; a failed removal
// "cleanup_pending_sessions: failed to clear key <key>: <error>" (warnings).
[[nodiscard]] runtime::Awaitable<void> cleanup_pending_sessions(std::shared_ptr<SessionService> sessions);

}  // namespace tolvex::background
