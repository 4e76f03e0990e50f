// The authentication manager with the simulated credential store, the sign-in
// callback table and the current-user tasks.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "fixture.h"
#include "core/autostart.h"
#include "host/autostart_plugin.h"
#include "platform/linux/files.h"
#include "platform/sim/registry.h"

namespace tolvex::backend::testing {
namespace {

// The entry the tests put into or read from the simulated keyring must use the same service name
// as the manager, or a start would not find the stored token.
constexpr const char* kService = "com.tolvex.desktop";

// Adds to the fixture what the sign-in tests need: a settings service tied to the manager, and a
// count of the user requests that reached the service.
class AuthManagerTest : public BackendFixture {
 protected:
  // The settings service over a simulated autostart entry, reading the
  // sign-in, and the sign-in connected to it.
  std::shared_ptr<core::AppSettingsService> with_settings() {
    auto registry = std::make_shared<platform::sim::SimRegistry>();
    auto entry = std::make_shared<core::AutostartEntry>(
        std::make_shared<host::AutostartManager>(
            registry, host::AutostartManager::Config{"Tolvex", "/opt/tolvex/tolvex-desktop", {"--from-autostart"}}),
        registry, reports);
    auto settings = std::make_shared<core::AppSettingsService>(
        core::AppSettingsService::Neighbours{.events = app.events(),
                                             .stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), dir.path()),
                                             .autostart = entry,
                                             .user = auth,
                                             .reporter = reports});
    // Settings and sign-in refer to each other. The settings service takes the manager at
    // construction, so the way back can only be joined afterwards.
    auth->connect_settings(settings);
    return settings;
  }
  // Counts only GETs of exactly this path, so the refresh, a POST to /users/me/token, is not taken
  // for a user fetch.
  std::size_t user_fetches() { return logged("/users/me", "GET").size(); }
};

TEST_F(AuthManagerTest, StartUpRestoresTheStoredRefreshToken) {
  keyring->put(kService, "refresh_token", tokens_.refresh_token);
  auth->init();
  // The keyring is read in the background, so the first event is what tells that the stored token
  // has been taken over.
  ASSERT_TRUE(events->wait_count(1));
  // The page learns that someone is signed in, but the tokens field stays null. The user is still
  // null too, because the sign-in is published before the fetch has brought one.
  EXPECT_EQ(events->payloads()[0],
            R"({"is_authenticated":true,"tokens":null,"current_user":null,"logout_reason":null})");
  EXPECT_EQ(auth->access_token(), "");
  EXPECT_EQ(auth->refresh_token(), tokens_.refresh_token);
  // The user fetch gets 401 with the empty access token, refreshes and then loads the user.
  ASSERT_TRUE(host::testing::eventually([&] { return auth->current_user().has_value(); }));
  EXPECT_EQ(auth->current_user()->id, tokens_.user_id);
}

