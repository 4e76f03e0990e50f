/*
 * Assembles the process configuration from compiled-in constants and, in the development tier
 * only, lets a JSON file named by an environment variable replace single members. The first call
 * of init_app_config or app_config builds it, and the outcome, value or error, is kept for the
 * life of the process. Calling init_app_config first lets start-up handle an error, because
 * app_config ends the process on one.
 */
#include "core/config.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/text.h"
#include "json/reader.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "tolvex/app_config_values.h"

namespace tolvex::core {
namespace {

// A pattern of the built configuration that does not compile is a build defect.
HostPattern built_pattern(std::string_view text) {
  // Only compiled-in patterns come through here. Patterns from the override file are compiled in
  // apply_member and fail with an ordinary error.
  auto pattern = HostPattern::compile(text);
  if (!pattern) {
    std::fprintf(stderr, "%s\n", pattern.error().message().c_str());
    std::abort();
  }
  return *pattern;
}

AppConfig built_config(Tier tier) {
  // Designated initializers have to follow the order in which AppConfig declares its members.
  AppConfig c{
      .api_base_url = std::string(built::kApiBaseUrl),
      .allowed_api_host_pattern = built_pattern(built::kAllowedApiHostPattern),
      .analytics_token = std::string(built::kAnalyticsToken),
      .recordings_host_pattern = built_pattern(built::kRecordingsHostPattern),
      .error_reporting_dsn = std::string(built::kErrorReportingDsn),
      .feature_gate_client_key = std::string(built::kFeatureGateClientKey),
      .telemetry_base_url = std::string(built::kTelemetryBaseUrl),
      .telemetry_ingest_label = std::string(built::kTelemetryIngestLabel),
      .tracking_enabled = built::kTrackingEnabled,
      .tier = tier,
      .connectivity_probe_url = std::string(built::kConnectivityProbeUrl),
      .analytics_base_url = std::string(built::kAnalyticsBaseUrl),
      .feature_gate_base_url = std::string(built::kFeatureGateBaseUrl),
      .update_feed_url = std::string(built::kUpdateFeedUrl),
      .updater_pubkey = std::string(built::kUpdaterPubkey),
      .web_app_origin = std::string(built::kWebAppOrigin),
      .ca_file = std::nullopt,
      .meet_web_host = std::string(built::kMeetWebHost),
  };
  // An empty constant leaves `ca_file` unset, so that users of the configuration never see an
  // empty path.
  if (!built::kCaFile.empty()) c.ca_file = std::filesystem::path(built::kCaFile);
  return c;
}

Result<void> apply_member(AppConfig& c, std::string_view key, const std::string& text) {
  // Compiles into a local first, so a pattern that fails leaves the target as it was.
  auto pattern = [&](HostPattern& target) -> Result<void> {
    auto compiled = HostPattern::compile(text);
    if (!compiled) return fail(compiled.error());
    target = std::move(*compiled);
    return {};
  };
  // An unknown key is an error, which makes a misspelt one show up at once. `tier` and
  // `tracking_enabled` have no branch and are refused the same way. Empty text clears `ca_file`,
  // while the plain text members store it as it is.
  if (key == "api_base_url") c.api_base_url = text;
  else if (key == "allowed_api_host_pattern") return pattern(c.allowed_api_host_pattern);
  else if (key == "recordings_host_pattern") return pattern(c.recordings_host_pattern);
  else if (key == "telemetry_base_url") c.telemetry_base_url = text;
  else if (key == "telemetry_ingest_label") c.telemetry_ingest_label = text;
  else if (key == "error_reporting_dsn") c.error_reporting_dsn = text;
  else if (key == "analytics_token") c.analytics_token = text;
  else if (key == "feature_gate_client_key") c.feature_gate_client_key = text;
  else if (key == "connectivity_probe_url") c.connectivity_probe_url = text;
  else if (key == "analytics_base_url") c.analytics_base_url = text;
  else if (key == "feature_gate_base_url") c.feature_gate_base_url = text;
  else if (key == "update_feed_url") c.update_feed_url = text;
  else if (key == "updater_pubkey") c.updater_pubkey = text;
  else if (key == "web_app_origin") c.web_app_origin = text;
  else if (key == "meet_web_host") c.meet_web_host = text;
  else if (key == "ca_file") c.ca_file = text.empty() ? std::nullopt : std::optional(std::filesystem::path(text));
  else return fail(fmt::format("unknown key `{}`", key));
  return {};
}

Result<void> apply_override(AppConfig& c, const std::filesystem::path& path) {
  auto text = platform::read_file(path);
  if (!text) return fail(text.error());
  auto value = json::parse(*text);
  if (!value) return fail(value.error());
  const json::Object* object = value->as_object();
  if (object == nullptr) return fail("expected a JSON object");
  // Members are applied one by one straight into `c`, so a failure can leave it partly changed:
  // with `api_base_url` ahead of an unknown key, the URL is already replaced. The caller must then
  // discard `c`, as build_app_config does.
  for (const auto& [key, member] : *object) {
    const std::string* string = member.as_string();
    if (string == nullptr) return fail(fmt::format("`{}` must be a string", key));
    if (auto r = apply_member(c, key, *string); !r) return r;
  }
  return {};
}


std::once_flag g_once;
const AppConfig* g_config = nullptr;  // set once under g_once, never freed
std::optional<Error> g_error;         // set once under g_once

void create_instance() {
  // Concurrent first callers wait here until one build has ended, and can then read both globals
  // without a lock. A returned error completes the call as well, so a failed build is not tried
  // again.
  std::call_once(g_once, [] {
    auto config = build_app_config(platform::environment_variable);
    if (config) {
      // Left on the heap so that references from app_config stay valid even in code that runs
      // during exit.
      g_config = new AppConfig(std::move(*config));
    } else {
      g_error = config.error();
    }
  });
}

}  // namespace

std::string_view tier_name(Tier tier) noexcept {
  switch (tier) {
    case Tier::development: return "development";
    case Tier::staging: return "staging";
    case Tier::production: return "production";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers can
  // warn when a new tier lacks a case.
  return "production";
}

Result<AppConfig> build_app_config(const platform::EnvLookup& env, Tier tier) {
  AppConfig config = built_config(tier);
  // Other tiers return before the environment is read, so the variable has no effect on them.
  if (tier != Tier::development) return config;
  auto path = env(kConfigOverrideVariable);
  if (!path) return config;
  if (auto r = apply_override(config, *path); !r) {
    return fail(r.error().with_context(fmt::format("failed to read configuration override {}", *path)));
  }
  return config;
}

Result<void> init_app_config() {
  create_instance();
  if (g_error) return fail(*g_error);
  return {};
}

const AppConfig& app_config() {
  create_instance();
  // A reference cannot carry an error, so the process prints the cause and exits.
  if (g_config == nullptr) {
    std::fprintf(stderr, "%s\n", g_error ? g_error->message().c_str() : "configuration unavailable");
    std::fflush(stderr);
    std::exit(101);
  }
  return *g_config;
}

std::optional<std::string> trimmed_ingest_key(std::string_view key) {
  const std::string_view trimmed = ascii_trim(key);
  // A blank key becomes none, sparing callers a test for empty text: "  abc " gives "abc", three
  // spaces give nothing.
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Read straight from the built constant: the key is no AppConfig member, so the override file
// cannot replace it.
std::optional<std::string> telemetry_ingest_key() { return trimmed_ingest_key(built::kTelemetryIngestKey); }

}  // namespace tolvex::core
