// The "http" plugin's commands over the local service, called as a page calls
// them, through the middleware chain of the backend fixture.
#include "backend/http_plugin.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "json/reader.h"
#include "support/command_grants.h"
#include "support/http_proxy.h"

namespace tolvex::backend {
namespace {

using host::Answer;

class HttpPluginTest : public testing::BackendFixture {
 protected:
  void SetUp() override {
    BackendFixture::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(app.plugins().add(http_plugin()));
    // The local service's origins in place of the program's "https://*".
    host::ScopeValues scope{.allow = {tolvex::testing::url_scope("https://127.0.0.1:*"),
                                      tolvex::testing::url_scope("https://localhost:*")},
                            .deny = {}};
    std::vector<tolvex::testing::AdmittedCommand> admitted{{"plugin:http|fetch", scope}};
    for (const char* c : {"fetch_send", "fetch_read_body", "fetch_cancel", "fetch_cancel_body"}) {
      admitted.push_back({std::string("plugin:http|") + c, {}});
    }
    app.set_authority(tolvex::testing::admitting(std::move(admitted)));
    harness.start();
  }

  std::string url(std::string_view path) const { return service().https_base_url() + std::string(path); }

  static std::string config(std::string_view method, std::string_view target, std::string headers = "[]",
                            std::string extra = "") {
    return R"({"clientConfig":{"method":)" + host::json_string(method) + R"(,"url":)" + host::json_string(target) +
           R"(,"headers":)" + headers + extra + "}}";
  }

  Answer call(std::string_view command, const std::string& args) {
    return harness.call("plugin:http|" + std::string(command), args);
  }
  static std::string rid_args(std::uint64_t rid) { return R"({"rid":)" + std::to_string(rid) + "}"; }