TEST_F(AuthManagerTest, ASignInOrSignOutDuringTheStartUpReadStays) {
  // In both cases the stored token belongs to the time before the user acted, so a read that
  // finishes late must not overwrite what the user just did.
  struct Case {
    const char* name;
    bool sign_in;  // else a sign-out
  };
  for (const Case& c : {Case{"sign-in", true}, Case{"sign-out", false}}) {
    SCOPED_TRACE(c.name);
    auth->clear_tokens_in_memory_only(records::LogoutReason::other("test"));
    keyring->put(kService, "refresh_token", "stored-before");
    // Holding the read opens the window on purpose. Waiting until the read is really under way
    // makes sure that the sign-in or sign-out below falls inside it and not before it.
    keyring_reads->hold();
    auth->init();
    ASSERT_TRUE(keyring_reads->wait_for_held_read());
    if (c.sign_in) {
      ASSERT_TRUE(auth->handle_callback("tolvex://auth/callback?access_token=a-new&refresh_token=r-new"));
    } else {
      auth->clear_tokens_in_memory_only(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
    }
    // Now the read delivers "stored-before". The manager has to notice that the state changed
    // meanwhile and drop the value.
    keyring_reads->release();
    auth->wait_for_credential_store();
    if (c.sign_in) {
      EXPECT_EQ(auth->access_token(), "a-new");
      EXPECT_EQ(auth->refresh_token(), "r-new");
    } else {
      EXPECT_FALSE(auth->is_authenticated());
      EXPECT_FALSE(auth->refresh_token());
    }
  }
}

TEST_F(AuthManagerTest, StartUpWithoutStoredTokenEmitsNothing) {
  auth->init();
  // Without this wait the two checks below could pass simply because the background read had not
  // finished yet.
  auth->wait_for_credential_store();
  EXPECT_TRUE(events->payloads().empty());
  EXPECT_FALSE(auth->is_authenticated());
}

TEST_F(AuthManagerTest, AFailingStartUpReadStaysSignedOutQuietly) {
  // The capture has to exist before init(), since it is the log of the start that gets examined.
  core::testing::LogCapture logs;
  keyring->put(kService, "refresh_token", tokens_.refresh_token);
  keyring->fail_with("the keyring is locked");
  auth->init();
  auth->wait_for_credential_store();
  EXPECT_FALSE(auth->is_authenticated());
  EXPECT_TRUE(events->payloads().empty());
  // A keyring that cannot be read at the start raises no error report, no event and no log line
  // with the reason. A failing write, in contrast, is reported.
  EXPECT_TRUE(reports->messages().empty());
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("keyring is locked"), std::string::npos) << line;
}

TEST_F(AuthManagerTest, AnyValueOfDisableKeyringLeavesTheKeyringAlone) {
  keyring->put(kService, "refresh_token", tokens_.refresh_token);
  // What counts is that the variable is set, not what it says: "false" and "0" switch the keyring
  // off just as "1" does.
  for (const char* value : {"", "false", "0", "1"}) {
    SCOPED_TRACE(std::string("DISABLE_KEYRING=\"") + value + "\"");
    env_vars["DISABLE_KEYRING"] = value;
    auth->init();
    auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = "r-" + std::string(value)});
    auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
    auth->wait_for_credential_store();
    EXPECT_TRUE(auth->keyring_disabled());
    // Start, sign-in and sign-out together touch the keyring in no way. The entry put in place
    // above does not count as a call, as it was placed by the test itself.
    EXPECT_TRUE(keyring->calls().empty());
  }
  EXPECT_EQ(keyring->get(kService, "refresh_token"), tokens_.refresh_token);
}

TEST_F(AuthManagerTest, AFetchRunningQueuesOneMoreForANewRefreshTokenAndNoneForARenewal) {
  // The answer is held back for 300 milliseconds and then given by the service itself, which
  // leaves time to store more tokens while one fetch is running.
  ASSERT_TRUE(service().script({.method = "GET", .path = "/users/me",
                                .replies = {{.delay = std::chrono::milliseconds(300), .pass_through = true}}}));
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = tokens_.refresh_token});
  ASSERT_TRUE(host::testing::eventually([&] { return user_fetches() == 1; }));
  // While the service holds the first answer: two renewals, two new refresh tokens.
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = tokens_.refresh_token});
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = tokens_.refresh_token});
  // The first new refresh token queues one more fetch. The second finds one queued already and
  // adds none, so the queue never grows beyond one.
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = "r-2"});
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = "r-3"});
  // Five stores and the two fetches' users.
  ASSERT_TRUE(events->wait_count(7));
  EXPECT_EQ(user_fetches(), 2u);
  // Here the wait is meant to run out: no third request may appear within 200 milliseconds.
  EXPECT_FALSE(host::testing::eventually([&] { return user_fetches() > 2; }, std::chrono::milliseconds(200)));
  EXPECT_EQ(events->payloads().size(), 7u);
  // With no fetch running, a renewal starts one.
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = "r-3"});
  ASSERT_TRUE(host::testing::eventually([&] { return user_fetches() == 3; }));
}

