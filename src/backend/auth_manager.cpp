/*
 * Keeps the sign-in state in memory, mirrors the refresh token in a credential store and announces
 * changes to the page and to subscribers. Tokens come from the store at start, from environment
 * variables, from a callback link or from a renewal; each arrival starts a user fetch, which fills
 * in the current user if it succeeds. Changes of the state go through `update_and_publish`, which
 * takes `publish_mutex_` before `mutex_`. Store access is queued on one worker, so it never blocks
 * the caller and keeps its order. The free functions at the end deal with the API host a callback
 * link may name.
 */
#include "backend/auth_manager.h"

#include <boost/url/parse.hpp>

#include <cstdlib>
#include <fstream>
#include <map>

#include "backend/api_client.h"
#include "base/text.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "core/config.h"
#include "core/error_reporter.h"
#include "host/app_host.h"
#include "host/events.h"
#include "json/debug.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/paths.h"

namespace tolvex::backend {

namespace {

std::string_view trim(std::string_view s) { return ascii_trim(s, " \t\r"); }

// Query pairs into a table; a repeated key keeps its last value.
std::map<std::string, std::string, std::less<>> read_query(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // With no '&' left the rest becomes empty, which ends the loop after this piece.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    auto eq = piece.find('=');
    // Splitting comes before decoding, so an encoded '&' or '=' stays inside its key or value.
    // Without '=' the whole piece is the key: "a=1&b&a=2" gives a = "2" and b = "".
    std::string key = percent_decode(piece.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? std::string() : percent_decode(piece.substr(eq + 1), true);
    out[std::move(key)] = std::move(value);
  }
  return out;
}

// The state as callers and "auth-state-changed" see it: the tokens left out.
records::AuthState without_tokens(const records::AuthState& state) {
  // Fields are copied one by one, so a field added to the record stays hidden from callers until
  // it is copied here too.
  records::AuthState out;
  out.is_authenticated = state.is_authenticated;
  out.current_user = state.current_user;
  out.logout_reason = state.logout_reason;
  return out;
}

// The change of a sign-out: no tokens, no user, and the reason; `generation`
// counts the token changes.
auto signed_out(records::LogoutReason& reason, std::uint64_t& generation) {
  // The closure refers to the caller's `reason` and moves it out: it must run once at most, and
  // before the caller returns. It changes the counter without locking, as `update_and_publish`
  // runs it under `mutex_`.
  return [&reason, &generation](records::AuthState& state) {
    ++generation;
    state.tokens.reset();
    state.is_authenticated = false;
    state.current_user.reset();
    state.logout_reason = std::move(reason);
    return true;
  };
}

}  // namespace

// The last argument 0 of `setenv` keeps a variable that is already set, so the real environment
// wins over a ".env" file. The names and values are copied into strings because a string view need
// not end in a null character.
AuthEnvironment AuthEnvironment::process() {
  return AuthEnvironment{
      .get = platform::environment_variable,
      .set_if_absent =
          [](std::string_view name, std::string_view value) {
            (void)::setenv(std::string(name).c_str(), std::string(value).c_str(), 0);
          },
  };
}

// Climbs from `start` to the root and reads only the nearest ".env"; files further up are not
// merged in. Returns true once a file has been read, and false when none is found or the nearest
// one cannot be opened.
bool load_dotenv(const std::filesystem::path& start, const AuthEnvironment& env) {
  std::error_code ec;
  // A relative path would run out of parents at its own first part; the absolute one can be
  // climbed to the root.
  std::filesystem::path folder = std::filesystem::absolute(start, ec);
  if (ec) return false;
  for (;;) {
    std::filesystem::path candidate = folder / ".env";
    if (std::filesystem::is_regular_file(candidate, ec)) {
      std::ifstream in(candidate);
      if (!in) return false;
      std::string line;
      while (std::getline(in, line)) {
        std::string_view text = trim(line);
        if (text.empty() || text.front() == '#') continue;
        // Example: the line `export KEY = "a b"` sets KEY to `a b`. Lines without '=' or with an
        // empty key are passed over.
        if (text.starts_with("export ")) text = trim(text.substr(7));
        auto eq = text.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = trim(text.substr(0, eq));
        std::string_view value = trim(text.substr(eq + 1));
        // The size test keeps a lone quote character from matching itself as both ends, which
        // would make the length below wrap around.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
          value = value.substr(1, value.size() - 2);
        }
        if (!key.empty()) env.set_if_absent(key, value);
      }
      return true;
    }
    // The parent of the root is the root itself, so the comparison is what ends the climb there.
    if (!folder.has_parent_path() || folder.parent_path() == folder) return false;
    folder = folder.parent_path();
  }
}

