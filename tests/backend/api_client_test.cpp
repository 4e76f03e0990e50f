// The API client, its middleware chain and its endpoint operations against
// the local service over TLS.
#include <gtest/gtest.h>

#include "fixture.h"
#include "json/reader.h"
#include "json/writer.h"
#include "net/test_server.h"

namespace tolvex::backend::testing {
namespace {

using tolvex::testing::Script;
using tolvex::testing::ScriptedReply;

// The fixture supplies the app, the API client, the sign-in and the local service. A scripted
// reply is served once unless it has a count, a count of 0 keeps it in force, and once a script is
// used up the service answers by itself. Many tests here lean on that order.
class ApiClientTest : public BackendFixture {};

TEST_F(ApiClientTest, JoinsPathsToTheBaseAndFollowsTheStoredHost) {
  // The trailing slashes of the base are cut, so "///" plus "/sessions" still gives a single slash
  // between host and path. An absolute URL passes through untouched.
  auto base = std::make_shared<TolvexApiClient>(app, "https://127.0.0.1:9///", api->client());
  EXPECT_EQ(base->url("/sessions"), "https://127.0.0.1:9/sessions");
  EXPECT_EQ(base->url("https://elsewhere.test/x"), "https://elsewhere.test/x");
  auto bare = std::make_shared<TolvexApiClient>(app, "https://127.0.0.1:9", api->client());
  // No slash is inserted between base and path, so callers have to pass paths that start with one.
  EXPECT_EQ(bare->url("sessions"), "https://127.0.0.1:9sessions");
  EXPECT_EQ(normalise_base_url("127.0.0.1:9"), "https://127.0.0.1:9");

  // The stored host is looked up at each url() call: the same client object changes its answer
  // here without being rebuilt, and goes back to its own base once the host is removed.
  ASSERT_TRUE(set_backend_provided_api_host(app, "127.0.0.1:7"));
  EXPECT_EQ(base->url("/users/me"), "https://127.0.0.1:7/users/me");
  EXPECT_EQ(get_backend_provided_api_host(app), "127.0.0.1:7");
  // Storing the host succeeds even for a name outside the allowed ones. The check is made when the
  // URL is built.
  ASSERT_TRUE(set_backend_provided_api_host(app, "evil.example.test"));
  EXPECT_EQ(base->url("/users/me"), "https://127.0.0.1:9/users/me");  // not an allowed host: ignored
  ASSERT_TRUE(set_backend_provided_api_host(app, std::nullopt));
  EXPECT_EQ(base->url("/users/me"), "https://127.0.0.1:9/users/me");
}

TEST_F(ApiClientTest, AuthorizesApiRequestsAndAddsTheApplicationHeaders) {
  sign_in();
  // Requests logged up to the sign-in are dropped, so that the count of one below belongs to
  // get_current_user alone.
  ASSERT_TRUE(service().clear_requests());
  auto user = run(api->get_current_user());
  ASSERT_TRUE(user) << user.error().message();
  EXPECT_EQ(user->id, tokens_.user_id);
  auto sent = logged("/users/me", "GET");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer " + tokens_.access_token);
  EXPECT_EQ(sent[0].header("x-tolvex-app-info"), "@app/desktop:v1.30.2");
  EXPECT_EQ(sent[0].header("x-tolvex-app-user-id"), tokens_.user_id);
  // Neither token may show up in an event payload, since events leave the backend for the page.
  for (const auto& line : std::vector<std::string>{tokens_.access_token, tokens_.refresh_token}) {
    for (const auto& payload : events->payloads()) EXPECT_EQ(payload.find(line), std::string::npos);
  }
}

TEST_F(ApiClientTest, RequestWithItsOwnAuthorizationGetsNoApplicationHeaders) {
  sign_in();
  ASSERT_TRUE(service().clear_requests());
  net::Request request;
  request.url = api->url("/users/me");
  // A request that brings its own Authorization header is left as it is: the injection adds
  // neither a second token nor the application headers, even on an API URL.
  request.headers.push_back({"Authorization", "Bearer " + tokens_.access_token});
  auto answer = run(api->client().send(std::move(request)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  auto sent = logged("/users/me", "GET");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].header("x-tolvex-app-info"));
}

TEST_F(ApiClientTest, Unauthorized401RefreshesOnceAndResends) {
  sign_in();
  // Only the access token is made invalid. The refresh token still works, so the first GET gets
  // 401, a POST to /users/me/token brings a new access token, and the GET is sent again.
  ASSERT_TRUE(service().expire_token(tokens_.access_token));
  ASSERT_TRUE(service().clear_requests());
  // An endpoint only this call requests (the refresh's own user fetch goes to /users/me).
  const auto start = records::UtcTime(std::chrono::sys_days(std::chrono::year(2025) / 3 / 1));
  auto groups = run(api->get_user_event_groups(start, start + std::chrono::hours(1)));
  ASSERT_TRUE(groups) << groups.error().message;
  EXPECT_EQ(logged("/users/me/token", "POST").size(), 1u);
  auto token = auth->access_token();
  ASSERT_TRUE(token);
  EXPECT_NE(*token, tokens_.access_token);
  // A renewal replaces the access token only, and the refresh token in memory must stay the one
  // from the sign-in.
  EXPECT_EQ(auth->refresh_token(), tokens_.refresh_token);
  auto gets = logged("/user-event-groups", "GET");
  ASSERT_EQ(gets.size(), 2u);
  // The order matters here: the first attempt carries the expired token and the second the renewed
  // one, which shows that the resend rebuilds the header instead of repeating the old request.
  EXPECT_EQ(gets[0].header("authorization"), "Bearer " + tokens_.access_token);
  EXPECT_EQ(gets[1].header("authorization"), "Bearer " + *token);
  // The renewal keeps the refresh token: nothing new is written to the keyring.
  auth->wait_for_credential_store();
  // The single write is the one made by the sign-in. Counting before the credential store has
  // finished its queued work could miss a second write.
  std::size_t writes = 0;
  for (const auto& c : keyring->calls()) writes += c.starts_with("write") ? 1u : 0u;
  EXPECT_EQ(writes, 1u);
}

TEST_F(ApiClientTest, A401AfterTheRefreshIsTheAnswerWithoutAThirdAttempt) {
  sign_in();
  // With a count of 0 the path refuses every attempt, so a client that kept retrying would show up
  // as a third logged request.
  ASSERT_TRUE(service().script({.method = "GET", .path = "/refused", .replies = {{.status = 401, .count = 0}}}));
  ASSERT_TRUE(service().clear_requests());
  auto answer = run(api->client().send(net::Request{.url = api->url("/refused")}));
  // A final 401 reaches the caller as an answer with a status, not as an error result.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401u);
  EXPECT_EQ(logged("/users/me/token", "POST").size(), 1u);
  auto sent = logged("/refused", "GET");
  ASSERT_EQ(sent.size(), 2u);
  // Different tokens on the two attempts prove that the refresh did succeed in between, and that
  // the second 401 was given to the new token.
  EXPECT_NE(sent[1].header("authorization"), sent[0].header("authorization"));
}

TEST_F(ApiClientTest, AuthorizationAndApplicationHeadersGoOverHttpsOnly) {
  sign_in();
  ASSERT_TRUE(service().script({.method = "GET", .path = "/who", .replies = {{.status = 204, .count = 0}}}));
  ASSERT_TRUE(service().clear_requests());
  // Both URLs lead to the same service and path, one through its plain listener and one through
  // TLS, so the scheme is what decides whether the headers are sent.
  const std::string plain = "http://127.0.0.1:" + std::to_string(service().http_port()) + "/who";
  for (const auto& url : {api->url("/who"), plain}) {
    auto answer = run(api->client().send(net::Request{.url = url}));
    ASSERT_TRUE(answer) << url;
    EXPECT_EQ(answer->status, 204u);
  }
  auto sent = logged("/who");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    SCOPED_TRACE(r.listener);
    const bool https = r.listener == "https";
    EXPECT_EQ(r.header("authorization").has_value(), https);
    EXPECT_EQ(r.header("x-tolvex-app-info").has_value(), https);
    EXPECT_EQ(r.header("x-tolvex-app-user-id").has_value(), https);
  }
  // One request per listener. Without this check two requests on the same listener would satisfy
  // the loop above.
  EXPECT_NE(sent[0].listener, sent[1].listener);
}

TEST_F(ApiClientTest, A401FromARedirectTargetOffTheApiHostsStartsNoRefresh) {
  sign_in();
  const std::string elsewhere = "https://localhost:" + std::to_string(service().https_port()) + "/away";
  ASSERT_TRUE(service().script(
      {.method = "GET", .path = "/hop", .replies = {{.status = 302, .headers = {{"Location", elsewhere}}, .count = 0}}}));
  ASSERT_TRUE(service().script({.method = "GET", .path = "/away", .replies = {{.status = 401, .count = 0}}}));
  ASSERT_TRUE(service().clear_requests());
  auto answer = run(api->client().send(net::Request{.url = api->url("/hop")}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 401u);
  // The answer carries the URL it finally came from. The requested URL was an API one, so judging
  // by that would start a refresh for a refusal the API never gave.
  EXPECT_EQ(answer->url, elsewhere);
  EXPECT_TRUE(logged("/users/me/token", "POST").empty());
  EXPECT_EQ(logged("/hop").size(), 1u);
  // The sign-in survives: a foreign host's 401 must neither renew nor clear the tokens.
  EXPECT_EQ(auth->access_token(), tokens_.access_token);
}

TEST_F(ApiClientTest, TheUserIdStaysOnTheHostTheRequestWasMadeFor) {
  sign_in();
  const std::string port = std::to_string(service().https_port());
  ASSERT_TRUE(service().script({.method = "GET", .path = "/hop/*", .replies = {{.status = 204, .count = 0}}}));
  // The Location may be relative, which stays on the host, or absolute to another host name.
  // "identified" says whether the user id and the token may arrive at the target.
  struct Case {
    std::string location;
    std::string arrived_at;
    bool identified;
  };
  const std::vector<Case> cases = {
      {"/hop/same", "/hop/same", true},
      {"https://localhost:" + port + "/hop/other", "/hop/other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    // This reply is served once, so each round installs its own Location and no redirect is left
    // over for the next case.
    ASSERT_TRUE(service().script(
        {.method = "GET", .path = "/start", .replies = {{.status = 302, .headers = {{"Location", c.location}}}}}));
    ASSERT_TRUE(service().clear_requests());
    // An endpoint operation's own request: the application headers come
    // with it, and the auth injection adds the token.
    net::Request request{.url = api->url("/start")};
    auto answer = run(api->send_with_middleware(std::move(request), api->default_headers()));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 204u);
    auto start = logged("/start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].header("x-tolvex-app-user-id"), tokens_.user_id);
    auto arrived = logged(c.arrived_at);
    ASSERT_EQ(arrived.size(), 1u);
    // After a change of host the user id and the authorization are both gone, while the general
    // application header still travels. The first request, checked above, carried the user id in
    // both cases.
    EXPECT_EQ(arrived[0].header("x-tolvex-app-user-id"),
              c.identified ? std::optional<std::string>(tokens_.user_id) : std::nullopt);
    EXPECT_EQ(arrived[0].header("authorization").has_value(), c.identified);
    EXPECT_TRUE(arrived[0].header("x-tolvex-app-info").has_value());
  }
}

TEST_F(ApiClientTest, RefreshAnswers) {
  // In each case the user request gets 401 first and the refresh gets the scripted answer. A
  // failed refresh must leave that first 401 as the outcome, not the status of the refresh: with a
  // refresh answered 500, the error still names 401.
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    unsigned final_status;                     // what get_current_user's first answer becomes
    // Holds the reason for a sign-out, and is empty when the sign-in must survive. A refused or
    // cookie-less refresh signs out, while a server error says nothing about the token and keeps
    // it.
    std::optional<records::LogoutReason::Kind> cleared;
  };
  std::vector<Case> cases = {
      {"refresh 401", {{.status = 401}}, 401, records::LogoutReason::Kind::TokenRefreshFailed401},
      {"refresh without cookie", {{.status = 200}}, 401, records::LogoutReason::Kind::TokenRefreshFailedNoToken},
      {"refresh 500", {{.status = 500}}, 401, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Signing in again in every round is needed because the earlier cases end signed out.
    sign_in();
    ASSERT_TRUE(service().clear_scripts());
    ASSERT_TRUE(service().script(Script{.method = "GET", .path = "/users/me", .replies = {{.status = 401}}}));
    ASSERT_TRUE(service().script(Script{.method = "POST", .path = "/users/me/token", .replies = c.replies}));
    auto user = run(api->get_current_user());
    ASSERT_FALSE(user);
    EXPECT_EQ(user.error().message(), "user request failed: status " + net::status_text(c.final_status));
    auto state = auth->auth_state();
    if (c.cleared) {
      EXPECT_FALSE(state.is_authenticated);
      ASSERT_TRUE(state.logout_reason);
      EXPECT_EQ(state.logout_reason->kind(), *c.cleared);
      // A sign-out caused by the refresh clears memory only. The keyring entry stays, so a later
      // start can try it again.
      EXPECT_EQ(keyring->get("com.tolvex.desktop", "refresh_token"), tokens_.refresh_token);
    } else {
      EXPECT_TRUE(state.is_authenticated);
    }
    ASSERT_TRUE(service().clear_scripts());
  }
}

TEST_F(ApiClientTest, TokenRefreshRetriesGatewayTimeouts) {
  // Three 504 answers are followed by a good one on the fourth attempt. The good answer has two
  // Set-Cookie headers, so the reader has to look past the first and cut the value at the
  // semicolon.
  ASSERT_TRUE(service().script(Script{.method = "POST", .path = "/users/me/token",
                                      .replies = {{.status = 504, .count = 3}, {.status = 200,
                                                   .headers = {{"Set-Cookie", "a=1; Path=/"},
                                                               {"Set-Cookie", "access_token=new-one; Path=/"}}}}}));
  auto refreshed = run(api->get_access_token(tokens_.refresh_token));
  EXPECT_EQ(refreshed.kind, TokenRefresh::Kind::token);
  EXPECT_EQ(refreshed.access_token, "new-one");

  // Four attempts are the limit: the fourth 504 is reported as the failure. The count also has to
  // match the attempts exactly, or a leftover 504 would answer the next call.
  ASSERT_TRUE(service().script(Script{.method = "POST", .path = "/users/me/token", .replies = {{.status = 504, .count = 4}}}));
  auto failed = run(api->get_access_token(tokens_.refresh_token));
  EXPECT_EQ(failed, (TokenRefresh{.kind = TokenRefresh::Kind::failed, .status = 504}));

  // Only one 503 is scripted. If it were retried, the service's own answer would follow and bring
  // a token, so seeing 503 here shows that this status is final at once.
  ASSERT_TRUE(service().script(Script{.method = "POST", .path = "/users/me/token", .replies = {{.status = 503}}}));
  EXPECT_EQ(run(api->get_access_token(tokens_.refresh_token)).status, 503u);
  // The service's own answer: the cookie of a valid refresh token.
  EXPECT_EQ(run(api->get_access_token(tokens_.refresh_token)).kind, TokenRefresh::Kind::token);
}

TEST_F(ApiClientTest, ByteEstimates) {
  EXPECT_EQ(estimate_request_bytes("GET", "https://h/users/me", {{"accept", "*/*"}}, 0), 39u);
  EXPECT_EQ(estimate_response_bytes(200, {{"content-length", "2"}}), 40u);
  // A bare question mark is part of the request target and costs one byte more.
  EXPECT_EQ(estimate_request_bytes("GET", "https://h/users/me?", {{"accept", "*/*"}}, 0), 40u);
  // A status without a known reason phrase keeps the space after the code, which gives 15 bytes
  // for the line and 2 for the blank line.
  EXPECT_EQ(estimate_response_bytes(799, {}), std::string_view("HTTP/1.1 799 \r\n").size() + 2);
}

TEST_F(ApiClientTest, ByteAccountingCountsAnsweredRequestsOnly) {
  net::Request request;
  request.url = service().https_base_url() + "/updates/latest.json";
  request.headers.push_back({"accept", "*/*"});
  auto answer = run(api->client().send(std::move(request)));
  ASSERT_TRUE(answer);
  // The expected value uses a made-up host because only path and headers are counted. The final 4
  // covers the colon and space and the line end of the injected header.
  EXPECT_EQ(bytes->bytes_sent.load(),
            estimate_request_bytes("GET", "https://x/updates/latest.json", {{"accept", "*/*"}}, 0) +
                // the application header the auth injection added (no user, no token)
                std::string_view("X-Tolvex-App-Info").size() + app_info_value().size() + 4);
  EXPECT_EQ(bytes->bytes_received.load(), estimate_response_bytes(answer->status, answer->headers));

  bytes->bytes_sent = 0;
  bytes->bytes_received = 0;
  // Nothing is expected to listen on port 1, so the connection fails and no answer comes. Both
  // counters must then stay at zero, the sent bytes included.
  auto closed = build_http_client(app, "https://127.0.0.1:1");
  auto failed = run(closed->client().send(net::Request{.url = "https://127.0.0.1:1/users/me"}));
  EXPECT_FALSE(failed);
  EXPECT_EQ(bytes->bytes_sent.load(), 0u);
  EXPECT_EQ(bytes->bytes_received.load(), 0u);
}

TEST_F(ApiClientTest, CreateSessionReadsTheIdKeys) {
  sign_in();
  struct Case {
    const char* body;
    std::optional<std::string> id;
  };
  // "sessionId" wins over "id" when both are there. A null "sessionId" ends the search instead of
  // falling back to "id", and a number is not taken as an id.
  const std::vector<Case> cases = {
      {R"({"sessionId":"a","id":"b"})", "a"},
      {R"({"session_id":"s"})", "s"},
      {R"({"id":12})", std::nullopt},
      {R"({"sessionId":null,"id":"b"})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ASSERT_TRUE(service().script(Script{.method = "POST", .path = "/sessions", .replies = {{.status = 201, .body = c.body}}}));
    auto id = run(api->create_session("Standup", "desktop-1"));
    if (c.id) {
      ASSERT_TRUE(id) << id.error().message();
      EXPECT_EQ(*id, *c.id);
    } else {
      ASSERT_FALSE(id);
      EXPECT_EQ(id.error().message(), "missing session id");
    }
  }
  auto posts = logged("/sessions", "POST");
  ASSERT_FALSE(posts.empty());
  // The body is compared as text, so the order of the keys is fixed as well as their values.
  EXPECT_EQ(posts[0].body,
            R"({"title":"Standup","meeting_id":"desktop-1","meeting_platform":"desktop","creation_reason":"desktop_app"})");
  // The service's own answer.
  auto real = run(api->create_session("Real", "desktop-2"));
  ASSERT_TRUE(real) << real.error().message();
}

TEST_F(ApiClientTest, CreateSessionSetsTheFrameUploadersCurrentSession) {
  // Records each session the client passes on, so the test can tell an empty value, which clears
  // the current session, from a named one.
  struct Uploader final : FrameUploaderHook {
    runtime::Awaitable<void> set_current_session(std::optional<std::string> session_id) override {
      std::lock_guard lock(mutex);
      calls.push_back(std::move(session_id));
      co_return;
    }
    std::mutex mutex;
    std::vector<std::optional<std::string>> calls;
  };
  auto uploader = std::make_shared<Uploader>();
  // The hook is registered under its interface type, which is how the client can find it without
  // knowing this class.
  app.manage<FrameUploaderHook>(uploader);
  sign_in();
  ASSERT_TRUE(run(api->create_session("Standup", "desktop-ok")));
  ASSERT_TRUE(service().script(Script{.method = "POST", .path = "/sessions", .replies = {{.status = 500}}}));
  ASSERT_FALSE(run(api->create_session("Standup", "desktop-failed")));
  // Created: the uploader's current session is cleared; failed: the meeting id of the attempt.
  EXPECT_EQ(uploader->calls, (std::vector<std::optional<std::string>>{std::nullopt, "desktop-failed"}));
}

TEST_F(ApiClientTest, CreateSessionTimesOutAfterFiveSeconds) {
  // The service takes the request and stays silent, so only the client's own time limit can end
  // the call. The limit surfaces as a request failure, like a lost connection.
  ASSERT_TRUE(service().script(Script{.method = "POST", .path = "/sessions", .replies = {{.no_answer = true}}}));
  auto id = run(api->create_session("t", "desktop-3"));
  ASSERT_FALSE(id);
  EXPECT_TRUE(id.error().message().starts_with("create_session request failed: ")) << id.error().message();
}

TEST_F(ApiClientTest, SessionOperations) {
  sign_in();
  auto id = run(api->create_session("Weekly", "desktop-4"));
  ASSERT_TRUE(id) << id.error().message();

  auto session = run(api->get_session(*id));
  ASSERT_TRUE(session) << session.error().message();
  auto gets = logged("/sessions/" + *id, "GET");
  ASSERT_EQ(gets.size(), 1u);
  // The log is matched by path alone, while the target also holds the query.
  EXPECT_EQ(gets[0].target, "/sessions/" + *id + "?include_summary_fields=false");

  auto missing = run(api->get_session("abc"));
  ASSERT_FALSE(missing);
  // The message names the path without its query, and the status with its reason phrase.
  EXPECT_EQ(missing.error().message(), "[get_session] GET /sessions/abc returned status=404 Not Found");

  EXPECT_TRUE(run(api->associate_session_with_user_event_group(*id, "g1")));
  auto patch = logged("/sessions/" + *id + "/user_event_group/g1", "PATCH");
  ASSERT_EQ(patch.size(), 1u);
  EXPECT_EQ(patch[0].body, "{}");
  // The wildcards match any session and group. The refusal's body and full URL have to appear in
  // the error text.
  ASSERT_TRUE(service().script(Script{.method = "PATCH", .path = "/sessions/*/user_event_group/*",
                                      .replies = {{.status = 409, .body = "taken"}}}));
  auto conflict = run(api->associate_session_with_user_event_group(*id, "g2"));
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "associate session->ueg failed: status=409 Conflict url=" +
                                            api->url("/sessions/" + *id + "/user_event_group/g2") + " body=taken");

  EXPECT_TRUE(run(api->end_session(*id, std::nullopt)));
  // The path is matched whole, so the two PATCH requests for the event groups above are not
  // counted. With no end time given, the body holds the state and no empty time field.
  auto ends = logged("/sessions/" + *id, "PATCH");
  ASSERT_EQ(ends.size(), 1u);
  EXPECT_EQ(ends[0].body, R"({"state":"ended"})");
  EXPECT_TRUE(run(api->end_session("unknown-id", std::string("2025-03-01T00:00:00Z"))));  // 404 still ends
  EXPECT_TRUE(run(api->update_session_title(*id, "Renamed")));

  // The recording's deletion learns a refusal; the best-effort one does not.
  // A request that got no answer is an error for both.
  ASSERT_TRUE(service().script(Script{.method = "DELETE", .path = "/sessions/*", .replies = {{.status = 500}}}));
  EXPECT_EQ(run(api->delete_session(*id)), Result<void>(fail("delete_session refused: status=500 Internal Server Error")));
  // The first scripted refusal was used up by delete_session, so the second deletion needs its
  // own.
  ASSERT_TRUE(service().script(Script{.method = "DELETE", .path = "/sessions/*", .replies = {{.status = 500}}}));
  EXPECT_TRUE(run(api->delete_remote_session(*id)));
  auto unreachable = build_http_client(app, "https://127.0.0.1:1");
  auto lost = run(unreachable->delete_session("x"));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message().starts_with("delete_session request failed: ")) << lost.error().message();
  EXPECT_FALSE(run(unreachable->delete_remote_session("x")));
}

TEST_F(ApiClientTest, IdsGoIntoThePathAsOneEncodedSegment) {
  sign_in();
  // An id that is not a plain token cannot reach another resource of the service.
  EXPECT_TRUE(run(api->delete_session("../users/me")));
  // The slashes become %2F and the dots stay, so the whole id is one segment below /sessions
  // instead of a step up to /users/me.
  EXPECT_EQ(logged("/sessions/..%2Fusers%2Fme", "DELETE").size(), 1u);
  EXPECT_TRUE(logged("/users/me", "DELETE").empty());
  (void)run(api->get_session("a?b#c"));
  // Left unencoded, the question mark would start a query and the hash a fragment, and the request
  // would ask for session "a".
  EXPECT_EQ(logged("/sessions/a%3Fb%23c", "GET").size(), 1u);
  (void)run(api->associate_session_with_user_event_group("s 1", "g/2"));
  EXPECT_EQ(logged("/sessions/s%201/user_event_group/g%2F2", "PATCH").size(), 1u);
}

TEST_F(ApiClientTest, UserEventGroupsQueryAndErrors) {
  sign_in();
  using namespace std::chrono;
  records::UtcTime start = sys_days(year(2025) / 3 / 1);
  auto groups = run(api->get_user_event_groups(start, start + hours(1)));
  // This operation's error has a message field with an optional status beside it, unlike the
  // message() call of most operations here.
  ASSERT_TRUE(groups) << groups.error().message;
  auto sent = logged("/user-event-groups", "GET");
  ASSERT_EQ(sent.size(), 1u);
  // Times are written in UTC with six fractional digits. The plus of the offset is encoded as %2B,
  // because a bare plus in a query is commonly read as a space.
  EXPECT_EQ(sent[0].target,
            "/user-event-groups?start_date=2025-03-01T00%3A00%3A00.000000%2B00%3A00"
            "&end_date=2025-03-01T01%3A00%3A00.000000%2B00%3A00");
  // A refused answer carries its status; one that never came carries none.
  ASSERT_TRUE(service().script(Script{.method = "GET", .path = "/user-event-groups", .replies = {{.status = 403}}}));
  auto refused = run(api->get_user_event_groups(start, start + hours(1)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "request failed: status 403 Forbidden");
  EXPECT_EQ(refused.error().status, 403u);
  auto unreachable = build_http_client(app, "https://127.0.0.1:1");
  auto lost = run(unreachable->get_user_event_groups(start, start + hours(1)));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().message.starts_with("request failed: ")) << lost.error().message;
  EXPECT_FALSE(lost.error().status);

  // The status is fine but the id is a number where a string is needed. The parse error quotes the
  // body, so the cause can be seen from the message.
  ASSERT_TRUE(service().script(Script{.method = "GET", .path = "/users/me", .replies = {{.status = 200, .body = R"({"id":1})"}}}));
  auto user = run(api->get_current_user());
  ASSERT_FALSE(user);
  EXPECT_TRUE(user.error().message().starts_with("failed to parse user json: ")) << user.error().message();
  EXPECT_TRUE(user.error().message().ends_with(R"( body={"id":1})"));
}

TEST_F(ApiClientTest, ActiveSessions) {
  sign_in();
  auto sessions = run(api->get_active_sessions());
  ASSERT_TRUE(sessions) << sessions.error().message;
  auto sent = logged("/sessions", "GET");
  ASSERT_EQ(sent.size(), 1u);
  // The start date is left open, and the parts of the query around it are fixed.
  EXPECT_TRUE(sent[0].target.starts_with("/sessions?view=active&start_date=")) << sent[0].target;
  EXPECT_TRUE(sent[0].target.ends_with("&page=0&include_summary_fields=false"));
  ASSERT_TRUE(service().script(Script{.method = "GET", .path = "/sessions", .replies = {{.status = 503}}}));
  auto refused = run(api->get_active_sessions());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 503u);
}

TEST_F(ApiClientTest, ConnectivityProbe) {
  std::vector<bool> changes;
  const std::string base = "http://127.0.0.1:" + std::to_string(service().http_port());
  // The callback reports changes only. The service starts out as online, so a first good probe
  // must not call it. The short limit keeps the silent probe below brief.
  OnlineStatusService online(base + "/generate_204", [&](bool v) { changes.push_back(v); },
                             std::chrono::milliseconds(500));
  run(online.probe());  // 204
  EXPECT_TRUE(online.online());
  EXPECT_TRUE(changes.empty());

  OnlineStatusService closed("http://127.0.0.1:1/generate_204", [&](bool v) { changes.push_back(v); });
  run(closed.probe());
  run(closed.probe());
  EXPECT_FALSE(closed.online());
  // Two failed probes in a row give one change, since the second finds the state already offline.
  EXPECT_EQ(changes, std::vector<bool>{false});

  // The replies are used up in order, one for each of the three probes that follow.
  ASSERT_TRUE(service().script(Script{.method = "HEAD", .path = "/generate_204",
                                      .replies = {{.no_answer = true}, {.status = 404}, {.status = 200, .content_length = 1234}}}));
  run(online.probe());  // hangs past the limit
  EXPECT_FALSE(online.online());
  // Even a 404 proves that the network carried an answer, so the state returns to online.
  run(online.probe());  // 404
  EXPECT_TRUE(online.online());
  // A HEAD answer has no body whatever length it declares. A client that waited for the 1234 bytes
  // would run into the limit and report offline.
  run(online.probe());  // HEAD answered with a Content-Length
  EXPECT_TRUE(online.online());
  // The list is shared by both services: the first false is from the closed port, the second from
  // the silent probe, the true from the 404. The last probe changes nothing.
  EXPECT_EQ(changes, (std::vector<bool>{false, false, true}));
}

// The probes of one service share its client: while the endpoint keeps the
// connection open, the next probe goes on it instead of a new one.
TEST_F(ApiClientTest, ProbesReuseTheConnectionTheLastOneLeftOpen) {
  net::testing::TestServer server([](const net::testing::ReceivedRequest&, net::testing::Connection& c) {
    c.respond(204);
  });
  // An empty callback is allowed, and this service keeps the default limit.
  OnlineStatusService online(server.url("/generate_204"), {});
  for (int i = 0; i < 3; ++i) run(online.probe());
  EXPECT_TRUE(online.online());
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "HEAD");
  // The server notes which connection each request came in on. Equal neighbours mean that all
  // three probes used the same one.
  EXPECT_EQ(requests[0].connection, requests[1].connection);
  EXPECT_EQ(requests[1].connection, requests[2].connection);
}

}  // namespace
}  // namespace tolvex::backend::testing
