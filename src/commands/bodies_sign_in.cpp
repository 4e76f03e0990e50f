// The bodies over the sign-in (tokens, state, the sign-in link) and connectivity.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "backend/online_status.h"
#include "commands/bodies.h"
#include "host/app_host.h"
#include "net/http_client.h"
#include "net/status.h"

namespace tolvex::commands {

// ---- Sign-in and connectivity ---------------------------------------------------

runtime::Awaitable<Result<void>> refresh_token(std::string endpoint, std::shared_ptr<backend::AuthManager> auth) {
  // The token is looked up first, so without one the call ends before any request is built.
  auto stored = auth->refresh_token();
  if (!stored) co_return fail("No refresh token available");
  // The stored refresh token goes only to the backend itself, over TLS.
  if (!backend::is_api_host_url(endpoint)) co_return fail("refresh endpoint not allowed");
  // The 30 seconds cover the whole exchange, so a stalled server cannot keep the caller waiting
  // without end.
  net::HttpClient client({.total_timeout = std::chrono::seconds(30)});
  net::Request request;
  request.method = "POST";
  request.url = std::move(endpoint);
  request.headers.push_back({"Content-Type", "application/json"});
  json::Object body;
  body.set("refresh_token", json::Value(*stored));
  request.body = net::RequestBody::bytes(host::json_text(json::Value(std::move(body))));
  auto answer = co_await client.send(std::move(request));
  // A transport failure says nothing about the token itself, so the error is passed on and the
  // stored tokens stay as they are.
  if (!answer) co_return std::unexpected(answer.error());
  // Anything outside 200 to 299 counts as a refusal: 204 passes, while 302, 401 and 503 all enter
  // this branch.
  if (answer->status < 200 || answer->status > 299) {
    const std::string status = net::status_text(answer->status);
    // Only the copy in memory is dropped here, unlike in logout, and the status becomes part of
    // the logout reason.
    auth->clear_tokens_in_memory_only(records::LogoutReason::other("refresh_token_failed_" + status));
    co_return fail("Failed to refresh token: " + status);
  }
  auto text = co_await answer->body.read_all();
  if (!text) co_return std::unexpected(text.error());
  auto tokens = records::AuthTokens::from_json_text(*text);
  if (!tokens) co_return std::unexpected(tokens.error());
  // The tokens are replaced only after the body has been read and parsed in full. A broken or
  // cut-off answer returns earlier and leaves the old ones in use.
  auth->set_tokens(std::move(*tokens));
  co_return Result<void>{};
}

runtime::Awaitable<host::Answer> get_auth_state(std::shared_ptr<backend::AuthManager> auth) {
  co_return host::Answer::json(auth->auth_state_json());
}

runtime::Awaitable<void> logout(std::shared_ptr<backend::AuthManager> auth) {
  // This is the full clear, with the user's own action as the reason, in contrast to the
  // memory-only clear after a refused refresh.
  auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
  co_return;
}

runtime::Awaitable<bool> cmd_is_user_context_present(std::shared_ptr<backend::AuthManager> auth) {
  // The answer depends on whether a current user is known; no request is made and no token is
  // looked at here.
  co_return auth->current_user().has_value();
}

runtime::Awaitable<std::optional<std::string>> cmd_get_backend_provided_api_host(
    std::shared_ptr<backend::AuthManager> /*auth*/, host::AppHost* app) {
  co_return backend::get_backend_provided_api_host(*app);
}

runtime::Awaitable<bool> cmd_check_connectivity(std::shared_ptr<backend::OnlineStatusService> online) {
  // The probe has to finish before the status is read, otherwise the answer would reflect an
  // earlier check.
  co_await online->probe();
  co_return online->online();
}

// ---- Sign-in link ---------------------------------------------------------------

runtime::Awaitable<Result<void>> handle_auth_callback(std::string url, std::shared_ptr<backend::AuthManager> auth) {
  // Nothing is awaited here: the callback is handled in one go and its result, success or error,
  // is returned unchanged.
  co_return auth->handle_callback(url);
}

}  // namespace tolvex::commands
