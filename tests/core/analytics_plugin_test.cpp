// The "mixpanel" plugin called as the web UI calls it, its profile updates
// reaching the local service's analytics sink over TLS, and the program's
// own super property.
#include "core/analytics_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/fakes.h"
#include "host/harness.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/trust.h"
#include "support/local_service_suite.h"

namespace tolvex::core {
namespace {

using host::Answer;

using testing::array_length;

// Runs the plugin inside a host harness and sends it commands by name with JSON arguments, against
// a local HTTPS service that records what arrives. Super properties and the distinct id are read
// straight from the plugin's state, while profile updates are read back from the service. A test
// first calls start, then identify, since profile updates are refused until a distinct id is set.
// Trust in the service's certificate authority is configured before each test, because the updates
// travel over TLS.
class AnalyticsPluginTest : public tolvex::testing::LocalServiceSuite {
 protected:
  void SetUp() override {
    LocalServiceSuite::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so it has to be checked
    // before the service is used.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(net::configure_trust(service().ca_file()).has_value());
  }

  // Starts `harness` with the plugin for `token`; returns its state.
  std::shared_ptr<AnalyticsPluginState> start(host::testing::HostHarness& h, std::string token) {
    // The plugin has to be added before the harness starts. The check is non-fatal because gtest's
    // ASSERT macros cannot be used in a function that returns a value; callers test the returned
    // state for null instead.
    EXPECT_TRUE(h.app().plugins().add(analytics_plugin({std::move(token), service().https_base_url() + "/telemetry/analytics"})));
    h.start();
    return h.app().registry().try_state<AnalyticsPluginState>();
  }

  // Adds the prefix that routes a command to this plugin, so "register" is sent as
  // "plugin:mixpanel|register".
  static Answer call(host::testing::HostHarness& h, std::string_view command, const std::string& args) {
    return h.call("plugin:mixpanel|" + std::string(command), args);
  }

  // Yields a null value when the service cannot be queried, after recording the failure, so
  // callers need no check of their own.
  json::Value profile_updates() {
    auto r = service().analytics();
    EXPECT_TRUE(r.has_value());
    return r ? (*r)["profile_updates"] : json::Value();
  }

  // Errors arrive as a JSON string. A success or any other shape becomes a marker text with the
  // raw answer in it, which matches no expected message and shows up in the failure output.
  static std::string error_text(const Answer& a) {
    auto v = json::parse(a.text());
    return !a.ok() && v && v->is_string() ? *v->as_string() : "<not a failure: " + a.text() + ">";
  }

  // gtest builds a new fixture per test, so plugins and state do not carry over.
  host::testing::HostHarness harness;
};

TEST_F(AnalyticsPluginTest, RegisterMergesSuperPropertiesAndIdentifySetsTheDistinctId) {
  auto state = start(harness, "tok123");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->distinct_id(), std::nullopt);
  EXPECT_EQ(call(harness, "register", R"({"properties":{"client_app":"desktop","os_version":"1"}})"),
            Answer::null());
  // The second call overlaps the first on one key: os_version is replaced, client_app survives and
  // user_agent is added.
  EXPECT_EQ(call(harness, "register", R"({"properties":{"os_version":"2","user_agent":"ua"},"options":{"persistent":true}})"),
            Answer::null());
  // The text comparison also shows that a replaced key keeps its place and a new one goes to the
  // end.
  EXPECT_EQ(json::to_string(json::Value(state->super_properties())),
            R"({"client_app":"desktop","os_version":"2","user_agent":"ua"})");
  EXPECT_EQ(call(harness, "identify", R"({"distinctId":"user-7"})"), Answer::null());
  EXPECT_EQ(state->distinct_id(), std::optional<std::string>("user-7"));

