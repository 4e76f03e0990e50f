/*
 * Tests how a trust set, the system roots plus an optional extra CA, reaches both HttpClient and a
 * plain OpenSSL context. The server's certificate is signed by a CA made for the test, so a
 * connection succeeds only while the trust set in use holds that CA. The installed set is shared
 * state, which is why the fixture resets it around each test. A counter of store builds shows
 * whether connections share a certificate store or get a new one. The status texts are checked
 * separately at the end.
 */
#include "net/trust.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "net/curl_engine.h"
#include "net/http_client.h"
#include "net/status.h"
#include "net/test_server.h"
#include "net/tls_openssl.h"
#include "runtime/runtime.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tolvex/tier.h"

namespace tolvex::net {
namespace {

using namespace std::chrono_literals;

using testing::Connection;
using testing::ReceivedRequest;
using testing::TestServer;

// The temporary stream closes at the end of the statement, so the file is complete before the
// caller reads it.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each test starts and ends with the system roots alone.
class TrustTest : public ::testing::Test {
 protected:
  TrustTest() { install_trust({}); }
  ~TrustTest() override {
    // The runtime is shut down first; the trust set changes only after that.
    rt_.shutdown();
    install_trust({});
  }

  // Two results are nested: the outer from block_on, the inner from the request. A failure of
  // either is returned as the error. The new client in each call means that no connection made
  // under an earlier trust set is reused.
  Result<unsigned> get_status(const std::string& url) {
    HttpClient client;
    auto r = rt_.block_on(client.send({.url = url}));
    if (!r) return fail(r.error());
    if (!*r) return fail(r->error());
    return (*r)->status;
  }

  tolvex::testing::TempDir dir_;
  testing::TestPki pki_ = testing::make_test_pki();
  runtime::Runtime rt_{{.worker_threads = 2, .blocking_threads = 1}};
};

TEST_F(TrustTest, HttpsTrustsTheExtraCaOnlyOnceConfigured) {
  static_assert(kDevelopmentTier, "the tests build the development tier");
  const auto ca_file = dir_.path() / "ca.pem";
  write_text(ca_file, pki_.ca_pem);
  {
    TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(204); }, &pki_);
    // The CA file is already written but not configured, so its mere presence must change nothing.
    auto untrusted = get_status(server.url("/"));
    ASSERT_FALSE(untrusted);
    // This is libcurl's text for a failed peer verification, so it tells a rejected certificate
    // from a failed connection.
    EXPECT_EQ(untrusted.error().message(), "SSL peer certificate or SSH remote key was not OK");
  }
  ASSERT_TRUE(configure_trust(ca_file));
  EXPECT_EQ(trust_set()->extra_ca_file, ca_file);
  // One certificate covers both: the address through its IP entry, the name through its DNS entry.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(204); }, &pki_);
    auto trusted = get_status(server.url("/", host));
    ASSERT_TRUE(trusted) << trusted.error().message();
    EXPECT_EQ(*trusted, 204u);
  }
}

// Reading the system roots costs tens of milliseconds of CPU, so the engine
// builds one certificate store per trust set, not one per connection: each
// new client (a pool of its own, so a new TLS connection) of one trust set
// takes the same store, and another trust set gets a store of its own.
TEST_F(TrustTest, TheConnectionsOfOneTrustSetShareOneCertificateStore) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(204); }, &pki_);
  install_trust({.extra_ca_pem = pki_.ca_pem, .extra_ca_file = {}});
  // Only differences from this value count, as earlier tests may have raised the counter.
  const auto before = detail::engine_wait().store_builds;
  for (int i = 0; i < 3; ++i) {
    auto trusted = get_status(server.url("/"));
    ASSERT_TRUE(trusted) << trusted.error().message();
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // Different numbers prove that new connections were made; on a reused one, a steady counter
  // would say nothing about sharing.
  EXPECT_NE(requests[0].connection, requests[1].connection);
  EXPECT_NE(requests[1].connection, requests[2].connection);
  EXPECT_EQ(detail::engine_wait().store_builds, before + 1);

  install_trust({});
  auto untrusted = get_status(server.url("/"));
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message(), "SSL peer certificate or SSH remote key was not OK");
  install_trust({.extra_ca_pem = pki_.ca_pem, .extra_ca_file = {}});
  auto again = get_status(server.url("/"));
  ASSERT_TRUE(again) << again.error().message();
  // One build for each change of set: the extra CA (1), the system roots (2), then the extra CA
  // again (3). Installing the same PEM a second time does not bring its earlier store back.
  EXPECT_EQ(detail::engine_wait().store_builds, before + 3);
}

