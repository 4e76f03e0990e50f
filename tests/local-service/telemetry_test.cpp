// The sign-in stand-in and the telemetry sinks of the local service (error
// reporting, metrics, analytics, feature gates), driven over HTTPS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "support/local_service_suite.h"

namespace tolvex::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Drives the local service over HTTPS and checks two things: the answer to a request, and what the
// service kept from it. A test scripts the service through `service_` where it needs to, sends
// requests through `client_`, then reads the records back through `service_`. The sign-in tests
// have no record to read, so they follow the redirect's URL instead, and the first of them spends
// the tokens it finds there. Refused requests are sent before the records are read, so the final
// counts also show that a refusal left nothing behind.
class TelemetryTest : public LocalServiceSuite {
 protected:

  // The body goes through the JSON writer, so it is always well-formed JSON. Cases that need
  // broken text, or exact bytes, call `client_.post` directly. The content type is appended to the
  // caller's headers, so a caller should not pass one of its own.
  Result<HttpResponse> post_json(std::string target, const json::Value& body, std::vector<HttpHeader> headers = {}) {
    headers.push_back({"Content-Type", "application/json"});
    return client_.post(std::move(target), json::to_string(body), std::move(headers));
  }

  // The value of `key` in the query of a URL.
  static std::string query_value(std::string_view url, std::string_view key) {
    // Walks the pairs from left to right and returns the first match. The value comes back as it
    // stands in the URL, with no percent-decoding, so callers compare against the encoded form. A
    // missing key and an empty value both give an empty string.
    const auto q = url.find('?');
    if (q == std::string_view::npos) return {};
    std::string_view rest = url.substr(q + 1);
    while (!rest.empty()) {
      const auto amp = rest.find('&');
      // For the last pair `amp` is npos, and `substr(0, npos)` then takes all that is left. With
      // `a=1&b=2` the pairs are `a=1` and then `b=2`, after which the npos check ends the loop.
      const std::string_view pair = rest.substr(0, amp);
      if (pair.substr(0, pair.find('=')) == key) return std::string(pair.substr(pair.find('=') + 1));
      if (amp == std::string_view::npos) break;
      rest = rest.substr(amp + 1);
    }
    return {};
  }

  // Initialized while the fixture is constructed, which GoogleTest does anew for each test and
  // before SetUp runs. The base class must therefore have `service_` ready by the end of its own
  // constructor.
  HttpClient client_ = service_->https();
};


TEST_F(TelemetryTest, SignInRedirectsWithAWorkingTokenPairForTheSeededUser) {
  // The user has to exist before the second case names it: `set_sign_in` refuses an unknown user,
  // as the last line of this test shows.
  ASSERT_TRUE(service_->seed_user(json::Object{{"id", "u-42"}, {"email", "ada@example.com"}}));
  struct Case {
    const char* name;
    const char* target;
    // Empty means that the service is left as it started. That case must stay first, because a
    // setup applied by an earlier case would still be in force.
    std::optional<SignInSetup> setup;
    const char* user;
    const char* api_host;
  };
  const std::vector<Case> cases{
      {"sign-in, default demo user",
       "/analytics/signin?return_url=x&appView=desktopApp&signup_source=desktop_app",
       std::nullopt,
       "1001",
       ""},
      {"sign-up, seeded user with an API host", "/analytics/signup", SignInSetup{"u-42", "https://api.example.com"},
       "u-42", "https%3A%2F%2Fapi.example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.setup) {
      ASSERT_TRUE(service_->set_sign_in(*c.setup));
    }
    auto r = client_.get(c.target);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 302u);
    const std::string location = r->header("Location").value_or("");
    EXPECT_THAT(location, StartsWith("tolvex://auth/callback?access_token="));
    // The expected host is in its encoded form because `query_value` does not decode. The empty
    // string of the first case holds whether the parameter is absent or present without a value.
    EXPECT_EQ(query_value(location, "api_host"), c.api_host);
    // Matching the URL's prefix would not show that the tokens work, so both are used: the access
    // token must name the expected user, and the refresh token must be accepted by the token
    // endpoint.
    auto me = client_.get("/users/me", {bearer(query_value(location, "access_token"))});
    ASSERT_TRUE(me);
    ASSERT_EQ(me->status, 200u);
    EXPECT_EQ(*(*json::parse(me->body))["id"].as_string(), c.user);
    auto refreshed = client_.post("/users/me/token", "", {bearer(query_value(location, "refresh_token"))});
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->status, 200u);
  }
  EXPECT_FALSE(service_->set_sign_in({.user_id = "nobody"}));
}

