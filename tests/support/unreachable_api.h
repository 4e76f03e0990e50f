// The API client the way the set-up builds it, over an address where nothing
// listens (https://127.0.0.1:1), for tests of code that must cope with the
// service being out of reach: the middleware state, a sign-in over a
// simulated credential store (no tokens) and the client, connected to each
// other and registered.
#pragma once

#include <filesystem>
#include <memory>

#include "backend/api_client.h"
#include "backend/auth_manager.h"
#include "backend/middleware.h"
#include "host/app_host.h"
#include "platform/sim/credential_store.h"

namespace tolvex::testing {

inline std::shared_ptr<backend::TolvexApiClient> manage_unreachable_api(host::AppHost& app,
                                                                        const std::filesystem::path& working_dir) {
  app.manage(std::make_shared<backend::HttpPluginState>());
  backend::AuthManager::Options options;
  options.working_dir = working_dir;
  auto auth = std::make_shared<backend::AuthManager>(
      backend::AuthManager::Neighbours{.runtime = app.runtime(),
                                       .events = app.events(),
                                       .store = std::make_shared<platform::sim::SimCredentialStore>(),
                                       .app_state = nullptr,
                                       .reporter = nullptr},
      options);
  app.manage(auth);
  auto client = backend::build_http_client(app, "https://127.0.0.1:1");
  auth->connect_api(client);
  app.manage(client);
  return client;
}

}  // namespace tolvex::testing