TEST_F(AuthManagerTest, AUserUnderTheGdprFlagHasAnalyticsTurnedOffAtEveryFetch) {
  auto settings = with_settings();
  core::testing::SettingsEvents settings_events(app.events());
  struct Case {
    const char* user;
    bool gdpr;
    // The number of settings events expected for the sign-in. The user under the flag causes one
    // more, because turning analytics off is a change of the settings.
    std::size_t settings_events;
  };
  for (const Case& c : {Case{"plain-1", false, 1}, Case{"gdpr-1", true, 2}}) {
    SCOPED_TRACE(c.user);
    const json::Value user(json::Object{{"id", c.user},
                                        {"billing_account", json::Object{{"plan", "free"}}},
                                        {"email", std::string(c.user) + "@example.com"},
                                        {"gdpr", c.gdpr}});
    ASSERT_TRUE(service().seed_user(user));
    auto tokens = service().mint_tokens(c.user);
    ASSERT_TRUE(tokens) << tokens.error().message();
    (void)settings_events.drain();
    const std::size_t before = events->payloads().size();
    auth->set_tokens({.access_token = tokens->access_token, .refresh_token = tokens->refresh_token});
    ASSERT_TRUE(host::testing::eventually([&] { return auth->current_user() && auth->current_user()->id == c.user; }));
    // The settings steps follow the user's publication.
    std::size_t changed = 0;
    // Each drain empties the collector, so the numbers have to be added up over the repeated
    // tries.
    EXPECT_TRUE(host::testing::eventually([&] {
      changed += settings_events.drain().size();
      return changed >= c.settings_events;
    }));
    // One last drain catches events beyond the expected number, which the loop above would not
    // notice as it stops once it has enough.
    EXPECT_EQ(changed + settings_events.drain().size(), c.settings_events);
    EXPECT_EQ(events->payloads().size(), before + 2);  // the store, then the user
    auto stored = settings->get_persisted_settings();
    ASSERT_TRUE(stored) << stored.error().message();
    EXPECT_EQ(stored->mixpanel_enabled, !c.gdpr);
  }
}

TEST_F(AuthManagerTest, DeveloperSignInNeedsDisabledKeyringAndDotEnv) {
  // The value "0" is enough to disable the keyring, which is the first of the two conditions. The
  // developer tokens alone must not sign anyone in.
  env_vars["DISABLE_KEYRING"] = "0";
  env_vars["DEV_ACCESS_TOKEN"] = tokens_.access_token;
  env_vars["DEV_REFRESH_TOKEN"] = tokens_.refresh_token;
  auth->init();  // no .env anywhere up the tree of the temporary folder
  EXPECT_FALSE(auth->is_authenticated());
  { std::ofstream(dir.path() / ".env") << "# developer tokens\nOTHER=1\n"; }
  // The .env file in the temporary folder is now found and the second start signs in with the
  // tokens already in the environment.
  auth->init();
  EXPECT_TRUE(auth->is_authenticated());
  // Lines of the file go into the environment, and the comment line is passed over.
  EXPECT_EQ(env_vars["OTHER"], "1");
  auth->wait_for_credential_store();
  EXPECT_TRUE(keyring->calls().empty());
}

TEST_F(AuthManagerTest, StoreFailureKeepsTheTokensInMemoryAndReports) {
  keyring->fail_with("no Secret Service");
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = tokens_.refresh_token});
  // The tokens are in memory as soon as set_tokens returns. The keyring write runs later, so its
  // failure cannot undo the sign-in.
  EXPECT_TRUE(auth->is_authenticated());
  auth->wait_for_credential_store();
  // One failed write gives exactly one report, with the keyring's own reason at the end.
  EXPECT_EQ(reports->messages(), std::vector<std::string>{"Failed to store tokens in keyring: no Secret Service"});
  ASSERT_TRUE(events->wait_count(1));
}

