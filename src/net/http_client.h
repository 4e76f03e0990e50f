// net: the program's HTTP transport over libcurl and the TLS trust set shared
// with the WebSocket clients. This header holds the client; net/request.h and
// net/response.h its values, net/proxy.h its proxy settings and their rules,
// net/trust.h the trust set, net/multipart.h the multipart body builder,
// net/status.h the status texts. The curl engine under the client is internal
// (net/curl_engine.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "net/proxy.h"
#include "net/request.h"
#include "net/response.h"
#include "net/status.h"
#include "net/trust.h"
#include "runtime/executor.h"

namespace tolvex::net {

namespace detail {
struct ClientConfig;
}  // namespace detail

// Builds the certificate store of the trust set installed now on the
// transfer thread at once, instead of at the first TLS connection that uses
// it: reading the system roots takes tens of milliseconds of CPU, which a
// start whose first requests wait for them would spend on its way to Ready.
// Returns at once; a connection that comes first waits for the store as
// before.
void prepare_trust_store();

// An HTTP client of one configuration. Every client of the process shares one
// transfer thread; each client keeps its own pool of connections, reused
// between its requests. TLS trusts the trust set installed when the client is
// built (system roots, plus the extra CA in a development-tier build).
// Proxies: with `Options::proxies` empty they come from the environment
// (http_proxy, https_proxy, no_proxy); otherwise a request uses the first
// entry that serves its scheme and whose no-proxy list does not name its host,
// and goes direct when none does (the environment is then not used); followed
// redirects keep that choice, the entry's no-proxy list still applying. TLS
// verification of the target and of an https proxy is always on, against the
// trust set. Proxy credentials never appear in an error text.
// Copies share the configuration and the pool; any thread may build, copy and
// use a client; `send` is awaited from a task of the runtime.
//
//   net::HttpClient client({.total_timeout = 30s});
//   Result<net::Response> r = co_await client.send({.url = "https://host/users/me"});
//   if (!r) co_return fail(r.error().with_context("request failed"));   // "... : Couldn't connect to server"
//   Result<std::string> text = co_await r->body.read_all();
class HttpClient {
 public:
  struct Options {
    // Limit for the whole exchange, body included; none: no limit.
    std::optional<std::chrono::milliseconds> total_timeout;
    // Limit for establishing the connection; none: the transport's default.
    std::optional<std::chrono::milliseconds> connect_timeout;
    // 0: redirects are not followed (a 3xx is the response); n > 0: at most n
    // are followed and one more fails the request.
    unsigned max_redirects = 10;
    // Sent as User-Agent when given; none sends no User-Agent.
    std::optional<std::string> user_agent;
    // Per-client proxies, in the order they are tried; empty: the environment's.
    std::vector<Proxy> proxies;
  };

  HttpClient();
  // A client whose options hold a refused proxy URL fails every `send` with
  // the text `create` gives.
  explicit HttpClient(Options options);

  // Fails when a proxy URL is refused (empty, no host, an unsupported
  // scheme): "invalid proxy URL \"ftp://proxy:21\": unsupported scheme ftp".
  [[nodiscard]] static Result<HttpClient> create(Options options);

  // Sends `request` and completes once the final response's status and headers
  // are in; its body then arrives through `Response::body`. Fails with the
  // transport's error text ("Couldn't connect to server", "Timeout was
  // reached"), "cancelled", or the request's own fault (bad header name or
  // value). An Authorization or Cookie header is not sent on to another host
  // after a redirect, nor a header the request names origin-only once a
  // redirect leaves its origin.
  [[nodiscard]] runtime::Awaitable<Result<Response>> send(Request request) const;

  [[nodiscard]] const Options& options() const;

 private:
  std::shared_ptr<const detail::ClientConfig> config_;
};

}  // namespace tolvex::net