// The serialised credential-store worker: jobs run in posting order, one at a
// time, inside one blocking-pool job that drains the queue.
struct AuthManager::Worker {
  explicit Worker(runtime::Runtime& runtime) : rt(runtime) {}

  runtime::Runtime& rt;
  std::mutex mutex;  // guards jobs and running
  std::condition_variable idle;
  std::deque<std::function<void()>> jobs;
  // True from the post that starts a drain until that drain finds the queue empty; this is what
  // limits the worker to one drain at a time.
  bool running = false;

  // The drain shares ownership of the worker, so jobs already posted still run after the manager
  // is gone.
  static runtime::Awaitable<void> drain(std::shared_ptr<Worker> self) {
    auto loop = [self] {
      for (;;) {
        std::function<void()> job;
        {
          std::lock_guard lock(self->mutex);
          // The empty test and the reset of `running` share one lock with `post`. A new job is
          // therefore either seen by this drain or finds `running` false and starts another; with
          // separate locks it could be left in the queue with nobody to run it.
          if (self->jobs.empty()) {
            self->running = false;
            self->idle.notify_all();
            return;
          }
          job = std::move(self->jobs.front());
          self->jobs.pop_front();
        }
        // Runs without the lock, so other threads, and the job itself, can post meanwhile.
        job();
      }
    };
    co_await self->rt.spawn_blocking(loop);
  }

  static void post(const std::shared_ptr<Worker>& self, std::function<void()> job) {
    {
      std::lock_guard lock(self->mutex);
      self->jobs.push_back(std::move(job));
      // The active drain will reach the new job, so no second one is started.
      if (self->running) return;
      self->running = true;
    }
    (void)self->rt.spawn(drain(self));
  }

  // Must not be called from inside a job: `running` stays true until the drain ends, so the job
  // would wait for itself.
  void wait_idle() {
    std::unique_lock lock(mutex);
    idle.wait(lock, [&] { return !running && jobs.empty(); });
  }
};

AuthManager::AuthManager(Neighbours neighbours) : AuthManager(std::move(neighbours), Options{}) {}

AuthManager::AuthManager(Neighbours neighbours, Options options)
    : runtime_(neighbours.runtime),
      events_(neighbours.events),
      store_(std::move(neighbours.store)),
      app_state_(std::move(neighbours.app_state)),
      reporter_(std::move(neighbours.reporter)),
      options_(std::move(options)),
      user_tx_(runtime::watch<std::optional<records::ApiUser>>(std::nullopt).first),
      worker_(std::make_shared<Worker>(runtime_)) {}

// Does not wait for queued jobs. Those that need the manager hold it weakly and skip that part
// once it is gone.
AuthManager::~AuthManager() = default;

// Only a weak link is kept. When the client is gone `api()` gives null, and user fetch and token
// renewal then do nothing.
void AuthManager::connect_api(const std::shared_ptr<SignInApi>& api) {
  std::lock_guard lock(links_mutex_);
  api_ = api;
}

void AuthManager::connect_settings(const std::shared_ptr<core::AppSettingsService>& settings) {
  std::lock_guard lock(links_mutex_);
  settings_ = settings;
}