TEST_F(TelemetryTest, IntegrationConnectRedirectsToTheIntegrationCallback) {
  struct Case {
    const char* name;
    const char* target;
    bool error;
    const char* location;
  };
  const std::vector<Case> cases{
      {"plain", "/analytics/desktop/integration-connect?providerId=google", false, "tolvex://integration/callback"},
      {"failure scripted", "/analytics/desktop/integration-connect", true, "tolvex://integration/callback?error=true"},
      {"program's redirectTo",
       "/analytics/desktop/integration-connect?providerId=google&redirectTo=tolvex-development%3A%2F%2Fintegration%2Fcallback",
       false, "tolvex-development://integration/callback"},
      {"foreign redirectTo ignored", "/analytics/desktop/integration-connect?redirectTo=https%3A%2F%2Fevil.example",
       false, "tolvex://integration/callback"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set on each pass, also when false. Otherwise the failure scripted for the second case would
    // carry over into the third and add `?error=true` to its location.
    ASSERT_TRUE(service_->set_sign_in({.integration_error = c.error}));
    auto r = client_.get(c.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 302u);
    EXPECT_EQ(r->header("Location"), c.location);
  }
}

TEST_F(TelemetryTest, ErrorEnvelopesAreParsedAndRecordedWithTheirKey) {
  // The length is given because the first byte is NUL, which would end a C string at once. The
  // newline among the four bytes means that the parser has to go by the item's declared length and
  // not by line ends.
  const std::string attachment("\x00\x01\n\x02", 4);
  // One header line, then an item header and a payload for each of three items. The event's length
  // of 40 is the exact byte count of its JSON, so changing that payload means changing the number
  // too. The session item gives no length, and its payload ends at the newline.
  const std::string envelope =
      R"({"event_id":"9ec79c33ec9942ab8353589fcb2e04dc","dsn":"https://k@127.0.0.1/42"})"
      "\n"
      R"({"type":"event","length":40})"
      "\n"
      R"({"message":"boom","level":"error","x":1})"
      "\n"
      R"({"type":"attachment","length":4,"filename":"a.bin"})"
      "\n" +
      attachment +
      "\n"
      R"({"type":"session"})"
      "\n"
      R"({"status":"ok"})"
      "\n";
  auto sent = client_.post("/api/42/envelope/", envelope,
                           {{"X-Sentry-Auth", "Sentry sentry_key=0123abcd, sentry_version=7, sentry_client=tolvex/1.30.2"},
                            {"Content-Type", "application/x-sentry-envelope"}});
  ASSERT_TRUE(sent) << sent.error().message();
  ASSERT_EQ(sent->status, 200u) << sent->body;
  EXPECT_EQ(*(*json::parse(sent->body))["id"].as_string(), "9ec79c33ec9942ab8353589fcb2e04dc");

  auto reports = service_->error_reports();
  ASSERT_TRUE(reports);
  ASSERT_EQ(reports->as_array()->size(), 1u);
  const json::Value& report = (*reports)[0];
  EXPECT_EQ(*report["project"].as_string(), "42");
  // The `dsn` in the envelope header has the key `k`, so this value shows that the recorded key
  // was taken from the X-Sentry-Auth header.
  EXPECT_EQ(*report["key"].as_string(), "0123abcd");
  ASSERT_EQ(report["items"].as_array()->size(), 3u);
  EXPECT_EQ(*report["items"][0]["type"].as_string(), "event");
  EXPECT_EQ(*report["items"][0]["payload"]["message"].as_string(), "boom");
  // JSON payloads are read back parsed, under `payload`, while the binary attachment comes back as
  // base64. The bytes 00 01 0a encode to `AAEK` and the remaining 02 to `Ag==`, so the newline and
  // the NUL both survived.
  EXPECT_EQ(*report["items"][1]["payload_base64"].as_string(), "AAEKAg==");
  EXPECT_EQ(*report["items"][2]["payload"]["status"].as_string(), "ok");

  struct Case {
    const char* name;
    std::string target;
    std::vector<HttpHeader> headers;
    std::string body;
    unsigned status;
  };
  // The first two cases send the same body and differ in the key alone, so the 401 can come from
  // nothing else. The second is accepted, which is why the final count grows by one. In the last
  // case the item claims 99 bytes where two follow.
  const std::vector<Case> refusals{
      {"no key", "/api/42/envelope/", {}, "{}\n", 401},
      {"key in the query", "/api/42/envelope/?sentry_key=abc", {}, "{}\n", 200},
      {"not an envelope", "/api/42/envelope/", {{"X-Sentry-Auth", "Sentry sentry_key=abc"}}, "nope", 400},
      {"item longer than the body",
       "/api/42/envelope/",
       {{"X-Sentry-Auth", "Sentry sentry_key=abc"}},
       "{}\n{\"type\":\"event\",\"length\":99}\n{}",
       400},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = client_.post(c.target, c.body, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << r->body;
  }
  auto after = service_->error_reports();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->as_array()->size(), 2u);  // the query-key envelope joined the first
}

TEST_F(TelemetryTest, MetricExportsNeedAnIngestKeyAndKeepTheProtobufBody) {
  // An explicit length again, since the fifth byte is NUL. The body is checked as opaque bytes, so
  // it needs no meaning as a message.
  const std::string protobuf("\x0a\x03\x12\x01\x00\xff", 6);
  auto exported = client_.post("/v1/metrics", protobuf,
                               {{"Authorization", "Bearer ingest-key-1"}, {"Content-Type", "application/x-protobuf"}});
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->status, 200u);
  EXPECT_EQ(exported->header("Content-Type"), "application/x-protobuf");
  // An empty body is a valid reply here: a protobuf message with no fields set serializes to zero
  // bytes.
  EXPECT_TRUE(exported->body.empty());
  // Covers a missing header and a bearer scheme with an empty key. The first element spells out
  // its type because the range's element type is deduced from it; a nested brace list alone gives
  // the compiler nothing to deduce from.
  for (const std::vector<HttpHeader>& headers : {std::vector<HttpHeader>{}, {{"Authorization", "Bearer "}}}) {
    auto refused = client_.post("/v1/metrics", protobuf, headers);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 401u);
  }
  auto exports = service_->metric_exports();
  ASSERT_TRUE(exports);
  ASSERT_EQ(exports->as_array()->size(), 1u);
  EXPECT_EQ(*(*exports)[0]["key"].as_string(), "ingest-key-1");
  EXPECT_EQ(*(*exports)[0]["content_type"].as_string(), "application/x-protobuf");
  EXPECT_EQ((*exports)[0]["bytes"].as_u64(), 6u);
  // Six bytes make exactly eight base64 characters, so there is no padding. The text covers the
  // NUL and the 0xff, which a conversion to text on the way would have damaged.
  EXPECT_EQ(*(*exports)[0]["body_base64"].as_string(), "CgMSAQD/");
}

