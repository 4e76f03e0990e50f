// backend/middleware: the request middleware chain every backend request goes
// through (auth injection, 401 retry with one token refresh, network byte
// accounting), the HTTP plugin's middleware registry and the middleware client.
// The chain calls only down and through the interfaces declared here: the
// authentication manager implements the token source and the refresher, and
// nothing here knows the API client.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/app_headers.h"
#include "net/http_client.h"
#include "records/http_plugin_error.h"
#include "runtime/executor.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::backend {

inline constexpr std::string_view kRetryLogTarget = "tolvex_desktop::apis::middleware::auth_retry";

// The answer of a send through the chain: the response whatever its status, or
// the plugin error (ClientFailed for a transport failure, MiddlewareFailed for
// a failure raised inside a middleware).
using SendResult = std::expected<net::Response, records::HttpPluginError>;

class Middleware;

// The rest of a chain as one middleware sees it: `run` hands the (possibly
// changed) request to the next middleware and finally to the HTTP client.
// A value; copies are cheap and independent of the middleware that got it.
class Next {
 public:
  Next(std::shared_ptr<const std::vector<std::shared_ptr<Middleware>>> chain, std::size_t index,
       net::HttpClient client)
      : chain_(std::move(chain)), index_(index), client_(std::move(client)) {}

  [[nodiscard]] runtime::Awaitable<SendResult> run(net::Request request) const;

 private:
  std::shared_ptr<const std::vector<std::shared_ptr<Middleware>>> chain_;
  std::size_t index_;
  net::HttpClient client_;
};

// One request middleware. Implementations keep no per-request state between
// calls and may be called from any number of tasks at once.
//
//   class Stamp final : public Middleware {
//     runtime::Awaitable<SendResult> handle(net::Request r, Next next) override {
//       r.headers.push_back({"X-Stamp", "1"});
//       co_return co_await next.run(std::move(r));
//     }
//   };
class Middleware {
 public:
  virtual ~Middleware() = default;
  [[nodiscard]] virtual runtime::Awaitable<SendResult> handle(net::Request request, Next next) = 0;
};

// An HTTP client wrapped in an immutable, ordered middleware list (the first
// entry sees the request first and the answer last). Copies share the list and
// the client's connection pool; any thread.
//
//   auto client = backend::build_middleware_client(app, net::HttpClient({.total_timeout = 5s}));
//   SendResult r = co_await client.send({.method = "GET", .url = url});
class MiddlewareClient {
 public:
  MiddlewareClient(net::HttpClient client, std::vector<std::shared_ptr<Middleware>> chain)
      : client_(std::move(client)),
        chain_(std::make_shared<const std::vector<std::shared_ptr<Middleware>>>(std::move(chain))) {}

  [[nodiscard]] runtime::Awaitable<SendResult> send(net::Request request) const;
  [[nodiscard]] const net::HttpClient& http_client() const noexcept { return client_; }
  [[nodiscard]] std::size_t middleware_count() const noexcept { return chain_->size(); }

 private:
  net::HttpClient client_;
  std::shared_ptr<const std::vector<std::shared_ptr<Middleware>>> chain_;
};

// The HTTP plugin's state: the registry of middlewares, appended to at set-up
// and copied by every middleware client built afterwards. Registered in the
// host registry by the set-up before any client is built. Thread-safe.
class HttpPluginState {
 public:
  void add(std::shared_ptr<Middleware> middleware);
  [[nodiscard]] std::vector<std::shared_ptr<Middleware>> snapshot() const;

 private:
  mutable std::mutex mutex_;  // guards middlewares_
  std::vector<std::shared_ptr<Middleware>> middlewares_;
};

// Appends `middleware` to the registry of the registered HttpPluginState
// (throws host::StateNotManaged when the plugin state was never registered).
void register_http_middleware(host::AppHost& app, std::shared_ptr<Middleware> middleware);
// Wraps `client` with the middlewares registered at this moment, in order.
[[nodiscard]] MiddlewareClient build_middleware_client(host::AppHost& app, net::HttpClient client);

