// Per-client proxies: which entry a request takes, CONNECT tunnels with TLS
// verification on, plain-http forwarding, credentials and refused proxy URLs,
// over a real proxy and real servers on 127.0.0.1; and the proxy rules of
// net/proxy.h on their own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/http_client.h"
#include "net/proxy.h"
#include "net/test_server.h"
#include "runtime/runtime.h"
#include "support/http_proxy.h"

namespace tolvex::net {
namespace {

using testing::Connection;
using testing::ReceivedRequest;
using testing::TestServer;
using tolvex::testing::HttpProxy;

void hello(const ReceivedRequest& req, Connection& c) { c.respond(200, {}, "hello " + req.target); }

class ProxyTest : public ::testing::Test {
 protected:
  ProxyTest() { install_trust({.extra_ca_pem = pki_.ca_pem, .extra_ca_file = {}}); }
  ~ProxyTest() override {
    install_trust({});
    rt_.shutdown();
  }

  // Sends a GET and reads the whole body.
  Result<std::string> get(const HttpClient& client, const std::string& url) {
    auto response = rt_.block_on(client.send({.url = url}));
    if (!response) return fail(response.error());
    if (!*response) return fail(response->error());
    auto body = rt_.block_on((*response)->body.read_all());
    if (!body) return fail(body.error());
    return std::move(*body);
  }

  testing::TestPki pki_ = testing::make_test_pki();
  runtime::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(ProxyTest, HttpsGoesThroughAConnectTunnelWithCredentialsAndVerification) {
  TestServer server(hello, &pki_);
  HttpProxy proxy;
  HttpClient client({.proxies = {{.url = proxy.url(), .basic_auth = Proxy::BasicAuth{"user", "p@ss:word"}}}});
  auto body = get(client, server.url("/tunnelled"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "hello /tunnelled");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1");
  EXPECT_EQ(seen[0].proxy_authorization, "Basic dXNlcjpwQHNzOndvcmQ=");

  // Without the test CA the tunnelled peer is not trusted: the proxy does not
  // switch verification off.
  install_trust({});
  auto untrusted = get(HttpClient({.proxies = {{.url = proxy.url()}}}), server.url("/tunnelled"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "SSL peer certificate or SSH remote key was not OK");
  EXPECT_EQ(proxy.requests().size(), 2u);
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ProxyTest, AnHttpsProxyIsVerifiedAgainstTheTrustSet) {
  TestServer tls_proxy([](const ReceivedRequest& req, Connection& c) { c.respond(200, {}, "via " + req.target); },
                       &pki_);
  auto body = get(HttpClient({.proxies = {{.url = tls_proxy.url("")}}}), "http://proxied.invalid/x");
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "via http://proxied.invalid/x");

  install_trust({});
  auto untrusted = get(HttpClient({.proxies = {{.url = tls_proxy.url("")}}}), "http://proxied.invalid/x");
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "SSL peer certificate or SSH remote key was not OK");
  EXPECT_EQ(tls_proxy.requests().size(), 1u);
}

TEST_F(ProxyTest, PlainHttpIsForwardedInAbsoluteForm) {
  TestServer server(hello);
  HttpProxy proxy;
  HttpClient client({.proxies = {{.url = proxy.url("web:ui-secret")}}});
  auto body = get(client, server.url("/plain?q=1"));
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "hello /plain?q=1");
  auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].request_line, "GET " + server.url("/plain?q=1") + " HTTP/1.1");
  EXPECT_EQ(seen[0].proxy_authorization, "Basic d2ViOnVpLXNlY3JldA==");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].header("proxy-authorization"), std::nullopt);
}