// The page hears that the sign-in lasts for this run only: the state goes out
// again with the keyring marked unavailable, until a write is taken.
TEST_F(AuthManagerTest, AFailedStoreMarksTheStateUntilAWriteIsTaken) {
  // Counts the delivered states that carry the mark. It is used in a repeated check because events
  // arrive some time after the manager changed.
  const auto marked = [&] {
    auto payloads = events->payloads();
    return std::ranges::count_if(payloads, [](const std::string& p) {
      return p.find(R"("keyring_unavailable":true)") != std::string::npos;
    });
  };
  keyring->fail_with("no Secret Service");
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = tokens_.refresh_token});
  auth->wait_for_credential_store();
  ASSERT_TRUE(host::testing::eventually([&] { return marked() >= 1; }));
  EXPECT_TRUE(auth->keyring_unavailable());
  // A position of 0 means that the text begins with this part: the user is still signed in
  // although the token could not be kept.
  EXPECT_EQ(auth->auth_state_json().find(R"({"is_authenticated":true,"tokens":null,)"), 0u);
  EXPECT_NE(auth->auth_state_json().find(R"("keyring_unavailable":true)"), std::string::npos);

  keyring->fail_with("");
  // Once this write is taken, the mark is lifted for the state that follows.
  auth->set_tokens({.access_token = "a2", .refresh_token = "r2"});
  auth->wait_for_credential_store();
  EXPECT_FALSE(auth->keyring_unavailable());
  // When the keyring works, the field is left out altogether instead of being sent as false.
  EXPECT_EQ(auth->auth_state_json().find("keyring_unavailable"), std::string::npos);
  ASSERT_TRUE(host::testing::eventually(
      [&] { return events->payloads().back().find("keyring_unavailable") == std::string::npos; }));
}

TEST_F(AuthManagerTest, SignOutForgetsTokensAndUser) {
  sign_in();
  EXPECT_EQ(keyring->get(kService, "refresh_token"), tokens_.refresh_token);
  // This form of sign-out empties memory but leaves the keyring entry, as the repeated check on
  // the next line shows. Only clear_tokens removes both.
  auth->clear_tokens_in_memory_only(records::LogoutReason(records::LogoutReason::Kind::TokenRefreshFailed));
  EXPECT_EQ(keyring->get(kService, "refresh_token"), tokens_.refresh_token);
  auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
  // The removal is queued like a write, so the entry may still be there until the store has
  // finished.
  auth->wait_for_credential_store();
  EXPECT_FALSE(keyring->get(kService, "refresh_token"));
  // Signed in, the user, and the two sign-outs, delivered in that order.
  ASSERT_TRUE(events->wait_count(4));
  auto last = events->payloads().back();
  EXPECT_EQ(last, R"({"is_authenticated":false,"tokens":null,"current_user":null,"logout_reason":"user_logout"})");
  // With no user the id is given as this fixed word and not as an empty value.
  EXPECT_EQ(current_user_id(app), "unknown");
}

TEST_F(AuthManagerTest, ASignOutDuringTheUserFetchWins) {
  core::testing::LogCapture logs;
  ASSERT_TRUE(service().script({.method = "GET", .path = "/users/me",
                                .replies = {{.delay = std::chrono::milliseconds(300), .pass_through = true}}}));
  auth->set_tokens({.access_token = tokens_.access_token, .refresh_token = tokens_.refresh_token});
  // Signed out while the service holds the answer.
  ASSERT_TRUE(host::testing::eventually([&] { return logged("/users/me").size() == 1; }));
  auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
  // Dropping the fetched user sends no event, so the log line is the only sign that the late
  // answer has come in and been dealt with. Checking earlier would prove nothing.
  ASSERT_TRUE(host::testing::eventually(
      [&] { return logs.count("fetched current user dropped: signed out meanwhile") == 1; }));
  EXPECT_FALSE(auth->current_user().has_value());
  // Those who follow the user through a subscription must see none either, not just those who ask
  // the manager directly.
  auto receiver = auth->subscribe_user();
  EXPECT_FALSE(receiver.borrow().has_value());
  // Two events only, the sign-in and the sign-out. A third would mean that the late user had been
  // published.
  ASSERT_TRUE(events->wait_count(2));
  EXPECT_EQ(events->payloads().back(),
            R"({"is_authenticated":false,"tokens":null,"current_user":null,"logout_reason":"user_logout"})");
}