std::shared_ptr<SignInApi> AuthManager::api() const {
  std::lock_guard lock(links_mutex_);
  return api_.lock();
}

std::shared_ptr<core::AppSettingsService> AuthManager::settings() const {
  std::lock_guard lock(links_mutex_);
  return settings_.lock();
}

// Read, write and remove all use this name; if it changed between runs, a token stored earlier
// would not be found.
std::string AuthManager::keyring_service_name() const {
  return options_.identifier.empty() ? std::string(kDefaultKeyringService) : options_.identifier;
}

// The presence of the variable counts, not its value: "0" disables the keyring as well.
bool AuthManager::keyring_disabled() const { return options_.env.get && options_.env.get("DISABLE_KEYRING"); }

void AuthManager::post_credential_job(std::function<void()> job) { Worker::post(worker_, std::move(job)); }

void AuthManager::wait_for_credential_store() const { worker_->wait_idle(); }

// Uses one of two sources. With the keyring enabled the stored refresh token is read in the
// background and this returns at once; otherwise a ".env" file is loaded and the two development
// tokens are used if both are non-empty. The manager must already be owned by a shared pointer, as
// the job takes a weak one from it.
void AuthManager::init() {
  const bool disabled = keyring_disabled();
  const std::string service = keyring_service_name();
  log::info(kAuthLogTarget, "AuthManager init: keyring_disabled={} service={}", disabled, service);
  if (!disabled) {
    log::info(kAuthLogTarget, "loading refresh token from keychain, service={}", service);
    // The generation at the time of asking. If it is 4 here and a sign-in makes it 5 before the
    // read ends, the job finds 5 instead of 4 and leaves the newer state alone.
    std::uint64_t begun = 0;
    {
      std::lock_guard lock(mutex_);
      begun = tokens_generation_;
    }
    std::weak_ptr<AuthManager> weak = weak_from_this();
    post_credential_job([weak, service, store = store_, begun] {
      auto stored = store->read(service, kRefreshTokenAccount);
      // A failed read and an empty store end alike: the state stays as it is and nothing is
      // published.
      if (!stored || !*stored) return;
      auto self = weak.lock();
      if (!self) return;
      // The read can take long (the keyring may ask to be unlocked): a
      // sign-in or sign-out made meanwhile is newer and stays.
      bool applied = false;
      self->update_and_publish(
          [&](records::AuthState& state) {
            if (self->tokens_generation_ != begun) return false;
            // The store holds no access token, so `access_token()` gives an empty string, not
            // nullopt, until a renewal supplies one.
            state.tokens = records::AuthTokens{.access_token = "", .refresh_token = std::move(**stored)};
            state.is_authenticated = true;
            applied = true;
            return true;
          },
          false);
      if (!applied) {
        log::debug(kAuthLogTarget, "stored refresh token not applied: the sign-in changed while it was read");
        return;
      }
      // Runs after the state is set, because a fetched user is dropped while `is_authenticated` is
      // false.
      self->start_user_fetch(true);
    });
    return;
  }
  if (!load_dotenv(options_.working_dir, options_.env)) return;
  auto access = options_.env.get("DEV_ACCESS_TOKEN");
  auto refresh = options_.env.get("DEV_REFRESH_TOKEN");
  if (access && refresh && !access->empty() && !refresh->empty()) {
    set_tokens({.access_token = std::move(*access), .refresh_token = std::move(*refresh)});
  }
}

