// The backend's slots: the sign-in, byte accounting, the request middlewares,
// the API client (with live transcription's view of it and of the sign-in),
// the online status; at the shared-service start the sign-in restored.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/live_transcription.h"
#include "app/wire/wire.h"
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