TEST_F(TelemetryTest, AnalyticsKeepsWholeBatchesOfEventsAndProfileUpdates) {
  // The token is sent once for the batch, yet the check on the second event below expects it on
  // the stored event itself.
  auto events = post_json("/telemetry/analytics/events",
                          json::Object{{"token", "tok"},
                                       {"events", json::Array{json::Object{{"event", "desktop_recording_started"},
                                                                           {"properties", json::Object{{"time", 17}}}},
                                                              json::Object{{"event", "desktop_update_failed"}}}}});
  ASSERT_TRUE(events);
  EXPECT_EQ(events->status, 200u);
  EXPECT_EQ((*json::parse(events->body))["accepted"].as_u64(), 2u);
  auto profiles = post_json("/telemetry/analytics/profiles",
                            json::Object{{"token", "tok"},
                                         {"updates", json::Array{json::Object{{"distinct_id", "u-1"},
                                                                              {"set", json::Object{{"$email", "a@b"}}}}}}});
  ASSERT_TRUE(profiles);
  EXPECT_EQ(profiles->status, 200u);

  struct Case {
    const char* name;
    const char* target;
    std::string body;
    unsigned status;
  };
  // A missing token gives 401 even though the list is otherwise acceptable, while a body of the
  // wrong shape gives 400. In the third case the first event is good and the second has no
  // `event`, so a service that stored events as it read them would keep one.
  const std::vector<Case> refusals{
      {"no token", "/telemetry/analytics/events", R"({"events":[]})", 401},
      {"not JSON", "/telemetry/analytics/events", "x", 400},
      {"one bad event spoils the batch", "/telemetry/analytics/events",
       R"({"token":"tok","events":[{"event":"ok"},{"properties":{}}]})", 400},
      {"update without distinct_id", "/telemetry/analytics/profiles", R"({"token":"tok","updates":[{"set":{}}]})",
       400},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    auto r = client_.post(c.target, c.body, {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
  }

  auto kept = service_->analytics();
  ASSERT_TRUE(kept);
  // Two is the count of the accepted batch. A third entry would mean that the good half of the
  // spoiled batch had been stored.
  ASSERT_EQ((*kept)["events"].as_array()->size(), 2u);
  EXPECT_EQ(*(*kept)["events"][0]["event"].as_string(), "desktop_recording_started");
  EXPECT_EQ((*kept)["events"][0]["properties"]["time"].as_u64(), 17u);
  EXPECT_EQ(*(*kept)["events"][1]["token"].as_string(), "tok");
  ASSERT_EQ((*kept)["profile_updates"].as_array()->size(), 1u);
  EXPECT_EQ(*(*kept)["profile_updates"][0]["set"]["$email"].as_string(), "a@b");
}

TEST_F(TelemetryTest, GatesAnswerScriptedValuesPerUserAndLogExposures) {
  // Without a `user_id` these values are the defaults, which the anonymous case below receives.
  ASSERT_TRUE(service_->set_gates(json::Object{
      {"gates", json::Object{{"desktop_dev_console", true}, {"desktop_ax_diarization", false}}},
      {"experiments", json::Object{{"desktop_toolbar_recording_only", json::Object{{"in_experiment", false}}}}}}));
  // Overrides for one user. They leave out `desktop_dev_console`, and the loop expects it to be
  // true for this user as well, so the overrides have to be laid over the defaults and not replace
  // them.
  ASSERT_TRUE(service_->set_gates(json::Object{
      {"user_id", "u-7"},
      {"gates", json::Object{{"desktop_ax_diarization", true}}},
      {"experiments", json::Object{{"desktop_toolbar_recording_only", json::Object{{"in_experiment", true}}}}}}));
  // A gate's value has to be a boolean; the string "yes" is refused.
  EXPECT_FALSE(service_->set_gates(json::Object{{"gates", json::Object{{"g", "yes"}}}}));

  struct Case {
    const char* user;
    bool diarization;
    bool in_experiment;
  };
  for (const Case& c : {Case{"", false, false}, Case{"u-7", true, true}}) {
    SCOPED_TRACE(c.user);
    auto r = post_json("/telemetry/gates/initialize",
                       json::Object{{"client_key", "client-abc"},
                                    {"environment", json::Object{{"tier", "development"}}},
                                    {"user", json::Object{{"user_id", c.user}, {"app_version", "1.30.2"}}}});
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200u) << r->body;
    const auto values = json::parse(r->body);
    EXPECT_EQ(values->operator[]("gates")["desktop_dev_console"].as_bool(), true);
    EXPECT_EQ(values->operator[]("gates")["desktop_ax_diarization"].as_bool(), c.diarization);
    EXPECT_EQ(values->operator[]("experiments")["desktop_toolbar_recording_only"]["in_experiment"].as_bool(),
              c.in_experiment);
  }
  const std::vector<std::pair<const char*, json::Value>> refusals{
      {"no client key", json::Object{{"environment", json::Object{{"tier", "development"}}},
                                     {"user", json::Object{{"user_id", ""}}}}},
      {"unknown tier", json::Object{{"client_key", "k"},
                                    {"environment", json::Object{{"tier", "qa"}}},
                                    {"user", json::Object{{"user_id", ""}}}}},
  };
  for (const auto& [name, body] : refusals) {
    SCOPED_TRACE(name);
    auto r = post_json("/telemetry/gates/initialize", body);
    ASSERT_TRUE(r);
    // Integer division accepts any status from 400 to 499, so the exact code is left open here.
    EXPECT_EQ(r->status / 100, 4u);
  }

  auto exposed = post_json(
      "/telemetry/gates/exposures",
      json::Object{{"client_key", "client-abc"},
                   {"exposures", json::Array{json::Object{{"kind", "experiment"},
                                                          {"name", "desktop_toolbar_recording_only"},
                                                          {"user", json::Object{{"user_id", "u-7"}}}}}}});
  ASSERT_TRUE(exposed);
  EXPECT_EQ(exposed->status, 200u);
  auto bad = post_json("/telemetry/gates/exposures",
                       json::Object{{"client_key", "client-abc"},
                                    {"exposures", json::Array{json::Object{{"kind", "flag"}, {"name", "x"}}}}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);

  auto log = service_->gate_log();
  ASSERT_TRUE(log);
  // Two, one for each pass of the loop over users; the refused calls are not logged. Entries keep
  // the order of the requests, so index 1 is the call for `u-7`.
  ASSERT_EQ((*log)["initializations"].as_array()->size(), 2u);
  EXPECT_EQ(*(*log)["initializations"][1]["client_key"].as_string(), "client-abc");
  EXPECT_EQ(*(*log)["initializations"][1]["tier"].as_string(), "development");
  EXPECT_EQ(*(*log)["initializations"][1]["user"]["user_id"].as_string(), "u-7");
  ASSERT_EQ((*log)["exposures"].as_array()->size(), 1u);
  EXPECT_EQ(*(*log)["exposures"][0]["name"].as_string(), "desktop_toolbar_recording_only");
}

TEST_F(TelemetryTest, GateEventsAreLoggedAndMalformedBatchesKeepNothing) {
  auto logged = post_json("/telemetry/gates/events",
                          json::Object{{"client_key", "client-abc"},
                                       {"events", json::Array{json::Object{{"event", "desktop_signup_success"},
                                                                           {"metadata", json::Object{{"userId", "7"}}}}}}});
  ASSERT_TRUE(logged);
  EXPECT_EQ(logged->status, 200u);
  // The last batch puts a valid event ahead of an empty object, so it would leave a trace if
  // events were logged before the whole list had been checked.
  const std::vector<std::pair<const char*, json::Value>> refusals{
      {"no client key", json::Object{{"events", json::Array{json::Object{{"event", "e"}}}}}},
      {"events not a list", json::Object{{"client_key", "k"}, {"events", "e"}}},
      {"an event without a name", json::Object{{"client_key", "k"},
                                               {"events", json::Array{json::Object{{"event", "ok"}}, json::Object{}}}}},
  };
  for (const auto& [name, body] : refusals) {
    SCOPED_TRACE(name);
    auto r = post_json("/telemetry/gates/events", body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status / 100, 4u);
  }
  auto log = service_->gate_log();
  ASSERT_TRUE(log);
  // The one entry is from the first request. It carries the `client_key` that was sent once beside
  // the list, not inside the event.
  ASSERT_EQ((*log)["events"].as_array()->size(), 1u);
  EXPECT_EQ(*(*log)["events"][0]["event"].as_string(), "desktop_signup_success");
  EXPECT_EQ(*(*log)["events"][0]["client_key"].as_string(), "client-abc");
  EXPECT_EQ(*(*log)["events"][0]["metadata"]["userId"].as_string(), "7");
}

}  // namespace
}  // namespace tolvex::testing