  struct Case {
    std::string command, args, error;
  };
  // Wrong types name the argument and what was found, with a JSON array reported as a sequence. An
  // empty id and a missing id give different messages.
  for (const auto& c : std::vector<Case>{
           {"register", R"({"properties":[1]})",
            "invalid args `properties` for command `register`: invalid type: sequence, expected an object"},
           {"register", R"({"properties":{},"options":"x"})",
            "invalid args `options` for command `register`: invalid type: string \"x\", expected an object"},
           {"register", R"({"properties":{},"options":{"persistent":"yes"}})",
            "invalid args `options` for command `register`: invalid type: string \"yes\", expected a boolean "
            "`persistent`"},
           {"identify", R"({"distinctId":""})",
            "invalid args `distinctId` for command `identify`: a distinct id must not be empty"},
           {"identify", "{}",
            "invalid args `distinctId` for command `identify`: command identify missing required key distinctId"},
       }) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(error_text(call(harness, c.command, c.args)), c.error);
  }
  // Refused calls changed nothing.
  EXPECT_EQ(state->super_properties().size(), 3u);
  EXPECT_EQ(state->distinct_id(), std::optional<std::string>("user-7"));
}

TEST_F(AnalyticsPluginTest, PeopleSetAndSetOnceReachTheSinkWithTokenAndDistinctId) {
  ASSERT_NE(start(harness, "tok123"), nullptr);
  // Without a distinct id the update fails before anything is sent, which the count of recorded
  // updates below confirms.
  EXPECT_EQ(error_text(call(harness, "people_set", R"({"prop":"plan","to":"pro"})")),
            "no distinct id: identify the user first");
  ASSERT_EQ(call(harness, "identify", R"({"distinctId":"user-7"})"), Answer::null());

  // kind is the field of the recorded update in which the properties are expected.
  struct Case {
    std::string command, args, kind, properties;
  };
  // A string prop takes its value from "to", and a missing "to" stores null. An object prop
  // supplies its own names and values, so a null "to" beside it is accepted and has no effect.
  const std::vector<Case> cases{
      {"people_set", R"({"prop":{"$email":"a@b.c","$name":"Ada"}})", "set", R"({"$email":"a@b.c","$name":"Ada"})"},
      {"people_set", R"({"prop":"plan","to":"pro"})", "set", R"({"plan":"pro"})"},
      {"people_set", R"({"prop":"calendar","to":{"level":2}})", "set", R"({"calendar":{"level":2}})"},
      {"people_set", R"({"prop":"cleared"})", "set", R"({"cleared":null})"},
      {"people_set_once", R"({"prop":"first_seen","to":"2024-05-01"})", "set_once", R"({"first_seen":"2024-05-01"})"},
      {"people_set_once", R"({"prop":{"signup_source":"web"},"to":null})", "set_once", R"({"signup_source":"web"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + c.args);
    EXPECT_EQ(call(harness, c.command, c.args), Answer::null());
  }
  // An empty name is refused with the same message as a wrong type.
  for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"prop":5})",
            "invalid args `prop` for command `people_set`: invalid type: integer `5`, expected a property name or "
            "an object of properties"},
           {R"({"prop":""})",
            "invalid args `prop` for command `people_set`: invalid type: string \"\", expected a property name or "
            "an object of properties"},
       }) {
    SCOPED_TRACE(args);
    EXPECT_EQ(error_text(call(harness, "people_set", args)), error);
  }

  const json::Value updates = profile_updates();
  ASSERT_TRUE(updates.is_array());
  // Six accepted calls must leave six updates; the three refused ones would show up as extras.
  // Fatal because the loop indexes by case.
  ASSERT_EQ(array_length(updates), cases.size()) << json::to_string(updates);
  // Updates are matched by position, so the service has to have recorded them in call order.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    const json::Value& u = updates[i];
    EXPECT_EQ(u["token"], json::Value("tok123"));
    EXPECT_EQ(u["distinct_id"], json::Value("user-7"));
    EXPECT_EQ(json::to_string(u[cases[i].kind]), cases[i].properties);
    // The two kinds are not symmetric: a set update has no set_once value, while a set_once update
    // still carries an empty set object.
    if (cases[i].kind == "set") {
      EXPECT_TRUE(u["set_once"].is_null()) << json::to_string(u);
    } else {
      EXPECT_EQ(json::to_string(u["set"]), "{}");
    }
  }
}

