/*
 * Passes an outgoing request through an ordered list of middlewares to the HTTP client and brings
 * the answer back through them in reverse. Each middleware gets the request and a Next, changes or
 * measures the request, awaits next.run and may inspect the answer before returning it. The list
 * is a copy of the registry taken when a client is built, so a middleware must be added before
 * that. Bodies are move-only sources here, so whatever must be known or copied is taken before the
 * request is moved on.
 */
#include "backend/middleware.h"

#include <boost/url/parse.hpp>

#include <charconv>

#include "base/text.h"
#include "core/config.h"
#include "host/app_host.h"
#include "net/status.h"

namespace tolvex::backend {

namespace {

bool has_header(const net::Headers& headers, std::string_view name) {
  return net::find_header(headers, name).has_value();
}

// The 4 is the ": " separator plus the CRLF that ends each header line, so "A: b" counts 1 + 1 + 4
// = 6.
std::uint64_t header_bytes(const net::Headers& headers) {
  std::uint64_t total = 0;
  for (const auto& h : headers) total += h.name.size() + h.value.size() + 4;
  return total;
}

// The request target: the path ("/" when empty) and "?" + query when a query
// part is present, even an empty one.
std::string request_target(std::string_view url) {
  auto parsed = boost::urls::parse_uri_reference(url);
  if (!parsed) return "/";
  std::string target(parsed->encoded_path());
  if (target.empty()) target = "/";
  if (parsed->has_query()) {
    target += "?";
    target += std::string(parsed->encoded_query());
  }
  return target;
}

// Gives `request` back the body source taken from it, with its declared size.
void restore_body(net::Request& request, net::RequestBody::Source source, std::optional<std::uint64_t> declared) {
  // In-memory bytes carry their own length, so the declared size matters only for the two streamed
  // forms.
  if (auto* bytes = std::get_if<std::string>(&source)) {
    request.body = net::RequestBody::bytes(std::move(*bytes));
  } else if (auto* pull = std::get_if<net::PullSource>(&source)) {
    request.body = net::RequestBody::pull(std::move(*pull), declared);
  } else if (auto* chunks = std::get_if<runtime::Receiver<std::string>>(&source)) {
    request.body = net::RequestBody::chunks(std::move(*chunks), declared);
  } else {
    request.body = {};
  }
}

}  // namespace

// Each step hands the middleware a Next one position further on. The index in this object never
// changes, so the same Next can be run again and repeats only the steps below its holder.
runtime::Awaitable<SendResult> Next::run(net::Request request) const {
  if (index_ < chain_->size()) {
    Next rest(chain_, index_ + 1, client_);
    co_return co_await (*chain_)[index_]->handle(std::move(request), std::move(rest));
  }
  // Runs after the last middleware, so it sees the headers they added.
  keep_user_headers_on_origin(request);
  auto answer = co_await client_.send(std::move(request));
  if (!answer) co_return std::unexpected(records::HttpPluginError::client_failed(answer.error().message()));
  co_return std::move(*answer);
}

runtime::Awaitable<SendResult> MiddlewareClient::send(net::Request request) const {
  // The named local keeps the Next alive in this coroutine's frame while run, which reads its
  // members through this, is awaited.
  Next first(chain_, 0, client_);
  co_return co_await first.run(std::move(request));
}

void HttpPluginState::add(std::shared_ptr<Middleware> middleware) {
  std::lock_guard lock(mutex_);
  middlewares_.push_back(std::move(middleware));
}

std::vector<std::shared_ptr<Middleware>> HttpPluginState::snapshot() const {
  std::lock_guard lock(mutex_);
  return middlewares_;
}

void register_http_middleware(host::AppHost& app, std::shared_ptr<Middleware> middleware) {
  app.state<HttpPluginState>()->add(std::move(middleware));
}

MiddlewareClient build_middleware_client(host::AppHost& app, net::HttpClient client) {
  return MiddlewareClient(std::move(client), app.state<HttpPluginState>()->snapshot());
}

bool is_api_host_url(std::string_view url) {
  // parse_uri requires a scheme, so a relative reference fails the test.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed || !parsed->has_authority()) return false;
  if (!ascii_iequals(parsed->scheme(), "https")) return false;
  std::string host = parsed->host();
  if (host.empty()) return false;
  return core::app_config().allowed_api_host_pattern.matches(host);
}

std::optional<net::Request> copy_request(net::Request& request) {
  // The size is read first because taking the source empties the body.
  auto declared = request.body.size_bytes();
  auto source = std::move(request.body).take_source();
  std::optional<net::Request> copy;
  auto fill_copy = [&](net::RequestBody body) {
    copy.emplace();
    copy->method = request.method;
    copy->url = request.url;
    copy->headers = request.headers;
    copy->body = std::move(body);
    copy->on_progress = request.on_progress;
    copy->cancel = request.cancel;
  };
  if (std::holds_alternative<std::monostate>(source)) {
    fill_copy({});
  } else if (auto* bytes = std::get_if<std::string>(&source)) {
    // The bytes are copied, not moved, since the source goes back into the request below.
    fill_copy(net::RequestBody::bytes(*bytes));
  }
  restore_body(request, std::move(source), declared);
  return copy;
}

std::uint64_t in_memory_body_bytes(net::Request& request) {
  auto declared = request.body.size_bytes();
  auto source = std::move(request.body).take_source();
  const auto* bytes = std::get_if<std::string>(&source);
  const std::uint64_t size = bytes != nullptr ? bytes->size() : 0;
  restore_body(request, std::move(source), declared);
  return size;
}

std::uint64_t estimate_request_bytes(std::string_view method, std::string_view url, const net::Headers& headers,
                                     std::uint64_t body_bytes) {
  const std::string target = request_target(url);
  const std::uint64_t line = method.size() + 1 + target.size() + 1 + std::string_view("HTTP/1.1").size() + 2;
  return line + header_bytes(headers) + body_bytes + 2;
}

std::uint64_t estimate_response_bytes(unsigned status, const net::Headers& headers) {
  const std::uint64_t line = std::string_view("HTTP/1.1").size() + 1 + 3 + 1 + net::reason_phrase(status).size() + 2;
  std::uint64_t announced = 0;
  if (auto length = net::find_header(headers, "content-length")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), n);
    // The whole value must be digits that fit 64 bits; "12x" or an overflowing number counts as 0.
    if (ec == std::errc() && end == length->data() + length->size()) announced = n;
  }
  return line + header_bytes(headers) + announced + 2;
}