TEST_F(AuthManagerTest, WaitForCurrentUser) {
  // With nobody signed in, the wait ends at its limit with no user instead of blocking on.
  EXPECT_FALSE(run(wait_for_current_user(auth, std::chrono::milliseconds(50))));
  records::ApiUser user;
  user.id = "42";
  auth->set_current_user(user);
  // A user set before the call is found at once, so the waiter does not depend on a change that
  // comes later.
  auto found = run(wait_for_current_user(auth));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, "42");
  EXPECT_EQ(current_user_id(app), "42");
}

// The identity check that the gate service asks many times a second answers
// for the user as it is now: its id and e-mail both, none while signed out.
TEST_F(AuthManagerTest, HasIdentityAnswersForTheCurrentIdAndEmail) {
  using Email = std::optional<std::string_view>;
  EXPECT_TRUE(auth->has_identity("", std::nullopt)) << "no user";
  EXPECT_FALSE(auth->has_identity("42", std::nullopt));
  records::ApiUser user;
  user.id = "42";
  user.email = "ada@example.com";
  auth->set_current_user(user);
  struct Case {
    std::string_view id;
    Email email;
    bool has;
  };
  // Both parts have to match. A missing e-mail is no wildcard: "42" without one is refused as long
  // as the user has an address, and so is the right address under the id "43".
  for (const Case& c : {Case{"42", Email("ada@example.com"), true}, Case{"42", std::nullopt, false},
                        Case{"42", Email("bob@example.com"), false}, Case{"43", Email("ada@example.com"), false},
                        Case{"", std::nullopt, false}}) {
    SCOPED_TRACE(std::string(c.id) + " " + std::string(c.email.value_or("<none>")));
    EXPECT_EQ(auth->has_identity(c.id, c.email), c.has);
  }
  // The answer follows the latest user. The pair refused in the table above is accepted once the
  // user has lost the address.
  user.email.reset();
  auth->set_current_user(user);
  EXPECT_TRUE(auth->has_identity("42", std::nullopt)) << "the e-mail removed";
  auth->set_current_user(std::nullopt);
  EXPECT_TRUE(auth->has_identity("", std::nullopt));
}

