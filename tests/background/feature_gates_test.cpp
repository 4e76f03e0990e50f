// Feature gates against the local service's gate protocol: the environment
// override over the service's answer, exposures only from check_gate, checks
// that never wait, resolve_user's 5 s wait, and a set-up initialisation that
// gives up after 5 s when the gate service never answers.
#include "background/feature_gate_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "json/reader.h"
#include "json/writer.h"
#include "runtime/timers.h"
#include "telemetry_fixture.h"

namespace tolvex::background {
namespace {

using namespace std::chrono_literals;

// Runs StatsigService and GateClient against the local service, which is given gate and experiment
// values and keeps a log of the initializations and exposures it receives. A test builds its
// service from the shared user, no_user() and client(), then compares the answers of the checks
// with what reached the log. Fetches and exposures travel in the background, so a test polls for
// them before it asserts. Time is virtual and moves only when a test advances it, except in the
// last test, which measures a real bound.
class FeatureGatesTest : public testing::TelemetryFixture {
 protected:
  // These values carry no user_id, so they are the defaults for users without an entry of their
  // own. A test that needs other values for one user adds them on top.
  void SetUp() override {
    TelemetryFixture::SetUp();
    // A failed ASSERT in the base SetUp returns only from that function, so this one must stop by
    // itself before it touches the service.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(service().set_gates(json::parse(R"({"gates":{"desktop_ax_diarization":true,"desktop_dev_console":false},
        "experiments":{"desktop_toolbar_recording_only":{"in_experiment":true},"no_param":{"other":1}}})")
                                        .value()));
  }

  // Makes a new client on each call, so the cached values of one test's client never reach
  // another. The key and the tier are read back later from the service's log.
  std::shared_ptr<GateClient> client() {
    return std::make_shared<GateClient>(rt_, GateClient::Config{.base_url = service().https_base_url() + "/telemetry/gates",
                                                                .client_key = "client-key",
                                                                .tier = "development"});
  }
  // Waits five virtual seconds for a user, none comes.
  static UserWait no_user() {
    // The sleep runs on the runtime's clock: under the manual clock it ends only when a test
    // advances five seconds, so a test that never gets here costs no time.
    return []() -> runtime::Awaitable<std::optional<records::ApiUser>> {
      co_await runtime::sleep(5s);
      co_return std::nullopt;
    };
  }
  // A log that cannot be read marks the test as failed but still returns an empty list, which lets
  // a polling loop call this repeatedly.
  static json::Array exposures() {
    auto log = service().gate_log();
    EXPECT_TRUE(log.has_value());
    const json::Array* list = log ? (*log)["exposures"].as_array() : nullptr;
    return list != nullptr ? *list : json::Array{};
  }
  // Polls with >= so that a surplus exposure ends the wait at once; the caller then checks the
  // exact number.
  static bool wait_for_exposures(std::size_t n) {
    return tolvex::testing::eventually([n] { return exposures().size() >= n; }, 10s, 20ms);
  }
};

