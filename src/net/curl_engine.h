// net/curl_engine (internal to the module): the transport under HttpClient.
// One curl multi handle on one worker thread runs every transfer; a client's
// configuration holds its options, its checked proxy URLs, the trust set it
// was built with and its connection pool. curl's types stay in the engine's
// source file.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "net/http_client.h"
#include "net/request.h"
#include "net/response.h"
#include "runtime/executor.h"

namespace tolvex::net::detail {

struct ClientConfig;

// Checks the proxy URLs of `options` (the first refused one is kept as the
// client's error), takes the trust set installed now and opens the pool.
[[nodiscard]] std::shared_ptr<const ClientConfig> make_client_config(HttpClient::Options options);
[[nodiscard]] const HttpClient::Options& client_options(const ClientConfig& config);
// Why a proxy URL of the options was refused; every send fails with it.
[[nodiscard]] const std::optional<Error>& client_error(const ClientConfig& config);

// Hands `request` to the worker and completes once the head is in (see
// HttpClient::send). Takes the configuration by value: the coroutine may
// start after the client is gone.
[[nodiscard]] runtime::Awaitable<Result<Response>> send(std::shared_ptr<const ClientConfig> config, Request request);

// What the worker thread waits on now, for tests of its idle: the time-out of
// its current wait (curl's next timer while a transfer runs, none while
// nothing is transferred: it waits for a wake-up only), and how many
// certificate stores it has built (one per trust set its TLS connections use
// in turn, not one per connection).
struct EngineWait {
  std::optional<std::chrono::milliseconds> timeout;
  std::uint64_t store_builds = 0;
};
[[nodiscard]] EngineWait engine_wait();

}  // namespace tolvex::net::detail