TEST_F(AuthManagerTest, SignInCallbackTable) {
  // An empty error means that the link is accepted. The stored host is what must be in force
  // afterwards, where none means that the client goes back to its own base.
  struct Case {
    std::string url;
    std::optional<std::string> error;
    std::optional<std::string> access;
    std::optional<std::string> stored_host;
  };
  // Of a repeated parameter the last one counts, so x then y gives "y". Values are decoded as form
  // data: "a+b%2Fc" becomes "a b/c". An access token may be empty but not missing, and a trailing
  // slash already makes the path invalid. A host outside the allowed ones does not fail the
  // sign-in; it is just not stored.
  const std::vector<Case> cases = {
      {"tolvex://auth/callback?access_token=a&refresh_token=b", {}, "a", {}},
      {"tolvex-staging://auth/callback?access_token=a&refresh_token=b&api_host=127.0.0.1:9", {}, "a", "127.0.0.1:9"},
      {"tolvex://auth/callback?access_token=a&refresh_token=b&api_host=", {}, "a", {}},
      {"tolvex://auth/callback?access_token=a&refresh_token=b&api_host=api.other.test", {}, "a", {}},
      {"tolvex://auth/callback?access_token=x&access_token=y&refresh_token=b", {}, "y", {}},
      {"tolvex://auth/callback?access_token=&refresh_token=b", {}, "", {}},
      {"tolvex://auth/callback?access_token=a+b%2Fc&refresh_token=b", {}, "a b/c", {}},
      {"tolvex://auth/callback/?access_token=a&refresh_token=b", "Invalid callback path", {}, {}},
      {"tolvex://login/callback?access_token=a&refresh_token=b", "Invalid callback host", {}, {}},
      {"https://auth/callback?access_token=a&refresh_token=b", "Invalid callback scheme", {}, {}},
      {"tolvex://auth/callback?refresh_token=b", "Missing access_token in callback", {}, {}},
      {"tolvex://auth/callback?access_token=a", "Missing refresh_token in callback", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auth->clear_tokens_in_memory_only(records::LogoutReason::other("test"));
    // A host is stored before each link, so both outcomes can be seen: an accepted link replaces
    // or removes it, and a refused one leaves it alone.
    ASSERT_TRUE(set_backend_provided_api_host(app, "127.0.0.1:1"));
    auto result = auth->handle_callback(c.url);
    if (c.error) {
      ASSERT_FALSE(result);
      // A refused link must have no effect at all, which requires that the whole link is checked
      // before tokens or host are changed.
      EXPECT_EQ(result.error().message(), *c.error);
      EXPECT_FALSE(auth->is_authenticated());
      EXPECT_EQ(get_backend_provided_api_host(app), "127.0.0.1:1");  // left as it was
      continue;
    }
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(auth->access_token(), c.access);
    EXPECT_EQ(get_backend_provided_api_host(app), c.stored_host);
  }
}

TEST_F(AuthManagerTest, TheUserFetchOfASignInGoesToTheApiHostOfItsLink) {
  // Two API hosts told apart by their path; both answer the user.
  auto me = service().https().get("/users/me", {tolvex::testing::bearer(tokens_.access_token)});
  ASSERT_TRUE(me && me->status == 200);
  for (const char* prefix : {"/a", "/b"}) {
    ASSERT_TRUE(service().script(
        {.method = "GET", .path = std::string(prefix) + "/users/me", .replies = {{.body = me->body, .count = 0}}}));
  }
  const std::string host = "127.0.0.1:" + std::to_string(service().https_port());
  // The fetch starts as the sign-in is published; each sign-in switches the
  // host, so a fetch that ran ahead of the host's write would reach the other.
  for (int i = 0; i < 60; ++i) {
    SCOPED_TRACE(i);
    // Even rounds use "/a" and odd ones "/b", so the host left from the round before is always the
    // wrong one.
    const std::string prefix = i % 2 == 0 ? "/a" : "/b";
    auth->clear_tokens_in_memory_only(records::LogoutReason::other("test"));
    ASSERT_TRUE(service().clear_requests());
    ASSERT_TRUE(auth->handle_callback("tolvex://auth/callback?access_token=" + tokens_.access_token +
                                      "&refresh_token=r-" + std::to_string(i) + "&api_host=" + host + prefix));
    ASSERT_TRUE(host::testing::eventually([&] { return auth->current_user().has_value(); }));
    auto requests = service().requests();
    ASSERT_TRUE(requests);
    // Fetches are collected under either prefix. Looking for the expected path alone would miss
    // one sent to the previous host.
    std::vector<std::string> fetched;
    for (const auto& r : *requests) {
      if (r.method == "GET" && r.path().ends_with("/users/me")) fetched.push_back(r.path());
    }
    // Exactly one fetch, to the host of this link. In round 1 that is "/b/users/me", while "/a" is
    // still stored from round 0 when the link arrives.
    ASSERT_EQ(fetched, std::vector<std::string>{prefix + "/users/me"});
  }
}

// The API the manager is connected to, with a scripted refresh answer.
class ScriptedSignInApi final : public SignInApi {
 public:
  // A user fetch through this API fails, so in the test below no user is ever brought in and only
  // the tokens matter.
  runtime::Awaitable<Result<records::ApiUser>> get_current_user() const override { co_return fail("not here"); }
  runtime::Awaitable<TokenRefresh> get_access_token(std::string refresh_token) const override {
    std::lock_guard lock(mutex_);
    // Each refresh token is noted before the answer is given, so the test can tell which token was
    // used and how often the API was asked.
    asked_.push_back(std::move(refresh_token));
    co_return answer_;
  }
  void answer(TokenRefresh refresh) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(refresh);
  }
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;  // guards answer_ and asked_
  TokenRefresh answer_;
  // Mutable because the interface makes the refresh a const call, and that call has to add to the
  // list.
  mutable std::vector<std::string> asked_;
};

