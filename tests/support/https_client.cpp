/*
 * Sends HTTP/1.1 requests over plain TCP or TLS, one at a time, and hands back each answer whole.
 * The blocking send drives a coroutine on the client's own io_context: round_trip connects if no
 * stream is open, then exchange writes the request and reads the answer. The connection is kept
 * for the next request until an answer rules out reuse, an exchange fails or close is called; the
 * next send then connects anew. Network failures and a CA file that did not load come back from
 * send as errors. As calls share the io_context, stream and buffer, a client must not be used from
 * two threads at once.
 */
#include "support/https_client.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <optional>

namespace tolvex::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Makes each await return its error code as the first tuple element instead of throwing.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Header names ignore case. The casts are needed because tolower is undefined for negative
    // char values.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (same_name(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::optional<std::string> HttpResponse::header(std::string_view name) const { return find_header(headers, name); }

// Keeps the order of arrival, for headers that may repeat, such as Set-Cookie; find_header stops
// at the first match.
std::vector<std::string> HttpResponse::headers_named(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers) {
    if (same_name(h.name, name)) out.push_back(h.value);
  }
  return out;
}

HttpHeader bearer(std::string_view token) { return {"Authorization", "Bearer " + std::string(token)}; }

// The connection and its settings. use_tls decides which of plain and secure is filled; both are
// empty while there is no connection.
struct HttpClient::Impl {
  std::string host;
  std::uint16_t port = 0;
  bool use_tls = false;
  // Declared before the streams, which are built on it and must be destroyed first.
  asio::io_context io;
  std::optional<asio::ssl::context> tls;
  std::optional<beast::tcp_stream> plain;
  std::optional<beast::ssl_stream<beast::tcp_stream>> secure;
  beast::flat_buffer buffer;
  std::string setup_error;

  beast::tcp_stream& lowest() { return use_tls ? beast::get_lowest_layer(*secure) : *plain; }
  bool connected() const { return use_tls ? secure.has_value() : plain.has_value(); }

  void drop() {
    beast::error_code ignored;
    if (secure) beast::get_lowest_layer(*secure).socket().close(ignored);
    if (plain) plain->socket().close(ignored);
    secure.reset();
    plain.reset();
    // Bytes read past the end of an answer belong to the old connection and must not be parsed as
    // the start of an answer on the next one.
    buffer.clear();
  }

