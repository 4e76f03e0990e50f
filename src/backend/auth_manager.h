// backend/auth_manager: the user's sign-in for the whole process: tokens in
// memory, the refresh token in the credential store, the current user, the
// sign-in callback and the backend-provided API host, and the current-user
// tasks.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/middleware.h"
#include "backend/sign_in_api.h"
#include "base/error.h"
#include "core/current_user.h"
#include "platform/credential_store.h"
#include "records/api_user.h"
#include "records/auth_state.h"
#include "runtime/executor.h"
#include "runtime/sync.h"

namespace tolvex::host {
class AppHost;
class Events;
}  // namespace tolvex::host

namespace tolvex::core {
class AppSettingsService;
class ErrorReporter;
class PersistedDesktopAppState;
}  // namespace tolvex::core

namespace tolvex::backend {

inline constexpr std::string_view kAuthLogTarget = "tolvex_desktop::auth";
inline constexpr std::string_view kAuthStateChangedEvent = "auth-state-changed";
inline constexpr std::string_view kRefreshTokenAccount = "refresh_token";
inline constexpr std::string_view kDefaultKeyringService = "tolvex-desktop";

// The process environment as the manager reads it: `get` a variable,
// `set_if_absent` adds one without replacing an existing value.
struct AuthEnvironment {
  std::function<std::optional<std::string>(std::string_view)> get;
  std::function<void(std::string_view, std::string_view)> set_if_absent;