// Queues a store write if the refresh token is new, then publishes the signed-in state, then
// starts a user fetch. It does not wait for the write, so a failing store does not hold up the
// sign-in.
void AuthManager::set_tokens(records::AuthTokens tokens) {
  bool should_persist = true;
  {
    std::lock_guard lock(mutex_);
    // Must be compared before the state below is overwritten. A renewal passes the refresh token
    // already held and so causes no store write.
    should_persist = !state_.tokens || state_.tokens->refresh_token != tokens.refresh_token;
  }
  const bool disabled = keyring_disabled();
  const std::string service = keyring_service_name();
  log::info(kAuthLogTarget, "set_tokens: disable_keyring={} should_persist={} service={}", disabled, should_persist,
            service);
  if (!disabled && should_persist) {
    log::info(kAuthLogTarget, "storing refresh token in keychain, service={}", service);
    std::weak_ptr<AuthManager> weak = weak_from_this();
    // The job gets its own copy of the refresh token, since `tokens` is moved into the state
    // below, perhaps before the job runs.
    post_credential_job([weak, store = store_, service, secret = tokens.refresh_token, reporter = reporter_] {
      auto written = store->write(service, kRefreshTokenAccount, secret);
      if (!written) {
        std::string text = "Failed to store tokens in keyring: " + written.error().message();
        log::error(kAuthLogTarget, "{}", text);
        if (reporter) reporter->capture_error(text);
      }
      // The page tells the user once that this sign-in lasts only for the
      // run; a store that takes a later write counts as reachable again.
      if (auto self = weak.lock(); self && self->keyring_unavailable_.exchange(!written) != !written) {
        // Reached only when the flag flips, as `exchange` returns the old value. A first failure
        // publishes, further failures do not, and the next success publishes once more.
        self->republish();
      }
    });
  }
  update_and_publish(
      [this, &tokens](records::AuthState& state) {
        // Counted under the same lock as the token change, so a store read begun by `init` cannot
        // miss it.
        ++tokens_generation_;
        state.tokens = std::move(tokens);
        state.is_authenticated = true;
        state.logout_reason.reset();
        return true;
      },
      false);
  start_user_fetch(should_persist);
}

// The removal is queued behind earlier writes, so a write still waiting cannot put the token back
// afterwards. Memory is cleared at once, without waiting for the store.
void AuthManager::clear_tokens(records::LogoutReason reason) {
  log::info(kAuthLogTarget, "clear_tokens: clearing tokens from memory and keyring. Reason: {}", reason.log_name());
  if (!keyring_disabled()) {
    post_credential_job([store = store_, service = keyring_service_name()] {
      (void)store->remove(service, kRefreshTokenAccount);
    });
  }
  update_and_publish(signed_out(reason, tokens_generation_), true);
}

// The stored refresh token stays, so the next `init` with the keyring enabled tries it again. Used
// when a renewal fails, where `clear_tokens` would also remove the stored token.
void AuthManager::clear_tokens_in_memory_only(records::LogoutReason reason) {
  log::info(kAuthLogTarget, "clear_tokens_in_memory_only: clearing tokens from memory only. Reason: {}",
            reason.log_name());
  update_and_publish(signed_out(reason, tokens_generation_), true);
}

void AuthManager::set_current_user(std::optional<records::ApiUser> user) {
  update_and_publish(
      [&user](records::AuthState& state) {
        state.current_user = std::move(user);
        return true;
      },
      true);
}

// Applies `change` and announces the result, or does nothing more if it returns false. Holding
// `publish_mutex_` throughout makes announcements go out in the order of the changes. `change`
// runs under `mutex_`, so it must not call methods that lock it, such as `auth_state()`.
void AuthManager::update_and_publish(const std::function<bool(records::AuthState&)>& change, bool user_changed) {
  const std::lock_guard publishing(publish_mutex_);
  records::AuthState snapshot;
  {
    const std::lock_guard lock(mutex_);
    if (!change(state_)) return;
    // Both announcements use this one copy, so they agree with each other, and `mutex_` is free
    // again before they are sent.
    snapshot = without_tokens(state_);
  }
  if (user_changed) user_tx_.send(snapshot.current_user);
  (void)events_.emit_text(kAuthStateChangedEvent, state_json(snapshot));
}