runtime::Awaitable<SendResult> AuthInjectMiddleware::handle(net::Request request, Next next) {
  // Placed ahead of AuthRetryMiddleware, the headers added here are part of its copy. Placed after
  // it, the resend arrives with Authorization already set and passes without the application
  // headers.
  if (!is_api_host_url(request.url) || has_header(request.headers, "authorization")) {
    co_return co_await next.run(std::move(request));
  }
  // Without a token, or with one that is not a valid header value, the request still goes out with
  // the application headers.
  if (auto token = tokens_->access_token()) {
    std::string value = "Bearer " + *token;
    if (net::is_valid_header_value(value)) net::set_header(request.headers, "Authorization", std::move(value));
  }
  headers_->add_app_info(request.headers);
  headers_->add_user_id(request.headers);
  headers_->add_location(request.headers);
  co_return co_await next.run(std::move(request));
}

runtime::Awaitable<SendResult> AuthRetryMiddleware::handle(net::Request request, Next next) {
  if (!is_api_host_url(request.url)) co_return co_await next.run(std::move(request));
  // Copied before the move below; a streamed body gives no copy, and its 401 is then returned
  // without a refresh.
  std::optional<net::Request> copy = copy_request(request);
  auto answer = co_await next.run(std::move(request));
  if (!answer || answer->status != 401 || !copy) co_return answer;
  // The 401 is judged by who gave it: after a redirect to a host the token
  // may not go to, a refresh could not help and is not tried.
  if (!is_api_host_url(answer->url)) co_return answer;

  // The first answer is kept across the refresh, so it can still be returned when no token comes.
  std::optional<std::string> token = co_await refresher_->refresh_access_token();
  if (!token) co_return answer;
  std::string value = "Bearer " + *token;
  if (net::is_valid_header_value(value)) net::set_header(copy->headers, "Authorization", std::move(value));
  // The first answer's body is dropped unread before the resend.
  answer = SendResult(std::unexpected(records::HttpPluginError::client_failed("")));
  // The resend goes through the later middlewares but not this one, so a second 401 is returned as
  // it is and cannot start another refresh.
  co_return co_await next.run(std::move(*copy));
}

runtime::Awaitable<SendResult> TrackNetworkIoMiddleware::handle(net::Request request, Next next) {
  // Both sizes are taken before the request is moved, so headers added further down the chain are
  // not counted, and a streamed body counts as 0.
  const std::uint64_t body = in_memory_body_bytes(request);
  const std::uint64_t sent = estimate_request_bytes(request.method, request.url, request.headers, body);
  auto answer = co_await next.run(std::move(request));
  // A failed send adds nothing, not even the bytes of its request.
  if (!answer) co_return answer;
  const std::uint64_t received = estimate_response_bytes(answer->status, answer->headers);
  accumulator_->bytes_sent.fetch_add(sent);
  accumulator_->bytes_received.fetch_add(received);
  co_return answer;
}

}  // namespace tolvex::backend