  // The real process environment.
  [[nodiscard]] static AuthEnvironment process();
};

// Loads the first ".env" found in `start` or one of its parent folders into
// `env` (KEY=VALUE lines; blank lines and "#" comments skipped; an optional
// "export " prefix and surrounding quotes removed). False when none is found
// or it cannot be read.
bool load_dotenv(const std::filesystem::path& start, const AuthEnvironment& env);

// The sign-in state of the process; registered in the host registry as itself
// and as core::CurrentUser. It is the middleware chain's access-token source
// and token refresher.
//
// Neighbours: what it calls arrives in its constructor (`Neighbours`), except
// the two built after it, which call it in turn: the API (user fetches and
// the token refresh; the API client's chain asks the manager for tokens) and
// the settings service (which reads the current user). The set-up connects
// each once, right after it is built; they are held weakly, and until then the
// manager runs no user fetch and no refresh, and leaves the settings alone.
//
// Threading: every operation may be called from any thread. The state is
// guarded by one internal lock, held only for a copy or an update, never while
// the credential store is touched, an event is emitted or a task is started.
// Credential-store reads and writes run, in call order, on one serialised job
// of the blocking pool; the in-memory state and "auth-state-changed" never
// wait for them. Tokens never reach a log line, an error text or an event.
//
//   auto auth = std::make_shared<AuthManager>(AuthManager::Neighbours{
//       .runtime = rt, .events = events, .store = platform::linux_impl::secret_service_credential_store(),
//       .app_state = app_state, .reporter = reporter});
//   auth->connect_api(api);                         // once the API client is built
//   auth->init();                                   // restores the sign-in
//   auth->set_tokens({.access_token = a, .refresh_token = r});
//   auto state = auth->auth_state();                // tokens always none
class AuthManager final : public core::CurrentUser,
                          public AccessTokenSource,
                          public TokenRefresher,
                          public std::enable_shared_from_this<AuthManager> {
 public:
  struct Options {
    // The application identifier naming the credential-store entry.
    std::string identifier = "com.tolvex.desktop";
    AuthEnvironment env = AuthEnvironment::process();
    // Where the developer sign-in starts looking for ".env".
    std::filesystem::path working_dir = std::filesystem::current_path();
  };

  struct Neighbours {
    runtime::Runtime& runtime;  // the credential worker and the user fetches
    host::Events& events;       // "auth-state-changed"
    std::shared_ptr<platform::CredentialStore> store;
    // The stored sign-in API host. Null where no sign-in link is handled (the
    // minimal instance): the callback then signs in and reports the host as
    // not stored.
    std::shared_ptr<core::PersistedDesktopAppState> app_state;
    // Told about a failed credential-store write; may be null.
    std::shared_ptr<core::ErrorReporter> reporter;
  };

  explicit AuthManager(Neighbours neighbours);
  AuthManager(Neighbours neighbours, Options options);
  ~AuthManager() override;
  AuthManager(const AuthManager&) = delete;
  AuthManager& operator=(const AuthManager&) = delete;

  // The neighbours built after the manager (see the class comment).
  void connect_api(const std::shared_ptr<SignInApi>& api);
  void connect_settings(const std::shared_ptr<core::AppSettingsService>& settings);

  // Restores the sign-in at start-up: from the credential store, or (while
  // DISABLE_KEYRING is set) from DEV_ACCESS_TOKEN / DEV_REFRESH_TOKEN after
  // loading ".env". The stored token is read on the credential worker.
  void init();
  void set_tokens(records::AuthTokens tokens);
  void clear_tokens(records::LogoutReason reason);
  void clear_tokens_in_memory_only(records::LogoutReason reason);
  void set_current_user(std::optional<records::ApiUser> user);

  [[nodiscard]] records::AuthState auth_state() const;
  // The state as "auth-state-changed" carries it and `get_auth_state`
  // answers: the written AuthState, plus "keyring_unavailable": true while
  // the credential store refuses the refresh token (the sign-in then lasts
  // for this run only).
  [[nodiscard]] std::string auth_state_json() const;
  [[nodiscard]] bool keyring_unavailable() const { return keyring_unavailable_.load(); }
  [[nodiscard]] std::optional<std::string> access_token() const override;
  [[nodiscard]] std::optional<std::string> refresh_token() const;
  [[nodiscard]] std::optional<records::ApiUser> current_user() const override;
  [[nodiscard]] bool is_authenticated() const override;
  [[nodiscard]] bool has_identity(std::string_view id, std::optional<std::string_view> email) const override;
  [[nodiscard]] std::string keyring_service_name() const;
  [[nodiscard]] bool keyring_disabled() const;

  // TokenRefresher: POST /users/me/token with the refresh token in force. A
  // new token is stored with that refresh token; an answer without token, or
  // a 401, clears the tokens in memory only; other failures change nothing.
  [[nodiscard]] runtime::Awaitable<std::optional<std::string>> refresh_access_token() override;

  // A receiver of the current-user channel (starts at the present value).
  [[nodiscard]] runtime::WatchReceiver<std::optional<records::ApiUser>> subscribe_user() const;

  // The sign-in link tolvex://auth/callback?access_token=..&refresh_token=..[&api_host=..].
  // The accepted api_host (or its removal) is stored before the tokens are
  // published, so the user fetch they start goes to that host; a failed host
  // write still signs in and is the callback's error.
  [[nodiscard]] Result<void> handle_callback(std::string_view url);

  // Blocks until the credential worker has run every job queued so far (for
  // tests and the orderly end of the process).
  void wait_for_credential_store() const;

 private:
  struct Worker;

  // Changes the state and publishes it as one step: `change` runs under the
  // state lock and answers whether anything changed; then the current user
  // goes to the watch channel (when `user_changed`) and the state is emitted.
  // Publications never overtake each other, so the last event and the
  // channel's value always show the latest state.
  void update_and_publish(const std::function<bool(records::AuthState&)>& change, bool user_changed);
  // Emits the unchanged state again (the keyring's reachability changed).
  void republish();
  [[nodiscard]] std::string state_json(const records::AuthState& snapshot) const;
  void start_user_fetch(bool refresh_token_changed);
  void fetch_finished();
  void post_credential_job(std::function<void()> job);
  [[nodiscard]] runtime::Awaitable<void> run_user_fetch();
  [[nodiscard]] std::shared_ptr<SignInApi> api() const;
  [[nodiscard]] std::shared_ptr<core::AppSettingsService> settings() const;

  runtime::Runtime& runtime_;
  host::Events& events_;
  std::shared_ptr<platform::CredentialStore> store_;
  std::shared_ptr<core::PersistedDesktopAppState> app_state_;
  std::shared_ptr<core::ErrorReporter> reporter_;
  Options options_;

  mutable std::mutex links_mutex_;  // guards api_ and settings_
  std::weak_ptr<SignInApi> api_;
  std::weak_ptr<core::AppSettingsService> settings_;

  std::mutex publish_mutex_;  // orders publications; taken before mutex_
  mutable std::mutex mutex_;  // guards state_, tokens_generation_, fetch_running_, fetch_queued_
  records::AuthState state_;
  // Counts the changes of the tokens (stores and sign-outs), so that the
  // start-up read applies only when nothing changed them while it ran.
  std::uint64_t tokens_generation_ = 0;
  bool fetch_running_ = false;
  bool fetch_queued_ = false;
  // The last write of the refresh token failed.
  std::atomic<bool> keyring_unavailable_{false};

  runtime::WatchSender<std::optional<records::ApiUser>> user_tx_;
  std::shared_ptr<Worker> worker_;
};

// The stored sign-in API host, exactly as stored; none without app state
// (null), when the key is absent or its value is not a string.
[[nodiscard]] std::optional<std::string> get_backend_provided_api_host(const core::PersistedDesktopAppState* state);
// Writes (a host) or removes (none) the key `api_host` of app_state.json.
// Errors: "failed to set backend provided API host: " / "failed to clear
// backend provided API host: " + the store's text.
[[nodiscard]] Result<void> set_backend_provided_api_host(core::PersistedDesktopAppState& state,
                                                         std::optional<std::string> host);
// The stored host as a base URL: the allowed-API-host pattern must match the
// whole text; "https://" is put in front of a text without scheme. A text that
// does not match gives none and is logged once at warning level.
[[nodiscard]] std::optional<std::string> backend_provided_base_url(const core::PersistedDesktopAppState* state);
// The same over the registered core::PersistedDesktopAppState (the setter
// throws host::StateNotManaged when none is registered).
[[nodiscard]] std::optional<std::string> get_backend_provided_api_host(host::AppHost& app);
[[nodiscard]] Result<void> set_backend_provided_api_host(host::AppHost& app, std::optional<std::string> host);
[[nodiscard]] std::optional<std::string> backend_provided_base_url(host::AppHost& app);

// The current user, waiting at most `limit` for one to be published.
[[nodiscard]] runtime::Awaitable<std::optional<records::ApiUser>> wait_for_current_user(
    std::shared_ptr<AuthManager> auth, std::chrono::milliseconds limit = std::chrono::seconds(5));
// The current user's id, "unknown" without one.
[[nodiscard]] std::string current_user_id(host::AppHost& app);

}  // namespace tolvex::backend
