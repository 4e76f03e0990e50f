/*
 * Checks two things: which hosts a compiled host pattern accepts, and what configuration comes out
 * of the built values, a tier and an environment lookup. The configuration tests hand in their own
 * lookup instead of setting process variables. The override tests write a JSON file into a
 * temporary folder and pass its path through that lookup. A good file replaces values key by key
 * in the development tier, and a bad one makes the build fail with an error that names the file.
 */
#include "core/config.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/files.h"
#include "support/temp_dir.h"
#include "tolvex/app_config_values.h"

namespace tolvex::core {
namespace {

// The map moves into the returned closure, so the lookup stays valid after this call.
// `std::less<>` lets `find` take the string_view without building a string. A name that is not
// listed gives nullopt, which is not the same as a variable set to empty text.
platform::EnvLookup env_with(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HostPattern, ShippedShapeAcceptsOnlyTheServiceHosts) {
  auto api = HostPattern::compile(service_host_pattern("api", "tolvex.example"));
  ASSERT_TRUE(api);
  EXPECT_EQ(api->pattern(), R"(^(https://)?(prod-[a-z]+-)?api\.tolvex\.example(/.*)?$)");
  struct Case {
    const char* text;
    bool matches;
  };
  // Each refused text breaks one part of the pattern. `prod--api` has no letter between the
  // dashes, `apixtolvex` would pass if the dots were not escaped, and the text ending in a newline
  // would pass if `$` also matched before a final line break.
  const Case cases[] = {
      {"api.tolvex.example", true},
      {"prod-eu-api.tolvex.example", true},
      {"prod-us-api.tolvex.example", true},
      {"https://api.tolvex.example/x", true},
      {"staging-api.tolvex.example", false},
      {"prod--api.tolvex.example", false},
      {"PROD-eu-api.tolvex.example", false},
      {"api.tolvex.example.evil", false},
      {"apixtolvex.example", false},
      {"api.tolvex.example\n", false},
      {"http://api.tolvex.example", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(api->matches(c.text), c.matches);
  }
  auto recordings = HostPattern::compile(service_host_pattern("recordings", "tolvex.example"));
  EXPECT_TRUE(recordings->matches("prod-eu-recordings.tolvex.example/a/b.mp4"));
  EXPECT_FALSE(recordings->matches("api.tolvex.example"));
  // `rfind(text, 0)` can match only at position 0, so a result of 0 means "starts with". What
  // follows the colon is left open.
  EXPECT_EQ(HostPattern::compile("(").error().message().rfind("invalid host pattern `(`: ", 0), 0u);
}

TEST(AppConfig, BuiltValuesAndDevelopmentDefaultsOnLoopback) {
  auto config = build_app_config(env_with({}), Tier::development);
  ASSERT_TRUE(config);
  EXPECT_EQ(config->api_base_url, built::kApiBaseUrl);
  EXPECT_EQ(config->tier, Tier::development);
  EXPECT_EQ(tier_name(config->tier), "development");
  EXPECT_EQ(tier_name(Tier::staging), "staging");
  // The built URL and the built pattern must agree, or the default configuration would refuse its
  // own API.
  EXPECT_TRUE(config->allowed_api_host_pattern.matches(config->api_base_url + "/users/me"));
  // Comparing addresses shows that both calls return the same object, not equal copies.
  EXPECT_EQ(&app_config(), &app_config());
  EXPECT_TRUE(init_app_config());
}

TEST(AppConfig, DevelopmentOverrideReplacesPresentKeys) {
  tolvex::testing::TempDir dir;
  auto path = dir.path() / "override.json";
  ASSERT_TRUE(platform::write_file_atomic(
      path, R"({"api_base_url":"https://127.0.0.1:9999","allowed_api_host_pattern":"^x$",)"
            R"("update_feed_url":"https://127.0.0.1:9999/updates/latest.json","ca_file":"/tmp/ca.pem",)"
            R"("web_app_origin":"https://127.0.0.1:9998","meet_web_host":"meet.example.test"})"));
  auto env = env_with({{std::string(kConfigOverrideVariable), path.string()}});
  auto config = build_app_config(env, Tier::development);
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->api_base_url, "https://127.0.0.1:9999");
  // The built pattern would refuse a bare `x`, so a match proves that the override's own pattern
  // was compiled.
  EXPECT_TRUE(config->allowed_api_host_pattern.matches("x"));
  EXPECT_EQ(config->update_feed_url, "https://127.0.0.1:9999/updates/latest.json");
  EXPECT_EQ(config->ca_file, std::filesystem::path("/tmp/ca.pem"));
  EXPECT_EQ(config->web_app_origin, "https://127.0.0.1:9998");
  EXPECT_EQ(config->meet_web_host, "meet.example.test");
  EXPECT_EQ(config->telemetry_base_url, built::kTelemetryBaseUrl);  // absent: built value

  // Other tiers never read the variable, even when the file is broken.
  ASSERT_TRUE(platform::write_file_atomic(path, "not json"));
  for (Tier tier : {Tier::staging, Tier::production}) {
    auto other = build_app_config(env, tier);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->api_base_url, built::kApiBaseUrl);
  }
}

TEST(AppConfig, OverrideThatDoesNotReadFailsTheStart) {
  tolvex::testing::TempDir dir;
  auto path = dir.path() / "override.json";
  struct Case {
    const char* name;
    const char* content;  // nullptr: no file
    const char* cause;    // the start of the cause
  };
  // `cause` is only the start of the expected text. For `{` it is empty, so that case checks just
  // the common prefix with the path.
  const Case cases[] = {
      {"missing file", nullptr, "failed to read "},
      {"not json", "{", ""},
      {"not an object", "[]", "expected a JSON object"},
      {"not a string", R"({"api_base_url":5})", "`api_base_url` must be a string"},
      {"unknown key", R"({"api_url":"x"})", "unknown key `api_url`"},
      {"bad pattern", R"({"recordings_host_pattern":"("})", "invalid host pattern `(`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's file, so a case with null content really runs without one.
    // Removing an absent file is not an error.
    std::filesystem::remove(path);
    if (c.content) {
      ASSERT_TRUE(platform::write_file_atomic(path, c.content));
    }
    auto config = build_app_config(env_with({{std::string(kConfigOverrideVariable), path.string()}}),
                                   Tier::development);
    ASSERT_FALSE(config);
    const std::string prefix = "failed to read configuration override " + path.string() + ": " + c.cause;
    EXPECT_EQ(config.error().message().rfind(prefix, 0), 0u) << config.error().message();
  }
}

TEST(AppConfig, TelemetryIngestKeyIsTrimmed) {
  // Blank text counts as no key at all, not as an empty key.
  EXPECT_EQ(trimmed_ingest_key("  \t "), std::nullopt);
  EXPECT_EQ(trimmed_ingest_key(""), std::nullopt);
  EXPECT_EQ(trimmed_ingest_key(" abc \n"), "abc");
  EXPECT_EQ(telemetry_ingest_key(), trimmed_ingest_key(built::kTelemetryIngestKey));
}

}  // namespace
}  // namespace tolvex::core
