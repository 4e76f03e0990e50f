/*
 * Keeps a client as one shared pointer to its configuration and passes each call through it to the
 * engine.
 */
#include "net/http_client.h"

#include <utility>

#include "net/curl_engine.h"

namespace tolvex::net {

HttpClient::HttpClient() : HttpClient(Options{}) {}

HttpClient::HttpClient(Options options) : config_(detail::make_client_config(std::move(options))) {}

Result<HttpClient> HttpClient::create(Options options) {
  HttpClient client(std::move(options));
  // Construction itself does not report a refused proxy URL, so the stored error is checked here.
  if (const auto& refused = detail::client_error(*client.config_)) return fail(*refused);
  return client;
}

const HttpClient::Options& HttpClient::options() const { return detail::client_options(*config_); }

runtime::Awaitable<Result<Response>> HttpClient::send(Request request) const {
  return detail::send(config_, std::move(request));
}

}  // namespace tolvex::net
