/*
 * Keeps the pending-session markers through the core functions and deletes the sessions they name
 * on the backend. The clean-up checks the store, waits for the user's marker key, reads the
 * session id and passes it to delete_session, whose status decides whether the marker goes. The
 * registry is held by reference, so it must outlive the service.
 */
#include "background/sessions.h"

#include <utility>

#include "backend/api_client.h"
#include "base/text.h"
#include "core/app_state.h"
#include "core/error_reporter.h"
#include "host/service_registry.h"
#include "log/log.h"
#include "runtime/timers.h"

namespace tolvex::background {

namespace {

// Built outside the coroutine (g++ 12 and string literals in braced
// initializers inside co_await).
net::Request delete_request(std::string url) {
  net::Request request;
  request.method = "DELETE";
  request.url = std::move(url);
  return request;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

// How long the clean-up waits for the signed-in user's id: 10 s in steps.
constexpr auto kUserWaitStep = std::chrono::milliseconds(200);
constexpr int kUserWaitSteps = 50;

}  // namespace

SessionService::SessionService(const host::Registry& registry, std::shared_ptr<backend::TolvexApiClient> api,
                               std::shared_ptr<core::PersistedDesktopAppState> app_state,
                               std::shared_ptr<core::ErrorReporter> reporter)
    : registry_(registry), api_(std::move(api)), app_state_(std::move(app_state)), reporter_(std::move(reporter)) {}

void SessionService::mark_session_pending(std::string_view session_id) const {
  core::mark_session_pending(registry_, session_id);
}

void SessionService::clear_pending_session() const { core::clear_pending_session(registry_); }

std::optional<std::string> SessionService::pending_session_key() const {
  return core::pending_session_key(registry_);
}

runtime::Awaitable<std::optional<unsigned>> SessionService::delete_session(std::string session_id) const {
  log::info(kSessionsLogTarget, "attempting session deletion: session_id={}", session_id);
  std::string error;
  std::optional<unsigned> status;
  const std::string target = api_->url("/sessions/" + percent_encode(session_id));
  // A bad URL sends nothing and leaves the status empty, which the clean-up treats like a request
  // without an answer.
  if (auto ok = backend::check_url(target); !ok) {
    error = "invalid url: " + ok.error().message();
  } else {
    auto answer = co_await api_->send_with_middleware(delete_request(target), api_->default_headers());
    if (!answer) {
      error = "request failed: " + answer.error().display_text();
    } else {
      // Set for a failing answer too: a 404 is logged and reported as an error here, yet the
      // clean-up accepts it as done.
      status = answer->status;
      if (!is_success(answer->status)) error = "request failed: status " + answer->status_text();
    }
  }
  // The error text doubles as the outcome: it is empty only after a 2xx answer.
  if (error.empty()) {
    log::info(kSessionsLogTarget, "session deletion succeeded: session_id={}", session_id);
  } else {
    const std::string text = "session deletion failed: session_id=" + session_id + " error=" + error;
    log::error(kSessionsLogTarget, "{}", text);
    core::report_error(reporter_, text);
  }
  co_return status;
}

// Takes the pointer by value so that the coroutine keeps the service alive while it sleeps and
// waits for the backend.
runtime::Awaitable<void> cleanup_pending_sessions(std::shared_ptr<SessionService> sessions) {
  auto state = sessions->app_state();
  if (!state) co_return;
  // Opened only to learn whether the store can be read before any waiting starts; the marker is
  // fetched through state further down.
  auto store = state->open();
  if (!store) {
    log::warn(kSessionsLogTarget, "cleanup_pending_sessions: failed to read keys: {}", store.error().message());
    co_return;
  }
  // The sign-in event comes before the profile fetch names the user: wait a
  // little for it.
  auto key = sessions->pending_session_key();
  // The first lookup is above, so a user already known costs no wait, and the key is looked up at
  // most 51 times.
  for (int i = 0; !key && i < kUserWaitSteps; ++i) {
    co_await runtime::sleep(kUserWaitStep);
    key = sessions->pending_session_key();
  }
  if (!key) co_return;
  auto value = state->get_value(*key);
  if (!value) co_return;
  // Stays true for a value that is not a string: it names no session to delete, and keeping it
  // would bring it back at the next sign-in.
  bool remove = true;
  if (auto id = value->as_string()) {
    const std::string session_id(*id);
    log::info(kSessionsLogTarget, "startup: found pending ghost session, deleting: session_id={}", session_id);
    const auto status = co_await sessions->delete_session(session_id);
    // For example, 204 and 404 clear the marker, while 500 or no answer keeps it.
    remove = status && (is_success(*status) || *status == 404);
  }
  if (!remove) co_return;
  // Uses the key found before the request. Calling clear_pending_session here would look the user
  // up again and, after a change of user, clear the wrong marker.
  if (auto removed = state->remove_value(*key); !removed) {
    log::warn(kSessionsLogTarget, "cleanup_pending_sessions: failed to clear key {}: {}", *key,
              removed.error().message());
  }
}

}  // namespace tolvex::background