// Announces an unchanged state again after the keyring flag has flipped. It takes `publish_mutex_`
// before reading the state, so an older snapshot cannot be sent after a newer one. Subscribers to
// the user get nothing.
void AuthManager::republish() {
  const std::lock_guard publishing(publish_mutex_);
  (void)events_.emit_text(kAuthStateChangedEvent, auth_state_json());
}

// The "keyring_unavailable" key appears only while the last store write failed; its absence means
// false. If the text does not parse as an object, it is returned without the key.
std::string AuthManager::state_json(const records::AuthState& snapshot) const {
  std::string text = records::auth_state_to_json(snapshot);
  if (!keyring_unavailable_.load()) return text;
  auto value = json::parse(text);
  json::Object* object = value ? value->as_object() : nullptr;
  if (object == nullptr) return text;
  object->set("keyring_unavailable", json::Value(true));
  return json::to_string(*value);
}

std::string AuthManager::auth_state_json() const { return state_json(auth_state()); }

records::AuthState AuthManager::auth_state() const {
  std::lock_guard lock(mutex_);
  return without_tokens(state_);
}

// No value means there are no tokens; an empty string means that only a refresh token has been
// loaded so far.
std::optional<std::string> AuthManager::access_token() const {
  std::lock_guard lock(mutex_);
  if (!state_.tokens) return std::nullopt;
  return state_.tokens->access_token;
}

std::optional<std::string> AuthManager::refresh_token() const {
  std::lock_guard lock(mutex_);
  if (!state_.tokens) return std::nullopt;
  return state_.tokens->refresh_token;
}

std::optional<records::ApiUser> AuthManager::current_user() const {
  std::lock_guard lock(mutex_);
  return state_.current_user;
}

bool AuthManager::is_authenticated() const {
  std::lock_guard lock(mutex_);
  return state_.is_authenticated;
}

bool AuthManager::has_identity(std::string_view id, std::optional<std::string_view> email) const {
  std::lock_guard lock(mutex_);
  const auto& user = state_.current_user;
  // With no user known, only an empty id without an email matches, so a caller that remembered
  // "nobody" can tell that nothing changed.
  if (!user) return id.empty() && !email;
  return user->id == id && user->email == email;
}

runtime::WatchReceiver<std::optional<records::ApiUser>> AuthManager::subscribe_user() const {
  return user_tx_.subscribe();
}

// A store that keeps the refresh token (an access-token renewal) starts no
// fetch while one runs; one that changes it queues one more after the current
// fetch, so fetches never feed each other.
void AuthManager::start_user_fetch(bool refresh_token_changed) {
  {
    std::lock_guard lock(mutex_);
    if (fetch_running_) {
      // A flag, not a count: three token changes during one fetch lead to one further fetch.
      if (refresh_token_changed) fetch_queued_ = true;
      return;
    }
    // Set under the same lock as the test above, so two callers cannot both start a fetch.
    fetch_running_ = true;
  }
  (void)runtime_.spawn(run_user_fetch());
}

runtime::Awaitable<void> AuthManager::run_user_fetch() {
  // Keeps the manager alive while the coroutine is suspended.
  auto self = shared_from_this();
  for (;;) {
    if (auto api_client = api()) {
      auto user = co_await api_client->get_current_user();
      if (!user) {
        log::debug(kAuthLogTarget, "fetch current user failed: {}", user.error().message());
      } else {
        // Read now, because the user is moved into the state below.
        const bool gdpr = user->gdpr;
        // A sign-out while the fetch ran wins: its user is not taken back.
        bool taken = false;
        update_and_publish(
            [&](records::AuthState& state) {
              if (!state.is_authenticated) return false;
              state.current_user = std::move(*user);
              taken = true;
              return true;
            },
            true);
        if (!taken) {
          log::debug(kAuthLogTarget, "fetched current user dropped: signed out meanwhile");
        } else if (auto service = settings()) {
          // Stored before `emit_changed`, so the new value is in place when the change is
          // announced. Both happen only for a user that was taken over.
          if (gdpr) (void)service->set_app_setting("mixpanel_enabled", json::Value(false));
          service->emit_changed(false);
        }
      }
    }
    // The queue test and the reset of `fetch_running_` share one lock, so a token change either
    // queues in time or finds no fetch running and starts its own. The lock is taken after the
    // await and released at the end of each round, so it is not held across a suspension.
    std::lock_guard lock(mutex_);
    if (fetch_queued_) {
      fetch_queued_ = false;
      continue;
    }
    fetch_running_ = false;
    co_return;
  }
}