  // The rid a successful fetch answered.
  std::uint64_t fetch(const std::string& args) {
    Answer a = call("fetch", args);
    EXPECT_TRUE(a.ok()) << a.text();
    auto v = json::parse(a.text());
    return v && v->is_u64() ? v->u64_unchecked() : 0;
  }
  json::Value send(std::uint64_t rid) {
    Answer a = call("fetch_send", rid_args(rid));
    EXPECT_TRUE(a.ok()) << a.text();
    auto v = json::parse(a.text());
    return v ? *v : json::Value();
  }
  // Reads the body to its end marker; each piece ends with the byte 0.
  std::string read_body(std::uint64_t rid, std::size_t* pieces = nullptr) {
    std::string body;
    for (std::size_t n = 0; n < 1000; ++n) {
      Answer a = call("fetch_read_body", rid_args(rid));
      EXPECT_EQ(a.kind(), Answer::Kind::bytes) << a.text();
      if (a.kind() != Answer::Kind::bytes || a.data().empty()) break;
      if (a.data() == host::Bytes{1}) return body;
      EXPECT_EQ(a.data().back(), 0);
      body.append(a.data().begin(), a.data().end() - 1);
      if (pieces != nullptr) ++*pieces;
    }
    ADD_FAILURE() << "no end marker";
    return body;
  }
  static std::string invalid(std::uint64_t rid) {
    return host::json_string("The resource id " + std::to_string(rid) + " is invalid.");
  }
};

TEST_F(HttpPluginTest, StreamsTheBodyInPiecesEndingWithTheEndMarker) {
  const std::string body(40000, 'x');
  ASSERT_TRUE(service().script({.method = "GET",
                                .path = "/plugin/stream",
                                .replies = {{.headers = {{"X-Reply", "one"}, {"X-Reply", "two"}},
                                             .body = body,
                                             .chunk_size_bytes = 1000,
                                             .chunk_pause = std::chrono::milliseconds(2)}}}));
  auto rid = fetch(config("GET", url("/plugin/stream"),
                          R"([["Cookie","a=1"],["Sec-Fetch-Mode","cors"],["Proxy-Authorization","x"],)"
                          R"(["X-Custom","kept"],["cookie","bad\nvalue"],["Range","bytes=0-"]])"));
  json::Value answer = send(rid);
  EXPECT_EQ(answer["status"].as_u64(), 200u);
  EXPECT_EQ(*answer["statusText"].as_string(), "OK");
  EXPECT_EQ(*answer["url"].as_string(), url("/plugin/stream"));
  std::vector<std::string> replies;
  for (const auto& pair : *answer["headers"].as_array()) {
    if (*pair[0].as_string() == "x-reply") replies.push_back(*pair[1].as_string());
  }
  EXPECT_EQ(replies, (std::vector<std::string>{"one", "two"}));

  const std::uint64_t body_rid = answer["rid"].as_u64().value_or(0);
  std::size_t pieces = 0;
  EXPECT_EQ(read_body(body_rid, &pieces), body);
  EXPECT_GT(pieces, 1u);
  EXPECT_EQ(call("fetch_read_body", rid_args(body_rid)), Answer::error("The resource id " + std::to_string(body_rid) + " is invalid."));
  // After a successful send, cancelling the request changes nothing visible.
  EXPECT_EQ(call("fetch_cancel", rid_args(rid)), Answer::null());

  auto sent = logged("/plugin/stream", "GET");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-custom"), "kept");
  EXPECT_EQ(sent[0].header("cookie"), std::nullopt);
  EXPECT_EQ(sent[0].header("sec-fetch-mode"), std::nullopt);
  EXPECT_EQ(sent[0].header("proxy-authorization"), std::nullopt);
  EXPECT_EQ(sent[0].header("accept-encoding"), "identity");
  EXPECT_EQ(sent[0].header("user-agent"), std::string(kHttpPluginUserAgent));
  EXPECT_EQ(sent[0].header("origin"), "tolvex://localhost");
}

TEST_F(HttpPluginTest, AddsContentLengthOnlyForPostAndPutWithoutData) {
  struct Case {
    std::string method;
    std::string extra;
    std::optional<std::string> content_length;
    std::string user_agent_header;
    std::string user_agent;
  };
  const std::vector<Case> cases = {
      {"POST", "", "0", "", std::string(kHttpPluginUserAgent)},
      {"post", "", std::nullopt, "", std::string(kHttpPluginUserAgent)},
      {"POST", R"(,"data":[104,105])", "2", R"(["User-Agent","mine/1"])", "mine/1"},
  };
  ASSERT_TRUE(service().script({.path = "/plugin/echo", .replies = {{.status = 204, .count = 0}}}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + c.extra);
    ASSERT_TRUE(service().clear_requests());
    auto rid = fetch(config(c.method, url("/plugin/echo"), "[" + c.user_agent_header + "]", c.extra));
    EXPECT_EQ(send(rid)["status"].as_u64(), 204u);
    auto sent = logged("/plugin/echo");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, c.method);
    EXPECT_EQ(sent[0].header("content-length"), c.content_length);
    EXPECT_EQ(sent[0].header("user-agent"), c.user_agent);
  }
}

TEST_F(HttpPluginTest, RedirectLimitZeroAnswersTheRedirectItself) {
  ASSERT_TRUE(service().script(
      {.method = "GET", .path = "/plugin/moved", .replies = {{.status = 302, .headers = {{"Location", "/plugin/there"}}, .count = 0}}}));
  ASSERT_TRUE(service().script({.method = "GET", .path = "/plugin/there", .replies = {{.body = "arrived", .count = 0}}}));

  auto rid = fetch(config("GET", url("/plugin/moved"), "[]", R"(,"maxRedirections":0)"));
  json::Value stopped = send(rid);
  EXPECT_EQ(stopped["status"].as_u64(), 302u);
  EXPECT_EQ(*stopped["url"].as_string(), url("/plugin/moved"));

  auto followed = send(fetch(config("GET", url("/plugin/moved"))));
  EXPECT_EQ(followed["status"].as_u64(), 200u);
  EXPECT_EQ(*followed["url"].as_string(), url("/plugin/there"));
  EXPECT_EQ(read_body(followed["rid"].as_u64().value_or(0)), "arrived");

  // Two hops: within a limit of 2; one more than a limit of 1 fails the send.
  ASSERT_TRUE(service().script(
      {.method = "GET", .path = "/plugin/twice", .replies = {{.status = 302, .headers = {{"Location", "/plugin/moved"}}, .count = 0}}}));
  EXPECT_EQ(send(fetch(config("GET", url("/plugin/twice"), "[]", R"(,"maxRedirections":2)")))["status"].as_u64(), 200u);
  auto over = fetch(config("GET", url("/plugin/twice"), "[]", R"(,"maxRedirections":1)"));
  EXPECT_EQ(call("fetch_send", rid_args(over)), Answer::error("Number of redirects hit maximum amount"));
}

TEST_F(HttpPluginTest, CancelEndsAWaitingSend) {
  ASSERT_TRUE(service().script({.method = "GET", .path = "/plugin/hang", .replies = {{.no_answer = true}}}));
  auto rid = fetch(config("GET", url("/plugin/hang")));
  harness.send(R"({"cmd":"plugin:http|fetch_send","callback":9001,"error":9002,"payload":)" + rid_args(rid) + "}");
  ASSERT_TRUE(host::testing::eventually([&] { return !logged("/plugin/hang").empty(); }));
  EXPECT_EQ(call("fetch_cancel", rid_args(rid)), Answer::null());
  ASSERT_TRUE(host::testing::eventually([&] { return !harness.answers_for(9001).empty(); }));
  EXPECT_EQ(harness.answers_for(9001).front(), Answer::error("Request canceled"));
  EXPECT_EQ(call("fetch_send", rid_args(rid)).text(), invalid(rid));
  EXPECT_EQ(call("fetch_cancel", rid_args(rid)).text(), invalid(rid));
}

TEST_F(HttpPluginTest, ResourceIdErrorsNameTheMissingEntry) {
  ASSERT_TRUE(service().script({.path = "/plugin/ok", .replies = {{.body = "ok", .count = 0}}}));
  auto rid = fetch(config("GET", url("/plugin/ok")));
  (void)send(rid);
  // The second send misses the cancel receiver, a second cancel the sender:
  // both name an id other than the request's.
  Answer again = call("fetch_send", rid_args(rid));
  EXPECT_FALSE(again.ok());
  EXPECT_TRUE(again.text().starts_with("\"The resource id ")) << again.text();
  EXPECT_NE(again.text(), invalid(rid));
  EXPECT_EQ(call("fetch_cancel", rid_args(rid)), Answer::null());
  Answer cancel_again = call("fetch_cancel", rid_args(rid));
  EXPECT_TRUE(cancel_again.text().starts_with("\"The resource id ")) << cancel_again.text();
  EXPECT_NE(cancel_again.text(), invalid(rid));
  EXPECT_NE(cancel_again.text(), again.text());

  // fetch_cancel_body removes whatever is stored, the request included.
  auto other = fetch(config("GET", url("/plugin/ok")));
  EXPECT_EQ(call("fetch_cancel_body", rid_args(other)), Answer::null());
  EXPECT_EQ(call("fetch_send", rid_args(other)).text(), invalid(other));
  EXPECT_EQ(call("fetch_cancel_body", rid_args(other)).text(), invalid(other));
  EXPECT_EQ(call("fetch_read_body", rid_args(rid)).text(), invalid(rid));  // a request is not a body
}

TEST_F(HttpPluginTest, RefusedRequestsAddNothingAndSendNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string ok = url("/plugin/never");
  const std::string http_url = "http://127.0.0.1:" + std::to_string(service().http_port()) + "/plugin/never";
  const std::vector<Case> cases = {
      {config("GET", ok, "[]", R"(,"danger":{"acceptInvalidCerts":false,"acceptInvalidHostnames":false})"),
       "dangerous settings used but are not enabled"},
      {config("GET", http_url), "url not allowed on the configured scope: " + http_url},
      {config("GET", "ftp://127.0.0.1/file"), "scheme ftp not supported"},
      {config("GET", http_url, R"([["Bad Name","v"]])"), "invalid HTTP header name"},
      {config("GET", "data:,hi", R"([["Bad Name","v"]])"), "invalid HTTP header name"},
      {config("GET", ok, R"([["X-A","line\nfeed"]])"), "failed to parse header value"},
      {config("GE T", ok), "invalid HTTP method"},
      {config("TRACE", ok), "HTTP method TRACE is not allowed"},
      {config("trace", ok), "HTTP method trace is not allowed"},
      {config("CONNECT", ok), "HTTP method CONNECT is not allowed"},
      {config("TRACK", ok, "[]", R"(,"data":[1])"), "HTTP method TRACK is not allowed"},
      {config("", ok), "invalid HTTP method"},
      {config("GET", "data:;base64,a!b"), "failed to decode data url into bytes"},
      {config("GET", "data:nocomma"), "failed to process data url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(call("fetch", c.args), Answer::error(c.error));
  }
  EXPECT_EQ(harness.webview()->resources().size(), 0u);
  EXPECT_TRUE(logged("/plugin/never").empty());
  // A tab in a value is accepted.
  EXPECT_TRUE(call("fetch", config("GET", ok, R"([["X-A","tab\there"]])")).ok());
}

TEST_F(HttpPluginTest, PageProxiesAreUsedInOrderWithTlsVerificationOn) {
  ASSERT_TRUE(service().script({.method = "GET", .path = "/plugin/proxied", .replies = {{.body = "ok", .count = 0}}}));
  tolvex::testing::HttpProxy proxy;
  const std::string p = host::json_string(proxy.url());
  const std::string refused = host::json_string("http://127.0.0.1:1");
  struct Case {
    std::string name;
    std::string proxy;
    bool via_proxy;
    std::optional<std::string> proxy_authorization;
  };
  const std::vector<Case> cases = {
      {"all, with credentials", R"({"all":{"url":)" + p + R"(,"basicAuth":{"username":"web","password":"ui-secret"}}})",
       true, "Basic d2ViOnVpLXNlY3JldA=="},
      {"https, as text", R"({"https":)" + p + "}", true, std::nullopt},
      {"http only: not for an https target", R"({"http":)" + p + "}", false, std::nullopt},
      {"no-proxy names the host", R"({"all":{"url":)" + p + R"(,"noProxy":"127.0.0.1","basicAuth":null}})", false,
       std::nullopt},
      {"all before https, whatever the key order", R"({"https":)" + refused + R"(,"all":)" + p + "}", true,
       std::nullopt},
      {"all bypassed, then https", R"({"all":{"url":)" + refused + R"(,"noProxy":"127.0.0.1"},"https":)" + p + "}",
       true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = proxy.requests().size();
    ASSERT_TRUE(service().clear_requests());
    json::Value answer = send(fetch(config("GET", url("/plugin/proxied"), "[]", R"(,"proxy":)" + c.proxy)));
    EXPECT_EQ(answer["status"].as_u64(), 200u);
    EXPECT_EQ(read_body(answer["rid"].as_u64().value_or(0)), "ok");
    EXPECT_EQ(logged("/plugin/proxied").size(), 1u);
    auto seen = proxy.requests();
    ASSERT_EQ(seen.size() - before, c.via_proxy ? 1u : 0u);
    if (!c.via_proxy) continue;
    EXPECT_EQ(seen.back().request_line, "CONNECT 127.0.0.1:" + std::to_string(service().https_port()) + " HTTP/1.1");
    EXPECT_EQ(seen.back().proxy_authorization, c.proxy_authorization);
  }
}

TEST_F(HttpPluginTest, ARefusedProxyFailsTheFetch) {
  struct Case {
    std::string proxy;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"all":"ftp://127.0.0.1:21"})", "invalid proxy URL \"ftp://127.0.0.1:21\": unsupported scheme ftp"},
      {R"({"https":{"url":"socks9://web:ui-secret@127.0.0.1"}})",
       "invalid proxy URL \"socks9://***@127.0.0.1\": unsupported scheme socks9"},
      {R"({"all":null,"http":""})", "invalid proxy URL \"\": empty"},
      {R"({"https":"http://"})", "invalid proxy URL \"http://\": No host part in the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy);
    EXPECT_EQ(call("fetch", config("GET", url("/plugin/never"), "[]", R"(,"proxy":)" + c.proxy)), Answer::error(c.error));
  }
  for (std::string bad : {R"({"all":5})", R"({"https":{"noProxy":"x"}})", R"({"all":{"url":"http://p","basicAuth":{"username":"u"}}})"}) {
    SCOPED_TRACE(bad);
    Answer a = call("fetch", config("GET", url("/plugin/never"), "[]", R"(,"proxy":)" + bad));
    EXPECT_FALSE(a.ok());
    EXPECT_NE(a.text().find("data did not match any variant of untagged enum UrlOrConfig"), std::string::npos) << a.text();
  }
  EXPECT_EQ(harness.webview()->resources().size(), 0u);
  EXPECT_TRUE(logged("/plugin/never").empty());
}

TEST_F(HttpPluginTest, OnlyApiHostRequestsCarryTheAccessToken) {
  sign_in();
  ASSERT_TRUE(service().script({.method = "GET", .path = "/plugin/who", .replies = {{.status = 204, .count = 0}}}));
  ASSERT_TRUE(service().clear_requests());
  const std::string other = "https://localhost:" + std::to_string(service().https_port()) + "/plugin/who";
  EXPECT_EQ(send(fetch(config("GET", url("/plugin/who"))))["status"].as_u64(), 204u);
  EXPECT_EQ(send(fetch(config("GET", other)))["status"].as_u64(), 204u);
  auto sent = logged("/plugin/who");
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    SCOPED_TRACE(r.header("host").value_or("?"));
    const bool api_host = r.header("host") == "127.0.0.1:" + std::to_string(service().https_port());
    EXPECT_EQ(r.header("authorization"),
              api_host ? std::optional<std::string>("Bearer " + tokens_.access_token) : std::nullopt);
  }
  EXPECT_NE(sent[0].header("host"), sent[1].header("host"));
}

TEST_F(HttpPluginTest, ApiRequestsNameThePageTheMainWindowShows) {
  ASSERT_TRUE(service().script({.method = "GET", .path = "/plugin/where", .replies = {{.status = 204, .count = 0}}}));
  harness.sim().navigate("tolvex://localhost/meetings/a-meeting-with-a-long-identifier?tab=notes#top");
  EXPECT_EQ(send(fetch(config("GET", url("/plugin/where"))))["status"].as_u64(), 204u);
  auto sent = logged("/plugin/where");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-tolvex-app-location"), "tolvex://app/meetings/a-meeting-with-a-long-identifier");
}

TEST_F(HttpPluginTest, DataUrlAnswersItsContentWithoutTheNetwork) {
  auto rid = fetch(config("POST", "data:text/plain;charset=utf-8,hello%20world"));
  json::Value answer = send(rid);
  EXPECT_EQ(answer["status"].as_u64(), 200u);
  EXPECT_EQ(*answer["statusText"].as_string(), "OK");
  EXPECT_EQ(host::json_text(answer["headers"]), R"([["content-type","text/plain;charset=utf-8"]])");
  EXPECT_EQ(read_body(answer["rid"].as_u64().value_or(0)), "hello world");
  auto base64 = send(fetch(config("GET", "data:application/octet-stream;base64,AAEC/w==")));
  EXPECT_EQ(read_body(base64["rid"].as_u64().value_or(0)), std::string("\x00\x01\x02\xff", 4));
  EXPECT_TRUE(service().requests()->empty());
}

TEST(HttpPluginScope, TheProgramsScopeAdmitsHttpsOnItsDefaultPortOnly) {
  const HttpUrlScope program = http_url_scope({.allow = {tolvex::testing::url_scope("https://*")}, .deny = {}});
  struct Case {
    std::string url;
    bool admitted;
  };
  for (const auto& c : std::vector<Case>{{"https://api.example.com/v1/x?y=1#z", true},
                                         {"https://example.com", true},
                                         {"https://example.com:443/", true},
                                         {"http://example.com/", false},
                                         {"https://example.com:8443/", false}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(url_in_scope(program, {}, c.url), c.admitted);
  }
  EXPECT_FALSE(url_in_scope({.allow = {"https://*"}, .deny = {"https://blocked.example/*"}}, {},
                            "https://blocked.example/a"));
  EXPECT_TRUE(url_in_scope({}, {.allow = {"https://*.example/*"}, .deny = {}}, "https://a.example/b"));
  EXPECT_FALSE(url_in_scope({}, {}, "https://a.example/b"));
}

}  // namespace
}  // namespace tolvex::backend
