// Test support: a small HTTP/1.1 client over Boost.Beast for integration tests,
// over TLS (trusting one CA file, with host name or IP verification) or plain
// TCP. It is independent of the program's own HTTP client on purpose.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvex::testing {

struct HttpHeader {
  std::string name;
  std::string value;
};

// First header of that name (case-insensitive) among `headers`.
[[nodiscard]] std::optional<std::string> find_header(const std::vector<HttpHeader>& headers, std::string_view name);

struct HttpResponse {
  unsigned status = 0;
  std::vector<HttpHeader> headers;
  std::string body;
  bool chunked = false;           // the body came with chunked transfer coding
  std::size_t chunk_count = 0;    // number of non-empty chunks received

  // First header of that name (case-insensitive).
  [[nodiscard]] std::optional<std::string> header(std::string_view name) const;
  // Every header of that name, in order (Set-Cookie, for example).
  [[nodiscard]] std::vector<std::string> headers_named(std::string_view name) const;
};

struct HttpRequest {
  std::string method = "GET";
  std::string target = "/";
  std::vector<HttpHeader> headers;
  std::string body;
};

// One connection to host:port, opened on first use and kept alive between
// requests; a failed or closed connection is reopened on the next request.
// Not thread-safe: one test thread uses one client.
//
//   HttpClient client = HttpClient::https("127.0.0.1", port, ca_file);
//   auto r = client.send({.method = "GET", .target = "/users/me"});
class HttpClient {
 public:
  // TLS, verifying the server's chain against `ca_file` and its certificate
  // against `host` (an IP address is checked against the IP names).
  [[nodiscard]] static HttpClient https(std::string host, std::uint16_t port,
                                        std::filesystem::path ca_file);
  [[nodiscard]] static HttpClient http(std::string host, std::uint16_t port);

  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  // Sends one request and reads the whole answer. Content-Length is added for
  // a non-empty body unless given. Fails on connect, TLS, time-out, or a
  // connection closed before the answer was complete.
  [[nodiscard]] Result<HttpResponse> send(const HttpRequest& request,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Shorthands.
  [[nodiscard]] Result<HttpResponse> get(std::string target, std::vector<HttpHeader> headers = {});
  [[nodiscard]] Result<HttpResponse> post(std::string target, std::string body,
                                          std::vector<HttpHeader> headers = {});

  // Closes the connection (the next request opens a new one).
  void close();

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Bearer authorization header.
[[nodiscard]] HttpHeader bearer(std::string_view token);

}  // namespace tolvex::testing