// Trades the refresh token for a new access token and returns it, or nullopt if there is none to
// give. An answer without a token and a 401 both sign out in memory. Other failures, such as a 503
// or no status at all, keep the sign-in so that a later attempt can still succeed.
runtime::Awaitable<std::optional<std::string>> AuthManager::refresh_access_token() {
  auto refresh = refresh_token();
  if (!refresh) co_return std::nullopt;
  log::debug(kRetryLogTarget, "on_unauthorized: starting new token refresh");
  auto api_client = api();
  if (!api_client) co_return std::nullopt;

  TokenRefresh outcome = co_await api_client->get_access_token(*refresh);
  switch (outcome.kind) {
    case TokenRefresh::Kind::token:
      // Passing the same refresh token on means no store write, and no queued fetch if the renewal
      // happens during one. The access token is copied because the next line returns it.
      set_tokens({.access_token = outcome.access_token, .refresh_token = *refresh});
      co_return std::move(outcome.access_token);
    case TokenRefresh::Kind::no_token:
      log::info(kRetryLogTarget, "on_unauthorized: no new access token found, clearing tokens (memory-only)");
      clear_tokens_in_memory_only(records::LogoutReason(records::LogoutReason::Kind::TokenRefreshFailedNoToken));
      co_return std::nullopt;
    case TokenRefresh::Kind::failed:
      if (outcome.status == 401u) {
        log::warn(kRetryLogTarget, "on_unauthorized: token refresh failed: 401. Clearing tokens in memory.");
        clear_tokens_in_memory_only(records::LogoutReason(records::LogoutReason::Kind::TokenRefreshFailed401));
      } else if (outcome.status) {
        log::warn(kRetryLogTarget, "on_unauthorized: token refresh failed: {}", *outcome.status);
      } else {
        log::warn(kRetryLogTarget, "on_unauthorized: token refresh failed: no status provided");
      }
      co_return std::nullopt;
  }
  co_return std::nullopt;
}

// Accepts a link with host "auth", path "/callback" and both tokens in the query. Every check
// comes before the first change, so a rejected link leaves the present sign-in and the stored host
// alone.
Result<void> AuthManager::handle_callback(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return fail("Invalid callback scheme");
  // Scheme and host are compared without regard to letter case, the path exactly.
  const std::string scheme = ascii_lower(parsed->scheme());
  if (scheme != "tolvex" && scheme != "tolvex-staging" && scheme != "tolvex-development") {
    return fail("Invalid callback scheme");
  }
  if (!parsed->has_authority() || ascii_lower(parsed->encoded_host()) != "auth") return fail("Invalid callback host");
  if (parsed->encoded_path() != "/callback") return fail("Invalid callback path");
  auto query = read_query(parsed->has_query() ? std::string_view(parsed->encoded_query()) : std::string_view());
  auto access = query.find("access_token");
  if (access == query.end()) return fail("Missing access_token in callback");
  auto refresh = query.find("refresh_token");
  if (refresh == query.end()) return fail("Missing refresh_token in callback");
  std::optional<std::string> host;
  // A missing host, or one the pattern does not allow, leaves `host` empty; the write below then
  // clears a host kept from an earlier link.
  if (auto api_host = query.find("api_host");
      api_host != query.end() && core::app_config().allowed_api_host_pattern.matches(api_host->second)) {
    host = api_host->second;
  }
  // The host goes first: the user fetch that storing the tokens starts reads
  // it, and must send the new token to the host this link names. A failed
  // write still signs in; the callback then reports it.
  Result<void> stored = app_state_ ? set_backend_provided_api_host(*app_state_, std::move(host))
                                  : fail(std::string(host ? "failed to set" : "failed to clear") +
                                         " backend provided API host: no app state is kept");
  set_tokens({.access_token = access->second, .refresh_token = refresh->second});
  return stored;
}