TEST_F(ProxyTest, ARequestTakesTheFirstEntryThatServesItElseGoesDirect) {
  TestServer plain(hello);
  TestServer tls(hello, &pki_);
  HttpProxy a;
  HttpProxy b;
  HttpProxy environment;
  // With a list of its own the client never falls back to the environment.
  ::setenv("http_proxy", environment.url().c_str(), 1);
  ::setenv("https_proxy", environment.url().c_str(), 1);
  using T = Proxy::Target;
  struct Case {
    std::string name;
    std::vector<Proxy> proxies;
    bool https;
    int via;  // 0: a, 1: b, -1: direct
  };
  const std::vector<Case> cases = {
      {"http-only entry, https target", {{.target = T::http, .url = a.url()}}, true, -1},
      {"https-only entry, http target", {{.target = T::https, .url = a.url()}}, false, -1},
      {"https-only entry, https target", {{.target = T::https, .url = a.url()}}, true, 0},
      {"second entry serves the scheme", {{.target = T::https, .url = a.url()}, {.target = T::http, .url = b.url()}}, false, 1},
      {"no-proxy names the host", {{.url = a.url(), .no_proxy = "localhost, 127.0.0.1"}}, false, -1},
      {"no-proxy range covers the host", {{.url = a.url(), .no_proxy = "127.0.0.0/8"}}, true, -1},
      {"bypassed entry, next one taken", {{.url = a.url(), .no_proxy = "127.0.0.1"}, {.url = b.url()}}, false, 1},
      {"no-proxy for other hosts", {{.url = a.url(), .no_proxy = "example.com,10.0.0.0/8"}}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = std::vector<std::size_t>{a.requests().size(), b.requests().size()};
    auto body = get(HttpClient({.proxies = c.proxies}), (c.https ? tls : plain).url("/x"));
    EXPECT_TRUE(body) << body.error().message();
    EXPECT_EQ(a.requests().size() - before[0], c.via == 0 ? 1u : 0u);
    EXPECT_EQ(b.requests().size() - before[1], c.via == 1 ? 1u : 0u);
  }
  ::unsetenv("http_proxy");
  ::unsetenv("https_proxy");
  EXPECT_TRUE(environment.requests().empty());
}

TEST_F(ProxyTest, RefusedProxyUrlsFailTheClientWithoutCredentials) {
  struct Case {
    std::string url;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid proxy URL \"\": empty"},
      {"ftp://proxy.example:21", "invalid proxy URL \"ftp://proxy.example:21\": unsupported scheme ftp"},
      {"ftp://alice:secret@proxy.example", "invalid proxy URL \"ftp://***@proxy.example\": unsupported scheme ftp"},
      {"http://", "invalid proxy URL \"http://\": No host part in the URL"},
      {"http://bob:hunter2@/", "invalid proxy URL \"http://***@/\": No host part in the URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    HttpClient::Options options{.proxies = {{.url = "socks5://127.0.0.1:1080"}, {.url = c.url}}};
    auto created = HttpClient::create(options);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().message(), c.error);
    // A client built anyway fails its requests with the same text.
    auto sent = get(HttpClient(options), "http://127.0.0.1:1/");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message(), c.error);
  }
  for (std::string ok : {"http://127.0.0.1:3128", "127.0.0.1:3128", "https://[::1]:8443", "socks5h://proxy.example"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(HttpClient::create({.proxies = {{.url = ok}}}));
  }
}

TEST(ProxyRules, TheEntryARequestTakesAndTheUrlTheTransportGets) {
  using T = Proxy::Target;
  const std::vector<Proxy> proxies = {{.target = T::https, .url = "a:1", .no_proxy = "skip.test"},
                                      {.target = T::http, .url = "b:1"},
                                      {.url = "c:1", .no_proxy = "*"}};
  struct Case {
    std::string url;
    std::optional<std::size_t> chosen;
  };
  const std::vector<Case> cases = {
      {"https://host.test/x", 0},
      {"HTTP://host.test/x", 1},
      {"https://api.skip.test/x", std::nullopt},  // a bypasses it, b serves http only, c bypasses all
      {"not a url", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(choose_proxy(proxies, c.url), c.chosen);
  }
  EXPECT_EQ(choose_proxy({}, "https://host.test/"), std::nullopt);

  EXPECT_EQ(checked_proxy_url(" 127.0.0.1:3128\r\n").value_or(""), "http://127.0.0.1:3128");
  EXPECT_EQ(checked_proxy_url("socks5h://proxy.example").value_or(""), "socks5h://proxy.example");
}

TEST(NoProxyList, NamesHostsDomainsAndAddressRanges) {
  struct Case {
    std::string list;
    std::string host;
    bool named;
  };
  const std::vector<Case> cases = {
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {"example.com", "badexample.com", false},
      {"api.example.com", "example.com", false},
      {"EXAMPLE.com", "Api.Example.COM.", true},
      {"*", "anything.test", true},
      {"a.test,*", "anything.test", false},
      {"a.test b.test", "b.test", true},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"::1", "[::1]", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"", "example.com", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list + " / " + c.host);
    EXPECT_EQ(no_proxy_names(c.list, c.host), c.named);
  }
}

}  // namespace
}  // namespace tolvex::net
