// The backend's slots: the sign-in, byte accounting, the request middlewares,
// the API client (with live transcription's view of it and of the sign-in),
// the online status; at the shared-service start the sign-in restored.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/wire/wire.h"
#include "audio/network_sink.h"
#include "backend/api_client.h"
#include "backend/app_headers.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "backend/online_status.h"
#include "core/config.h"
#include "json/value.h"

namespace tolvex::app {

namespace {

// The three request middlewares on the HTTP plugin's list, in the order every
// backend request passes them: auth injection, the 401 retry, byte
// accounting. The plugin's state is registered here when nothing else has.
Result<void> register_request_middlewares(host::AppHost& app) {
  if (!app.try_state<backend::HttpPluginState>()) app.manage(std::make_shared<backend::HttpPluginState>());
  auto auth = app.state<backend::AuthManager>();
  auto headers = std::make_shared<const backend::AppHeaders>(auth, app.windows());
  backend::register_http_middleware(app, std::make_shared<backend::AuthInjectMiddleware>(auth, headers));
  backend::register_http_middleware(app, std::make_shared<backend::AuthRetryMiddleware>(auth));
  backend::register_http_middleware(
      app, std::make_shared<backend::TrackNetworkIoMiddleware>(app.state<backend::NetworkBytesAccumulator>()));
  return {};
}

// Live transcription's view of the backend: the API base and headers, the
// token pair and its refresh, the current user.
class BackendLiveTranscription final : public audio::LiveTranscriptionBackend {
 public:
  BackendLiveTranscription(std::shared_ptr<backend::TolvexApiClient> api, std::shared_ptr<backend::AuthManager> auth)
      : api_(std::move(api)), auth_(std::move(auth)) {}

  std::string base_url() const override { return api_->base_url(); }
  net::Headers default_headers() const override { return api_->default_headers(); }
  std::optional<records::AuthTokens> tokens() const override {
    auto access = auth_->access_token();
    auto refresh = auth_->refresh_token();
    if (!access || !refresh) return std::nullopt;
    return records::AuthTokens{.access_token = std::move(*access), .refresh_token = std::move(*refresh)};
  }
  runtime::Awaitable<Result<std::string>> refresh_access_token(std::string refresh_token) override {
    const backend::TokenRefresh r = co_await api_->get_access_token(std::move(refresh_token));
    switch (r.kind) {
      case backend::TokenRefresh::Kind::token:
        co_return r.access_token;
      case backend::TokenRefresh::Kind::no_token:
        co_return fail("the refresh answer carried no access token");
      case backend::TokenRefresh::Kind::failed:
        break;
    }
    co_return fail(r.status ? "the refresh was answered with status " + std::to_string(*r.status)
                            : std::string("the refresh request failed"));
  }
  void set_tokens(records::AuthTokens tokens) override { auth_->set_tokens(std::move(tokens)); }
  std::optional<records::ApiUser> current_user() const override { return auth_->current_user(); }
  runtime::Awaitable<Result<records::ApiUser>> fetch_current_user() override {
    co_return co_await api_->get_current_user();
  }
  void set_current_user(records::ApiUser user) override { auth_->set_current_user(std::move(user)); }

 private:
  std::shared_ptr<backend::TolvexApiClient> api_;
  std::shared_ptr<backend::AuthManager> auth_;
};

// Live transcription's view of the shared API client and the sign-in.
std::shared_ptr<audio::LiveTranscriptionBackend> make_live_transcription_backend(
    std::shared_ptr<backend::TolvexApiClient> api, std::shared_ptr<backend::AuthManager> auth) {
  return std::make_shared<BackendLiveTranscription>(std::move(api), std::move(auth));
}

}  // namespace

void wire_backend(SetupRunner& runner) {
  using Shared = SharedStateSlot;
  using Start = SharedServicesSlot;
  // The sign-in, looked up as itself and as the core's view of the user. The
  // credential store is the Secret Service; with DISABLE_KEYRING set the
  // manager leaves it alone and signs in from the developer tokens.
  runner.fill(Shared::auth_manager, [](host::AppHost& app) -> Result<void> {
    manage_sign_in(app);
    return {};
  });
  runner.fill(Shared::network_bytes_accumulator, registering([](host::AppHost&) {
    return std::make_shared<backend::NetworkBytesAccumulator>();
  }));
  runner.fill(Shared::request_middlewares, register_request_middlewares);
  runner.fill(Shared::env_host, [](host::AppHost&) -> Result<void> {
    log::debug(kSharedTarget, "env_host: {}", core::app_config().api_base_url);
    return {};
  });
  // The API client, and the sign-in's calls to it (the client's chain asks
  // the sign-in for its tokens, so the sign-in is built first).
  runner.fill(Shared::api_client, [](host::AppHost& app) -> Result<void> {
    auto api = backend::build_http_client(app, core::app_config().api_base_url);
    app.manage(api);
    // The session commands take the client as the sessions service.
    app.manage<backend::SessionCreationApi>(api);
    auto auth = app.state<backend::AuthManager>();
    auth->connect_api(api);
    // Live transcription's view of the client and the sign-in, which the
    // recorder looks up when a capture starts.
    app.manage<audio::LiveTranscriptionBackend>(make_live_transcription_backend(api, auth));
    return {};
  });
  runner.fill(Shared::online_status, registering([](host::AppHost& app) {
    return std::make_shared<backend::OnlineStatusService>(core::app_config().connectivity_probe_url, [&app](bool online) {
      (void)app.events().emit("online-status-changed", json::Value(online));
    });
  }));
  runner.fill(Start::auth_manager_init, [](host::AppHost& app) -> Result<void> {
    app.state<backend::AuthManager>()->init();
    return {};
  });
}

}  // namespace tolvex::app