// A null state, a missing key and a value that is not a string all give nullopt. The text comes
// back unchecked; `backend_provided_base_url` applies the pattern.
std::optional<std::string> get_backend_provided_api_host(const core::PersistedDesktopAppState* state) {
  if (state == nullptr) return std::nullopt;
  auto value = state->get_value(core::kApiHostKey);
  if (!value) return std::nullopt;
  if (const auto* text = value->as_string()) return *text;
  return std::nullopt;
}

Result<void> set_backend_provided_api_host(core::PersistedDesktopAppState& state, std::optional<std::string> host) {
  // No host removes the key instead of storing a null value under it.
  if (!host) {
    if (auto removed = state.remove_value(core::kApiHostKey); !removed) {
      return fail("failed to clear backend provided API host: " + removed.error().message());
    }
    return {};
  }
  if (auto set = state.set_value(core::kApiHostKey, json::Value(std::move(*host))); !set) {
    return fail("failed to set backend provided API host: " + set.error().message());
  }
  return {};
}

std::optional<std::string> backend_provided_base_url(const core::PersistedDesktopAppState* state) {
  auto stored = get_backend_provided_api_host(state);
  if (!stored) return std::nullopt;
  // The stored value is matched again at each read, so a host that the current pattern does not
  // allow is ignored even though it was stored.
  if (!core::app_config().allowed_api_host_pattern.matches(*stored)) {
    // Remembers the last refused value for the whole process, so repeated reads of the same one
    // log a single warning. The mutex is needed because all callers share the string.
    static std::mutex warned_mutex;
    static std::string warned;
    std::lock_guard lock(warned_mutex);
    if (warned != *stored) {
      warned = *stored;
      log::warn(kApiLogTarget, "ignoring stored api_host {}: not an allowed API host", json::debug_string(*stored));
    }
    return std::nullopt;
  }
  if (stored->starts_with("http://") || stored->starts_with("https://")) return stored;
  return "https://" + *stored;
}

std::optional<std::string> get_backend_provided_api_host(host::AppHost& app) {
  // The pointer that `try_state` returns lives until the end of this statement, which keeps the
  // raw pointer valid during the call.
  return get_backend_provided_api_host(app.try_state<core::PersistedDesktopAppState>().get());
}

Result<void> set_backend_provided_api_host(host::AppHost& app, std::optional<std::string> host) {
  // The state is dereferenced right away, so it must be registered before this is called; the two
  // reading functions accept its absence.
  return set_backend_provided_api_host(*app.state<core::PersistedDesktopAppState>(), std::move(host));
}

std::optional<std::string> backend_provided_base_url(host::AppHost& app) {
  return backend_provided_base_url(app.try_state<core::PersistedDesktopAppState>().get());
}

// `auth` is taken by value, so the coroutine owns a share of the manager while it waits. Gives
// nullopt when `wait_for` ends without a user.
runtime::Awaitable<std::optional<records::ApiUser>> wait_for_current_user(std::shared_ptr<AuthManager> auth,
                                                                          std::chrono::milliseconds limit) {
  auto rx = auth->subscribe_user();
  auto found = co_await rx.wait_for([](const std::optional<records::ApiUser>& u) { return u.has_value(); }, limit);
  if (!found) co_return std::nullopt;
  co_return std::move(*found);
}

// Gives the text "unknown" while no user is known, so the result is not proof of a sign-in.
std::string current_user_id(host::AppHost& app) {
  auto user = app.state<AuthManager>()->current_user();
  return user ? user->id : std::string("unknown");
}

}  // namespace tolvex::backend