  asio::awaitable<Result<void>> connect(std::chrono::milliseconds timeout) {
    tcp::resolver resolver(io);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), kTuple);
    if (rec) co_return fail("resolve " + host + ": " + rec.message());
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    auto [cec, endpoint] = co_await stream.async_connect(results, kTuple);
    (void)endpoint;
    if (cec) co_return fail("connect to " + host + ":" + std::to_string(port) + ": " + cec.message());
    if (!use_tls) {
      plain.emplace(std::move(stream));
      co_return Result<void>{};
    }
    secure.emplace(std::move(stream), *tls);
    SSL* ssl = secure->native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    beast::error_code aec;
    asio::ip::make_address(host, aec);
    if (!aec) {
      X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
      // SSL_set_tlsext_host_name is a macro with a C-style cast.
      SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str()));
    }
    // Without this the handshake would succeed even when the certificate fails the checks set up
    // above.
    secure->set_verify_mode(asio::ssl::verify_peer);
    // Armed afresh, so the handshake has a full timeout of its own: with 5 s, connecting and
    // handshaking can take 10 s together.
    beast::get_lowest_layer(*secure).expires_after(timeout);
    auto [hec] = co_await secure->async_handshake(asio::ssl::stream_base::client, kTuple);
    if (hec) {
      // connected() only looks at whether a stream is present, so a failed one left here would be
      // used by the next send.
      secure.reset();
      co_return fail("TLS handshake with " + host + ": " + hec.message());
    }
    co_return Result<void>{};
  }

  template <class Stream>
  asio::awaitable<Result<HttpResponse>> exchange(Stream& stream, const HttpRequest& request,
                                                 std::chrono::milliseconds timeout) {
    http::request<http::string_body> req;
    req.method_string(request.method);
    req.target(request.target);
    req.version(11);
    bool has_host = false;
    bool has_length = false;
    for (const auto& h : request.headers) {
      req.insert(h.name, h.value);
      has_host = has_host || same_name(h.name, "Host");
      has_length = has_length || same_name(h.name, "Content-Length") || same_name(h.name, "Transfer-Encoding");
    }
    if (!has_host) req.set(http::field::host, host + ":" + std::to_string(port));
    req.body() = request.body;
    // An empty POST still announces "Content-Length: 0", while an empty GET announces nothing. A
    // length or transfer encoding given by the caller is left as it is.
    if (!has_length && (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
                        request.method == "PATCH")) {
      req.content_length(request.body.size());
    }
    // One deadline covers both the write and the whole read of the answer.
    beast::get_lowest_layer(stream).expires_after(timeout);
    auto [wec, wn] = co_await http::async_write(stream, req, kTuple);
    (void)wn;
    if (wec) co_return fail("write request: " + wec.message());

    http::response_parser<http::string_body> parser;
    parser.body_limit(1024ULL * 1024 * 1024);
    // An answer to HEAD may state a Content-Length but has no body; without this the parser would
    // wait for bytes that never come.
    if (request.method == "HEAD") parser.skip(true);
    std::size_t chunks = 0;
    auto on_chunk = [&chunks](std::uint64_t size, beast::string_view, beast::error_code&) -> std::size_t {
      // The closing chunk has size 0 and is left out: chunks of 5, 3 and 0 bytes count as 2.
      if (size > 0) ++chunks;
      return 0;
    };
    // The parser keeps a reference to the callback, so on_chunk must be a named object that
    // outlives the read.
    parser.on_chunk_header(on_chunk);
    auto [rec, rn] = co_await http::async_read(stream, buffer, parser, kTuple);
    (void)rn;
    if (rec) co_return fail("read answer: " + rec.message());
    auto res = parser.release();
    HttpResponse out;
    out.status = res.result_int();
    for (const auto& field : res) out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    out.body = std::move(res.body());
    out.chunked = res.chunked();
    out.chunk_count = chunks;
    // This destroys the object that stream refers to, so stream must not be touched afterwards;
    // out already owns its data.
    if (!res.keep_alive()) drop();
    co_return out;
  }

  asio::awaitable<Result<HttpResponse>> round_trip(const HttpRequest& request, std::chrono::milliseconds timeout) {
    if (!connected()) {
      auto c = co_await connect(timeout);
      if (!c) co_return fail(c.error());
    }
    // Two plain statements: GCC 12 miscompiles co_await inside a conditional
    // expression (the result is destroyed twice).
    std::optional<Result<HttpResponse>> result;
    if (use_tls) {
      result.emplace(co_await exchange(*secure, request, timeout));
    } else {
      result.emplace(co_await exchange(*plain, request, timeout));
    }
    // A failed exchange may leave half an answer on the wire, so the connection is not reused. The
    // request is not retried, even if the server had merely closed an idle connection.
    if (!*result) drop();
    co_return std::move(*result);
  }
};

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() {
  // impl_ is null once the client has been moved from.
  if (impl_) impl_->drop();
}

HttpClient HttpClient::https(std::string host, std::uint16_t port, std::filesystem::path ca_file) {
  auto impl = std::make_unique<Impl>();
  impl->host = std::move(host);
  impl->port = port;
  impl->use_tls = true;
  impl->tls.emplace(asio::ssl::context::tls_client);
  beast::error_code ec;
  // The system's certificate store is not loaded, so the server's chain must lead to a certificate
  // in this file.
  impl->tls->load_verify_file(ca_file.string(), ec);
  if (ec) impl->setup_error = "cannot load CA file " + ca_file.string() + ": " + ec.message();
  return HttpClient(std::move(impl));
}

HttpClient HttpClient::http(std::string host, std::uint16_t port) {
  auto impl = std::make_unique<Impl>();
  impl->host = std::move(host);
  impl->port = port;
  return HttpClient(std::move(impl));
}

Result<HttpResponse> HttpClient::send(const HttpRequest& request, std::chrono::milliseconds timeout) {
  if (!impl_->setup_error.empty()) return fail(impl_->setup_error);
  std::optional<Result<HttpResponse>> outcome;
  // The coroutine and its handler refer to request and outcome, which stay alive because send
  // blocks in run below.
  asio::co_spawn(impl_->io, impl_->round_trip(request, timeout),
                 [&outcome](std::exception_ptr error, Result<HttpResponse> result) {
                   if (error) {
                     outcome = fail("client failed with an exception");
                   } else {
                     outcome = std::move(result);
                   }
                 });
  // A run that ends for lack of work leaves the context stopped; without the restart, the second
  // send would return before doing anything.
  impl_->io.restart();
  impl_->io.run();
  if (!outcome) return fail("request did not complete");
  return std::move(*outcome);
}

Result<HttpResponse> HttpClient::get(std::string target, std::vector<HttpHeader> headers) {
  return send({.method = "GET", .target = std::move(target), .headers = std::move(headers), .body = {}});
}

Result<HttpResponse> HttpClient::post(std::string target, std::string body, std::vector<HttpHeader> headers) {
  // No Content-Type is added, so a caller whose server needs one passes it in headers.
  return send({.method = "POST", .target = std::move(target), .headers = std::move(headers), .body = std::move(body)});
}

void HttpClient::close() { impl_->drop(); }

}  // namespace tolvex::testing