TEST(AuthManagerOnItsOwn, TheRefreshAsksTheConnectedApiAndActsOnItsAnswer) {
  runtime::Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  host::Events events(rt.executor());
  AuthManager::Options options;
  // An environment in which nothing is set: the keyring is not disabled and no developer tokens
  // are found, whatever the machine running the test has defined.
  options.env = AuthEnvironment{.get = [](std::string_view) { return std::optional<std::string>(); },
                                .set_if_absent = [](std::string_view, std::string_view) {}};
  auto auth = std::make_shared<AuthManager>(
      AuthManager::Neighbours{.runtime = rt, .events = events,
                              .store = std::make_shared<platform::sim::SimCredentialStore>()},
      options);
  // Runs one refresh to its end on the runtime, so its effects on the manager can be checked right
  // after it returns.
  auto refresh = [&] { return rt.block_on(auth->refresh_access_token()).value(); };
  auto api = std::make_shared<ScriptedSignInApi>();

  auth->set_tokens({.access_token = "a-1", .refresh_token = "r-1"});
  // A refresh needs an API to ask. Without one it gives no token, and connecting the API later
  // does not make up for the call.
  EXPECT_EQ(refresh(), std::nullopt);  // nothing connected yet
  auth->connect_api(api);
  EXPECT_TRUE(api->asked().empty());

  using Kind = records::LogoutReason::Kind;
  struct Case {
    const char* name;
    TokenRefresh answer;
    std::optional<std::string> token;  // the answer of the refresh, and the access token then
    std::optional<Kind> signed_out;    // none: still signed in
  };
  // A 401 or an answer without a token means that the refresh token is of no more use, so the user
  // is signed out. A 500 or no answer at all may pass, so the sign-in stays as it was.
  const Case cases[] = {
      {"new token", {.kind = TokenRefresh::Kind::token, .access_token = "a-2"}, "a-2", std::nullopt},
      {"no token", {.kind = TokenRefresh::Kind::no_token}, std::nullopt, Kind::TokenRefreshFailedNoToken},
      {"refused 401", {.status = 401}, std::nullopt, Kind::TokenRefreshFailed401},
      {"refused 500", {.status = 500}, std::nullopt, std::nullopt},
      {"no answer", {}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tokens are set anew for each case, as some cases end signed out.
    auth->set_tokens({.access_token = "a-1", .refresh_token = "r-1"});
    api->answer(c.answer);
    EXPECT_EQ(refresh(), c.token);
    EXPECT_EQ(api->asked().back(), "r-1");
    auto state = auth->auth_state();
    EXPECT_EQ(state.is_authenticated, !c.signed_out);
    if (c.signed_out) {
      ASSERT_TRUE(state.logout_reason);
      EXPECT_EQ(state.logout_reason->kind(), *c.signed_out);
      EXPECT_EQ(auth->refresh_token(), std::nullopt);
    } else {
      // A new token replaces the old one, "a-2" in the first case. After a failure that keeps the
      // sign-in, the old "a-1" must still be there.
      EXPECT_EQ(auth->access_token(), c.token.value_or("a-1"));
      EXPECT_EQ(auth->refresh_token(), "r-1");
    }
  }

  // Signed out: nothing to refresh with, the API is not asked.
  const auto asked = api->asked().size();
  auth->clear_tokens_in_memory_only(records::LogoutReason(Kind::UserLogout));
  EXPECT_EQ(refresh(), std::nullopt);
  // The count is unchanged, so the manager gave up before asking, since there was no refresh token
  // to send.
  EXPECT_EQ(api->asked().size(), asked);
  // The keyring writes queued by the sign-ins above have to finish before the runtime that is shut
  // down next.
  auth->wait_for_credential_store();
  rt.shutdown();
}

TEST_F(AuthManagerTest, StoredApiHostOfAnotherTypeIsNoOverride) {
  auto state = app.state<core::PersistedDesktopAppState>();
  // The stored value is a number where a host name is expected. It has to read as no override, so
  // a damaged state file cannot redirect or break the client.
  ASSERT_TRUE(state->set_value(core::kApiHostKey, json::Value(7)));
  EXPECT_FALSE(get_backend_provided_api_host(app));
}

}  // namespace
}  // namespace tolvex::backend::testing
