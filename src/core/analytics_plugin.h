// core/analytics_plugin: the "mixpanel" plugin: the analytics super
// properties and distinct id shared by the web UI and the program, and the
// user-profile updates the web UI sends through it; also the registration of
// the program version as a super property at start.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/plugins.h"
#include "json/value.h"
#include "net/http_client.h"
#include "runtime/executor.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::core {

// The analytics project token and the ingest base URL (the configuration's
// `analytics_token` and `analytics_base_url`). An empty token keeps state
// and sends nothing.
struct AnalyticsPluginConfig {
  std::string token;
  std::string base_url;
};

// The profile-updates path below the ingest base URL.
inline constexpr std::string_view kAnalyticsProfilesPath = "/profiles";

// Whether a profile update overwrites ("set") or only fills properties the
// profile does not have yet ("set_once").
enum class ProfileUpdate : std::uint8_t { set, set_once };

// The plugin's state, registered by its set-up: the super properties (kept in
// memory for the run) and the distinct id, plus the profile-update sender.
// Thread-safe: the lock is held only to copy or change the state, never
// across a send.
//
//   auto state = app.registry().state<core::AnalyticsPluginState>();
//   state->register_super_properties(json::Object{{"App Version", "1.30.2"}});
//   auto id = state->distinct_id();  // none until the web UI identifies the user
class AnalyticsPluginState {
 public:
  explicit AnalyticsPluginState(AnalyticsPluginConfig config);

  // Merges `properties` into the super properties (a given key replaces its value).
  void register_super_properties(json::Object properties);
  [[nodiscard]] json::Object super_properties() const;
  void identify(std::string distinct_id);
  [[nodiscard]] std::optional<std::string> distinct_id() const;
  [[nodiscard]] const AnalyticsPluginConfig& config() const noexcept { return config_; }

  // Sends one profile update of the identified user: POST <base URL> +
  // kAnalyticsProfilesPath {"token","updates":[{"distinct_id","set"|"set_once":{...}}]}.
  // With an empty token nothing is sent and the result is success. Fails
  // with "no distinct id: identify the user first" before an identify, and
  // "failed to send profile update: ..." when the send fails or the service
  // answers other than 200.
  [[nodiscard]] runtime::Awaitable<Result<void>> update_profile(ProfileUpdate kind, json::Object properties) const;

 private:
  const AnalyticsPluginConfig config_;
  net::HttpClient http_;
  mutable std::mutex mutex_;  // guards super_properties_ and distinct_id_
  json::Object super_properties_;
  std::optional<std::string> distinct_id_;
};

// The plugin "mixpanel". Its set-up registers an AnalyticsPluginState for
// `config` (unless one is registered). Commands, each answering null:
//   "register" (`properties`: object; `options`: optional object whose
//     `persistent` is a boolean): merges the super properties (in memory,
//     whatever `persistent` says);
//   "identify" (`distinctId`: non-empty text): sets the distinct id;
//   "people_set", "people_set_once" (`prop`: a property name or an object of
//     properties; `to`: the value when `prop` is a name, null when absent):
//     sends the profile update.
//
//   auto added = app.plugins().add(core::analytics_plugin({config.analytics_token, config.analytics_base_url}));
//   if (!added) return added;
//   // page: invoke("plugin:mixpanel|people_set", {prop: {$email: "a@b"}})
[[nodiscard]] host::Plugin analytics_plugin(AnalyticsPluginConfig config);

// Registers the super property "App Version" = tolvex::kAppVersion through the
// plugin's state; without the state logs at warning level "failed to register
// App Version mixpanel super property: {}". Needs no main thread.
[[nodiscard]] runtime::Awaitable<void> register_app_version(host::AppHost& app);
// Runs register_app_version on the runtime and waits on the calling thread
// (the main thread at set-up, not a runtime thread) for at most `limit`; a
// deadline logs the same warning with "deadline has elapsed".
void register_app_version_blocking(host::AppHost& app, std::chrono::milliseconds limit);

}  // namespace tolvex::core