// A start reads the store before its first connection needs it, and that
// connection takes the store made then.
TEST_F(TrustTest, APreparedStoreIsTheOneTheFirstConnectionTakes) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(204); }, &pki_);
  install_trust({.extra_ca_pem = pki_.ca_pem, .extra_ca_file = {}});
  const auto before = detail::engine_wait().store_builds;
  prepare_trust_store();
  // prepare_trust_store may return before the store is built, so the counter is polled for up to
  // 10 seconds.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return detail::engine_wait().store_builds == before + 1; }, 10s));
  auto trusted = get_status(server.url("/"));
  ASSERT_TRUE(trusted) << trusted.error().message();
  EXPECT_EQ(detail::engine_wait().store_builds, before + 1);
}

TEST_F(TrustTest, BadCaFilesAreRefusedAndLeaveTheTrustSetAlone) {
  write_text(dir_.path() / "empty.pem", "not a certificate\n");
  struct Case {
    const char* name;
    std::filesystem::path file;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"missing", dir_.path() / "absent.pem", "failed to read " + (dir_.path() / "absent.pem").string()},
           {"no certificate", dir_.path() / "empty.pem",
            "invalid CA file " + (dir_.path() / "empty.pem").string() + ": no PEM certificate found"},
       }) {
    SCOPED_TRACE(c.name);
    auto r = configure_trust(c.file);
    ASSERT_FALSE(r);
    // Compared as a prefix, which leaves room for further detail after the path.
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    // A refused file must leave the set as the fixture's constructor installed it, without an
    // extra CA.
    EXPECT_FALSE(trust_set()->has_extra());
  }
  // No file at all is not an error; it gives a set without an extra CA.
  auto none = load_trust_set(std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_extra());
}

// The WebSocket clients' path: an OpenSSL context given the trust set.
TEST_F(TrustTest, ApplyTrustToAnOpenSslContext) {
  TestServer server([](const ReceivedRequest&, Connection& c) { c.respond(204); }, &pki_);
  // Performs only the TLS handshake, without a request. The trust set is passed in directly, so
  // the installed one plays no part.
  auto handshake = [&](const TrustSet& trust) -> Result<void> {
    namespace asio = boost::asio;
    asio::ssl::context ctx(asio::ssl::context::tls_client);
    if (auto r = apply_trust(ctx.native_handle(), trust); !r) return r;
    asio::io_context io;
    asio::ssl::stream<testing::tcp::socket> stream(io, ctx);
    // Adds the name check to the chain check. No verify mode is set here, so the refusal expected
    // below also relies on apply_trust turning verification on: by default an OpenSSL client
    // carries on after a failed check.
    stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
    // This overload throws on failure, so an unreachable server cannot pass for a rejected
    // certificate.
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::client, ec);
    if (ec) return fail(ec.message());
    return {};
  };
  EXPECT_FALSE(handshake(TrustSet{}));
  auto trusted = handshake(TrustSet{.extra_ca_pem = pki_.ca_pem});
  EXPECT_TRUE(trusted) << trusted.error().message();
}

TEST(StatusText, CodesWithAndWithoutAPhrase) {
  struct Case {
    unsigned code;
    const char* text;
  };
  for (const auto& c : std::vector<Case>{{200, "200 OK"},
                                         {204, "204 No Content"},
                                         {302, "302 Found"},
                                         {401, "401 Unauthorized"},
                                         {404, "404 Not Found"},
                                         {429, "429 Too Many Requests"},
                                         {504, "504 Gateway Timeout"},
                                         {299, "299 <unknown status code>"},
                                         {799, "799 <unknown status code>"}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(status_text(c.code), c.text);
  }
  // For a code without a phrase, status_text shows a placeholder while reason_phrase is empty.
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_TRUE(reason_phrase(299).empty());
}

}  // namespace
}  // namespace tolvex::net