TEST_F(AnalyticsPluginTest, AFailedSendAnswersItsStatus) {
  ASSERT_NE(start(harness, "tok123"), nullptr);
  ASSERT_EQ(call(harness, "identify", R"({"distinctId":"user-7"})"), Answer::null());
  // Scripts a single failing reply, which the first update uses up; the one after it gets the
  // service's normal answer.
  ASSERT_TRUE(service().script(
      {.method = "POST", .path = "/telemetry/analytics/profiles", .replies = {{.status = 500, .body = "down"}}}));
  EXPECT_EQ(error_text(call(harness, "people_set", R"({"prop":"plan","to":"pro"})")),
            "failed to send profile update: 500 Internal Server Error");
  // The next update goes through again.
  EXPECT_EQ(call(harness, "people_set", R"({"prop":"plan","to":"pro"})"), Answer::null());
  // Just the second update was recorded, so the failed one was neither stored nor sent again
  // later.
  EXPECT_EQ(array_length(profile_updates()), 1u);
}

TEST_F(AnalyticsPluginTest, AnEmptyTokenKeepsStateAndSendsNothing) {
  auto state = start(harness, "");
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(call(harness, "register", R"({"properties":{"client_app":"desktop"}})"), Answer::null());
  EXPECT_EQ(call(harness, "identify", R"({"distinctId":"user-7"})"), Answer::null());
  // Answers success although nothing is sent, so the page needs no special case for a missing
  // token.
  EXPECT_EQ(call(harness, "people_set", R"({"prop":"plan","to":"pro"})"), Answer::null());
  EXPECT_EQ(call(harness, "people_set_once", R"({"prop":{"a":1}})"), Answer::null());
  EXPECT_EQ(state->distinct_id(), std::optional<std::string>("user-7"));
  EXPECT_EQ(state->super_properties().size(), 1u);
  EXPECT_EQ(array_length(profile_updates()), 0u);
  // The request log is checked as well, since a request that the sink rejected would not appear
  // among the recorded updates.
  auto logged = service().requests();
  ASSERT_TRUE(logged.has_value());
  for (const auto& r : *logged) EXPECT_NE(r.path(), "/telemetry/analytics/profiles");
}

TEST_F(AnalyticsPluginTest, RegisterAppVersionStoresTheSuperPropertyBesideThePagesOwn) {
  auto state = start(harness, "tok123");
  ASSERT_NE(state, nullptr);
  ASSERT_EQ(call(harness, "register", R"({"properties":{"client_app":"desktop"}})"), Answer::null());
  // Created after the setup calls, so that only lines logged by the registration itself are
  // captured.
  testing::LogCapture logs;
  register_app_version_blocking(harness.app(), std::chrono::seconds(5));
  // The call blocks, so the property can be read at once. It is merged in after the page's own
  // property, not written over it.
  EXPECT_EQ(json::to_string(json::Value(state->super_properties())),
            R"({"client_app":"desktop","App Version":"1.30.2"})");
  EXPECT_EQ(logs.lines().size(), 0u);
}

TEST(RegisterAppVersion, WithoutThePluginStateLogsAWarning) {
  // No plugin is added, so the state lookup finds nothing; the call has to return and log instead
  // of failing. This test needs no service and so does without the fixture.
  host::testing::HostHarness h;
  testing::LogCapture logs;
  register_app_version_blocking(h.app(), std::chrono::seconds(5));
  EXPECT_EQ(logs.count("failed to register App Version mixpanel super property: the analytics plugin's state is "
                       "not registered"),
            1u);
  const auto lines = logs.lines();
  // Fatal because the next line reads the first element; it also rules out any further log line.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("WARN"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace tolvex::core
