// The backend's services over a real local service (HTTPS with its test CA),
// a host harness that is not running, stores in a temporary folder and the
// simulated credential store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/backend.h"
#include "core/app_state.h"
#include "core/error_reporter.h"
#include "host/harness.h"
#include "host/store.h"
#include "net/trust.h"
#include "platform/linux/files.h"
#include "platform/sim/credential_store.h"
#include "core/fakes.h"
#include "support/local_service_suite.h"
#include "support/temp_dir.h"

namespace tolvex::backend::testing {

// The payloads of "auth-state-changed" in emission order.
class AuthEvents {
 public:
  explicit AuthEvents(host::Events& events) {
    auto id = events.listen(std::string(kAuthStateChangedEvent), [state = state_](const host::Event& e) {
      std::lock_guard lock(state->mutex);
      state->payloads.push_back(e.payload);
    });
    EXPECT_TRUE(id.has_value());
  }
  std::vector<std::string> payloads() const {
    std::lock_guard lock(state_->mutex);
    return state_->payloads;
  }
  bool wait_count(std::size_t n) const {
    return host::testing::eventually([&] { return payloads().size() >= n; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> payloads;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The simulated credential store with reads that a test can hold, as a
// keyring that waits to be unlocked holds them.
class HeldReadsStore final : public platform::CredentialStore {
 public:
  explicit HeldReadsStore(std::shared_ptr<platform::sim::SimCredentialStore> inner) : inner_(std::move(inner)) {}

  Result<std::optional<std::string>> read(std::string_view service, std::string_view account) override {
    std::unique_lock lock(mutex_);
    ++reads_waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --reads_waiting_;
    lock.unlock();
    return inner_->read(service, account);
  }
  Result<void> write(std::string_view service, std::string_view account, std::string_view secret) override {
    return inner_->write(service, account, secret);
  }
  Result<void> remove(std::string_view service, std::string_view account) override {
    return inner_->remove(service, account);
  }

  // Later reads wait until `release`.
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    std::lock_guard lock(mutex_);
    held_ = false;
    changed_.notify_all();
  }
  // Waits until a read waits at the hold.
  bool wait_for_held_read() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return reads_waiting_ > 0; });
  }

 private:
  std::shared_ptr<platform::sim::SimCredentialStore> inner_;
  std::mutex mutex_;  // guards held_ and reads_waiting_
  std::condition_variable changed_;
  bool held_ = false;
  int reads_waiting_ = 0;
};

struct BackendFixture : tolvex::testing::LocalServiceSuite {
  tolvex::testing::TempDir dir;
  host::testing::HostHarness harness;
  host::AppHost& app = harness.app();
  std::shared_ptr<platform::sim::SimCredentialStore> keyring = std::make_shared<platform::sim::SimCredentialStore>();
  std::shared_ptr<HeldReadsStore> keyring_reads = std::make_shared<HeldReadsStore>(keyring);
  std::shared_ptr<NetworkBytesAccumulator> bytes = std::make_shared<NetworkBytesAccumulator>();
  std::shared_ptr<core::testing::RecordingErrorReporter> reports =
      std::make_shared<core::testing::RecordingErrorReporter>();
  std::shared_ptr<core::PersistedDesktopAppState> app_state;
  std::shared_ptr<AuthManager> auth;
  std::shared_ptr<TolvexApiClient> api;
  std::unique_ptr<AuthEvents> events;
  std::map<std::string, std::string> env_vars;

  void SetUp() override {
    LocalServiceSuite::SetUp();
    auto trust = net::load_trust_set(service().ca_file());
    ASSERT_TRUE(trust) << trust.error().message();
    net::install_trust(*trust);
    events = std::make_unique<AuthEvents>(app.events());
    app_state = std::make_shared<core::PersistedDesktopAppState>(
        std::make_shared<host::Stores>(platform::linux_impl::posix_files(), dir.path()));
    app.manage(std::make_shared<HttpPluginState>());
    app.manage(app_state);
    app.manage<core::ErrorReporter>(reports);
    AuthManager::Options options;
    options.env = AuthEnvironment{
        .get = [this](std::string_view name) -> std::optional<std::string> {
          auto it = env_vars.find(std::string(name));
          if (it == env_vars.end()) return std::nullopt;
          return it->second;
        },
        .set_if_absent = [this](std::string_view name,
                                std::string_view value) { env_vars.try_emplace(std::string(name), value); },
    };
    options.working_dir = dir.path();
    auth = std::make_shared<AuthManager>(AuthManager::Neighbours{.runtime = harness.runtime(),
                                                                 .events = app.events(),
                                                                 .store = keyring_reads,
                                                                 .app_state = app_state,
                                                                 .reporter = reports},
                                         options);
    // The API client (not the manager) reads the user from the registry.
    app.manage(auth);
    app.manage<core::CurrentUser>(auth);
    register_http_middleware(
        app, std::make_shared<AuthInjectMiddleware>(auth, std::make_shared<const AppHeaders>(auth, app.windows())));
    register_http_middleware(app, std::make_shared<AuthRetryMiddleware>(auth));
    register_http_middleware(app, std::make_shared<TrackNetworkIoMiddleware>(bytes));
    api = build_http_client(app, service().https_base_url());
    app.manage(api);
    auth->connect_api(api);
  }

  void TearDown() override { keyring_reads->release(); }

  template <class T>
  T run(runtime::Awaitable<T> body) {
    auto r = harness.runtime().block_on(std::move(body));
    EXPECT_TRUE(r.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  // Requests the service logged for `path` (method too when given).
  std::vector<tolvex::testing::LoggedRequest> logged(std::string_view path, std::string_view method = {}) {
    auto all = service().requests();
    EXPECT_TRUE(all) << all.error().message();
    std::vector<tolvex::testing::LoggedRequest> out;
    for (auto& r : all.value_or(std::vector<tolvex::testing::LoggedRequest>{})) {
      if (r.path() == path && (method.empty() || r.method == method)) out.push_back(std::move(r));
    }
    return out;
  }

  // Signs in with the suite's token pair and waits for the user fetch.
  void sign_in() {
    auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = tokens_.refresh_token});
    ASSERT_TRUE(host::testing::eventually([&] { return auth->current_user().has_value(); }));
    auth->wait_for_credential_store();
  }
};

}  // namespace tolvex::backend::testing