TEST_F(FeatureGatesTest, TheEnvironmentOverridesTheGateAndExposuresComeOnlyFromChecks) {
  user->sign_in("1001");
  auto gates = std::make_shared<StatsigService>(user, no_user(), client());
  // Blocks until the values are in, so the checks below read cached answers. The sign-in has to
  // come first, because the identity passed here is taken from the current user.
  initialize_gates_blocking(rt_, gates->client(), gates->cached_identity(), 5s);
  ASSERT_TRUE(gates->client()->has_values_for("1001"));

  // The service has the first gate on and the second off, so an override can be seen to work in
  // both directions.
  const core::OverridableGate diarization{"TOLVEX_DESKTOP_AX_DIARIZATION", "desktop_ax_diarization"};
  const core::OverridableGate console{"TOLVEX_DESKTOP_DEV_CONSOLE_TEST", "desktop_dev_console"};
  struct Case {
    const core::OverridableGate* gate;
    const char* value;
    bool on;
    bool asks_service;
  };
  // Counts the checks that should leave an exposure. Four of the seven cases do and the unknown
  // gate adds one, which makes five.
  std::size_t asked = 0;
  // Surrounding blanks and letter case do not matter in an override: " TRUE\t" is on. "yes" and
  // the empty value are no override and fall through to the service, just as an unset variable
  // does.
  for (const Case& c : std::vector<Case>{{&diarization, " TRUE\t", true, false},
                                         {&diarization, "0", false, false},
                                         {&diarization, "yes", true, true},
                                         {&diarization, "", true, true},
                                         {&diarization, nullptr, true, true},
                                         {&console, "1", true, false},
                                         {&console, nullptr, false, true}}) {
    SCOPED_TRACE(std::string(c.gate->variable) + "=" + (c.value ? c.value : "<unset>"));
    ScopedEnv env(std::string(c.gate->variable), c.value);
    EXPECT_EQ(core::gate_is_on(*c.gate, gates.get()), c.on);
    asked += c.asks_service ? 1 : 0;
  }
  EXPECT_FALSE(gates->check_gate("no_such_gate")) << "an unknown gate is off";
  // A gate the service does not know still counts as a check, so its exposure is expected too.
  ++asked;

  // Repeated on purpose: if an experiment check recorded an exposure, the total below would be too
  // high.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(gates->is_in_experiment("desktop_toolbar_recording_only"));
  EXPECT_FALSE(gates->is_in_experiment("no_param")) << "no boolean in_experiment";
  EXPECT_FALSE(gates->is_in_experiment("unknown"));
  // The one experiment exposure, asked for explicitly. It comes after all the gate checks, so it
  // is expected as the last entry of the log.
  gates->log_experiment_exposure("desktop_toolbar_recording_only");

  ASSERT_TRUE(wait_for_exposures(asked + 1));
  const json::Array sent = exposures();
  // Six entries: five gate checks and the one logged experiment.
  ASSERT_EQ(sent.size(), asked + 1) << "the experiment checks record nothing";
  std::size_t gate_exposures = 0;
  for (const json::Value& e : sent) {
    // to_string gives JSON text, so the expected string includes the quotes.
    if (json::to_string(e["kind"]) == R"("gate")") ++gate_exposures;
  }
  EXPECT_EQ(gate_exposures, asked);
  const json::Value& last = sent.back();
  EXPECT_EQ(json::to_string(last["kind"]), R"("experiment")");
  EXPECT_EQ(json::to_string(last["user"]), R"({"user_id":"1001","app_version":"1.30.2"})");
  EXPECT_EQ(json::to_string(last["client_key"]), R"("client-key")");

  auto log = service().gate_log();
  ASSERT_TRUE(log);
  EXPECT_EQ(json::to_string((*log)["initializations"][0]["tier"]), R"("development")");
}

TEST_F(FeatureGatesTest, AChecksNeverWaitsAndValuesAreKeptPerUser) {
  // The user_id limits these values to user-2. Both differ from the defaults, so an answer shows
  // which set it came from.
  ASSERT_TRUE(service().set_gates(json::parse(R"({"user_id":"user-2","gates":{"desktop_dev_console":true},
      "experiments":{"desktop_toolbar_recording_only":{"in_experiment":false}}})")
                                      .value()));
  auto gates = std::make_shared<StatsigService>(user, no_user(), client());
  user->sign_in("user-2");
  // The service says true for this user, so false here can only be the answer for values that have
  // not arrived.
  EXPECT_FALSE(gates->check_gate("desktop_dev_console")) << "nothing cached yet: off, and a fetch starts";
  ASSERT_TRUE(tolvex::testing::eventually([&] { return gates->client()->has_values_for("user-2"); }, 10s, 10ms));
  EXPECT_TRUE(gates->check_gate("desktop_dev_console"));
  EXPECT_FALSE(gates->is_in_experiment("desktop_toolbar_recording_only"));
  user->sign_in("user-3");
  // user-2's true must not leak to user-3, whose values are not fetched yet; this check starts
  // that fetch.
  EXPECT_FALSE(gates->check_gate("desktop_dev_console")) << "the next user's own values";
  ASSERT_TRUE(tolvex::testing::eventually([&] { return gates->client()->has_values_for("user-3"); }, 10s, 10ms));
  // Still false, but now as the fetched default; the two checks below, both true, show that the
  // values did arrive.
  EXPECT_FALSE(gates->check_gate("desktop_dev_console"));
  EXPECT_TRUE(gates->check_gate("desktop_ax_diarization")) << "the defaults";
  EXPECT_TRUE(gates->is_in_experiment("desktop_toolbar_recording_only")) << "the defaults";
  // The identity kept between checks follows the user's e-mail too.
  user->set_email("ada@example.com");
  // No gate check runs between the change of e-mail and this line, so the identity has to follow
  // the user without one.
  EXPECT_EQ(gates->cached_identity(), (StatsigIdentity{.user_id = "user-3", .email = "ada@example.com"}));
  user->sign_out();
  EXPECT_EQ(gates->cached_identity(), StatsigIdentity{});
}