// The traffic estimate the byte accounting adds to: bytes sent first, bytes
// received second, each changed only with atomic operations. The resource
// monitor swaps both to 0 when it records the traffic metric.
//
//   auto sent = accumulator->bytes_sent.exchange(0);
struct NetworkBytesAccumulator {
  std::atomic<std::uint64_t> bytes_sent{0};
  std::atomic<std::uint64_t> bytes_received{0};
};

// The API-host test: the URL's scheme is https and its host matches the
// configured allowed-API-host pattern. A URL without host fails.
[[nodiscard]] bool is_api_host_url(std::string_view url);

// The access token the auth injection puts on API requests; none while
// signed out. Any thread.
class AccessTokenSource {
 public:
  virtual ~AccessTokenSource() = default;
  [[nodiscard]] virtual std::optional<std::string> access_token() const = 0;
};

// The one token refresh of the 401 retry: asks the service for a new access
// token with the refresh token in force and stores the new pair; a refusal
// that means the sign-in is over clears the tokens in memory. Answers the new
// access token, or none when there was nothing to refresh with or no new token
// came (the retry then answers the 401). Lines go to kRetryLogTarget. Any task.
//
//   std::optional<std::string> token = co_await refresher->refresh_access_token();
class TokenRefresher {
 public:
  virtual ~TokenRefresher() = default;
  [[nodiscard]] virtual runtime::Awaitable<std::optional<std::string>> refresh_access_token() = 0;
};

// Adds Authorization ("Bearer " + the access token) and the application
// headers to requests for the API host that carry no Authorization yet.
class AuthInjectMiddleware final : public Middleware {
 public:
  AuthInjectMiddleware(std::shared_ptr<const AccessTokenSource> tokens, std::shared_ptr<const AppHeaders> headers)
      : tokens_(std::move(tokens)), headers_(std::move(headers)) {}
  [[nodiscard]] runtime::Awaitable<SendResult> handle(net::Request request, Next next) override;

 private:
  std::shared_ptr<const AccessTokenSource> tokens_;
  std::shared_ptr<const AppHeaders> headers_;
};

// On a 401 from the API host (the request's URL and the answer's final URL
// both pass the API-host test): refreshes the access token once and resends a
// copy of the request with it; without a new token the 401 is the answer.
class AuthRetryMiddleware final : public Middleware {
 public:
  explicit AuthRetryMiddleware(std::shared_ptr<TokenRefresher> refresher) : refresher_(std::move(refresher)) {}
  [[nodiscard]] runtime::Awaitable<SendResult> handle(net::Request request, Next next) override;

 private:
  std::shared_ptr<TokenRefresher> refresher_;
};

// Adds the estimated sizes of each answered request and its answer to the
// accumulator (request line, headers, in-memory body and the blank line; status
// line, headers, announced body length and the blank line).
class TrackNetworkIoMiddleware final : public Middleware {
 public:
  explicit TrackNetworkIoMiddleware(std::shared_ptr<NetworkBytesAccumulator> accumulator)
      : accumulator_(std::move(accumulator)) {}
  [[nodiscard]] runtime::Awaitable<SendResult> handle(net::Request request, Next next) override;

 private:
  std::shared_ptr<NetworkBytesAccumulator> accumulator_;
};

// The estimate of one request: request line + headers + in-memory body + 2.
[[nodiscard]] std::uint64_t estimate_request_bytes(std::string_view method, std::string_view url,
                                                   const net::Headers& headers, std::uint64_t body_bytes);
// The estimate of one answer: status line + headers + announced length + 2.
[[nodiscard]] std::uint64_t estimate_response_bytes(unsigned status, const net::Headers& headers);

// A copy of `request` (method, URL, headers, body) when its body is absent or
// held in memory; none for a streamed body. `request` keeps its body.
[[nodiscard]] std::optional<net::Request> copy_request(net::Request& request);
// The length of the request's body when it is held in memory; 0 otherwise.
[[nodiscard]] std::uint64_t in_memory_body_bytes(net::Request& request);

}  // namespace tolvex::backend
