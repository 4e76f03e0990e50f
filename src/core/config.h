// core/config: the program's build-time configuration and its development-tier
// override file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tolvex/tier.h"
#include "core/host_pattern.h"
#include "platform/paths.h"

namespace tolvex::core {

// The environment variable that names the override file (development tier only).
inline constexpr std::string_view kConfigOverrideVariable = "TOLVEX_CONFIG_OVERRIDE";

// The configuration. Values come from the build (generated
// tolvex/app_config_values.h); a development-tier build replaces any of them
// with the members of the override file. Plain value; the process instance is
// created once and read without locks afterwards.
//
//   const auto& config = core::app_config();
//   if (config.allowed_api_host_pattern.matches(host)) add_authorization(request);
struct AppConfig {
  std::string api_base_url;
  HostPattern allowed_api_host_pattern;
  std::string analytics_token;
  HostPattern recordings_host_pattern;
  std::string error_reporting_dsn;
  std::string feature_gate_client_key;
  std::string telemetry_base_url;
  // The telemetry ingest host's first label: a stored sign-in API host
  // "https://api.x" or "https://eu-api.x" becomes "https://<label>.x" or
  // "https://eu-<label>.x" for the metrics endpoint.
  std::string telemetry_ingest_label;
  bool tracking_enabled = true;
  Tier tier = kTier;

  // Further deployment values the neighbouring services need.
  std::string connectivity_probe_url;
  std::string analytics_base_url;
  std::string feature_gate_base_url;
  std::string update_feed_url;
  std::string updater_pubkey;
  // The origin of the web application's sign-in, integration and help links.
  std::string web_app_origin;
  // An extra CA the HTTP and WebSocket clients trust; none when empty.
  std::optional<std::filesystem::path> ca_file;
  // The web meeting app's host name, which marks a browser window as showing
  // a meeting.
  std::string meet_web_host;
};

// The text form of a tier: "development", "staging", "production".
[[nodiscard]] std::string_view tier_name(Tier tier) noexcept;

// Builds the configuration from the built values for `tier`. With the
// development tier, `env` naming a file under TOLVEX_CONFIG_OVERRIDE makes
// that file's members replace the built values: a JSON object whose keys are
// field names above (`tracking_enabled` and `tier` excepted), each a string.
// Errors read "failed to read configuration override <path>: <cause>" (file
// unreadable, not JSON, not an object, unknown key, non-string value, a host
// pattern that does not compile). Other tiers never look at the variable.
[[nodiscard]] Result<AppConfig> build_app_config(const platform::EnvLookup& env, Tier tier = kTier);

// Creates the process instance from the process environment. Called once at
// start, before any `app_config()`; its error ends the start. A second call
// changes nothing and answers success.
[[nodiscard]] Result<void> init_app_config();

// The process instance. When init_app_config was not called, the first call
// creates it; a failure there is a broken start: the text goes to standard
// error and the process ends with 101. Thread-safe; the same object every time.
[[nodiscard]] const AppConfig& app_config();

// The metrics ingest key with surrounding white space removed; none when that
// leaves nothing.
[[nodiscard]] std::optional<std::string> telemetry_ingest_key();
[[nodiscard]] std::optional<std::string> trimmed_ingest_key(std::string_view key);

}  // namespace tolvex::core
