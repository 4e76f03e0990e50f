// local-service/server: the two loopback listeners (HTTPS and plain HTTP) on
// Boost.Beast, turning each request into a `Request`, handing it to a handler
// and writing the `Reply` back, misbehaviour included.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "http_message.h"
#include "tls_material.h"

namespace tolvex::local_service {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;
using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

// Writes `reply` for `request` on a TLS stream; false when the connection must
// close afterwards. Exposed so that an upgrade hook can refuse a handshake.
[[nodiscard]] boost::asio::awaitable<bool> write_reply(TlsStream& stream, const Request& request,
                                                       const Reply& reply);

// Owns both listeners and every connection. All handlers run on the one thread
// that runs the io_context, so the state behind them needs no lock.
//
//   Server server(io, {.https_port = 0, .http_port = 0, .tls = files});
//   server.set_handler([&](const Request& r) { return service.handle(r); });
//   if (auto ok = server.listen(); ok) io.run();
class Server {
 public:
  using Handler = std::function<Reply(const Request&)>;
  // Takes over a WebSocket upgrade request on the HTTPS listener; the
  // connection ends when the returned awaitable completes. `buffer` holds any
  // bytes already read past the request.
  using UpgradeHandler = std::function<boost::asio::awaitable<void>(
      TlsStream& stream, const Request& request, RawRequest raw, boost::beast::flat_buffer& buffer)>;

  struct Options {
    std::uint16_t https_port = 0;  // 0 picks a free port
    std::uint16_t http_port = 0;
    TlsFiles tls;
  };

  Server(boost::asio::io_context& io, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Decides, from a request's head (its body still empty), whether the body
  // is streamed to a sink instead of read whole (null: read whole, at most
  // 1 GiB). A streamed body has no size limit.
  using StreamHandler = std::function<std::unique_ptr<BodySink>(const Request& head)>;

  void set_handler(Handler handler);
  void set_stream_handler(StreamHandler handler);
  // Called for upgrade requests whose handler decides (returns true).
  void set_upgrade_handler(std::function<bool(const Request&)> wants, UpgradeHandler handler);

  // Binds both listeners on 127.0.0.1 and starts accepting.
  [[nodiscard]] Result<void> listen();
  // Stops accepting; open connections end with the io_context.
  void stop();

  [[nodiscard]] std::uint16_t https_port() const noexcept;
  [[nodiscard]] std::uint16_t http_port() const noexcept;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::local_service