TEST_F(FeatureGatesTest, AGateServiceThatFailsIsAskedAgainOnlyAfterAMinute) {
  // A count of 0 makes the reply apply to every request, so the retry a minute later fails as
  // well.
  ASSERT_TRUE(service().script(
      {.method = "POST", .path = "/telemetry/gates/initialize", .replies = {{.status = 500, .count = 0}}}));
  auto gates = std::make_shared<StatsigService>(user, no_user(), client());
  user->sign_in("1001");
  const auto initializations = [] { return requests_to("/telemetry/gates/initialize").size(); };
  EXPECT_FALSE(gates->check_gate("desktop_ax_diarization"));
  // The service sees the request before the client has handled the reply, so this wait alone does
  // not show that the fetch has ended.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return initializations() == 1; }, 10s, 20ms));
  // The failed fetch has ended (its minute counts from then) before the next checks.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return gates->client()->fetch_failed_for("1001"); }, 10s, 5ms));
  // The manual clock stands still during the loop, so all twenty checks fall inside the same
  // minute.
  for (int i = 0; i < 20; ++i) EXPECT_FALSE(gates->check_gate("desktop_ax_diarization"));
  EXPECT_TRUE(gates->client()->fetch_failed_for("1001")) << "a check within the minute started no fetch";
  EXPECT_EQ(initializations(), 1u) << "not one request per check";
  // Exactly sixty seconds is enough for a new attempt. The next check still answers off, since it
  // only starts the fetch.
  clock_->advance(60s);
  EXPECT_FALSE(gates->check_gate("desktop_ax_diarization"));
  EXPECT_TRUE(tolvex::testing::eventually([&] { return initializations() == 2; }, 10s, 20ms));
}

TEST_F(FeatureGatesTest, ResolveUserAnswersAtOnceForAKnownUserElseWaitsFiveSecondsAndWarns) {
  auto gates = std::make_shared<StatsigService>(user, no_user(), client());
  // Spawned, not blocked on, because this thread has to advance the clock that the wait depends
  // on.
  auto resolving = rt_.spawn(gates->resolve_identity("desktop_recording_flow_orchestrator"));
  // Advancing by nothing lets the task reach its wait, so that the five seconds count from here
  // and the first log line is already written.
  clock_->advance(0s);
  EXPECT_EQ(logs.count("[Statsig] No user cached for 'desktop_recording_flow_orchestrator'; awaiting user retrieval"), 1u);
  // Four seconds and then one more: the wait must still be open just before its limit and end
  // right at it.
  clock_->advance(4s);
  EXPECT_FALSE(resolving.is_finished());
  clock_->advance(1s);
  auto identity = resolving.wait_blocking();
  ASSERT_TRUE(identity);
  EXPECT_EQ(*identity, StatsigIdentity{});
  EXPECT_EQ(logs.count("[Statsig] User unavailable for 'desktop_recording_flow_orchestrator'; evaluating without user context"),
            1u);

  user->sign_in("1001");
  // Can block here, because nobody advances the clock: a known user must be resolved without any
  // virtual wait.
  auto known = rt_.block_on(gates->resolve_identity("x"));
  ASSERT_TRUE(known);
  EXPECT_EQ(known->user_id, "1001");
  EXPECT_EQ(logs.count("[Statsig] No user cached for 'x'; awaiting user retrieval"), 0u);
  // The gate the caller checks next answers the service's value, not "off"
  // while the known user's values are still being fetched.
  EXPECT_TRUE(gates->client()->has_values_for("1001"));
  EXPECT_TRUE(gates->check_gate("desktop_ax_diarization"));
}

TEST_F(FeatureGatesTest, SetUpGivesUpAfterFiveSecondsWhenTheGateServiceNeverAnswers) {
  runtime::set_clock(nullptr);  // real time: the bound is the set-up's
  // The service takes the request but never replies, so only the time limit can end the
  // initialisation.
  ASSERT_TRUE(service().script({.method = "POST",
                                .path = "/telemetry/gates/initialize",
                                .replies = {{.no_answer = true, .count = 0}}}));
  auto gates = std::make_shared<StatsigService>(user, no_user(), client());
  const auto started = std::chrono::steady_clock::now();
  initialize_gates_blocking(rt_, gates->client(), {}, 5s);
  const auto took = std::chrono::steady_clock::now() - started;
  // The lower bound shows that the full wait was used, the upper one leaves two seconds for a slow
  // machine.
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 7s);
  // Giving up must not store values for the identity the initialisation was called with.
  EXPECT_FALSE(gates->client()->has_values_for(""));
}

}  // namespace
}  // namespace tolvex::background
