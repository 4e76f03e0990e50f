#include "audio/live_stream_connection.h"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <chrono>
#include <exception>
#include <utility>

#include "net/tls_openssl.h"
#include "net/trust.h"
#include "runtime/timers.h"

namespace tolvex::audio {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using WsStream = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;
using namespace std::chrono_literals;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kConnectLimit = 30s;
constexpr runtime::Duration kClosingHandshakeLimit = 2s;
// What the kernel holds after a write completed is what a lost connection
// loses, and a large buffer would also hide a stalled reader from the
// 200-packet queue: keep it to about a second of audio.
constexpr int kSendBufferBytes = 16 * 1024;

}  // namespace

class LiveStreamTls {
 public:
  asio::ssl::context context{asio::ssl::context::tls_client};
};

Result<std::shared_ptr<LiveStreamTls>> make_live_stream_tls() {
  auto tls = std::make_shared<LiveStreamTls>();
  if (auto trusted = net::apply_trust(tls->context.native_handle(), *net::trust_set()); !trusted) {
    return fail(trusted.error().with_context("failed to set up the live-transcription TLS context"));
  }
  return tls;
}

struct LiveStreamConnection::Impl {
  std::shared_ptr<WsStream> ws;
  beast::flat_buffer buffer;  // of the one reader
};

LiveStreamConnection::~LiveStreamConnection() = default;

runtime::Awaitable<LiveStreamConnection::Attempt> LiveStreamConnection::open(LiveStreamTls& tls,
                                                                            const LiveEndpoint& endpoint,
                                                                            std::string target,
                                                                            net::Headers headers) {
  auto executor = co_await asio::this_coro::executor;
  // The stream keeps a reference to the context, which the sink holds for
  // all its connections.
  auto ws = std::make_shared<WsStream>(executor, tls.context);
  tcp::resolver resolver(executor);
  auto [rec, results] = co_await resolver.async_resolve(endpoint.host, endpoint.port, kTuple);
  if (rec) co_return Failed{"cannot resolve " + endpoint.host + ": " + rec.message()};
  auto& tcp_stream = beast::get_lowest_layer(*ws);
  tcp_stream.expires_after(kConnectLimit);
  auto [cec, peer] = co_await tcp_stream.async_connect(results, kTuple);
  (void)peer;
  if (cec) co_return Failed{"cannot connect: " + cec.message()};
  boost::system::error_code ignored;
  tcp_stream.socket().set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
  tcp_stream.socket().set_option(tcp::no_delay(true), ignored);
  if (endpoint.host_is_name) {
    // SSL_set_tlsext_host_name, without the macro's C cast.
    SSL_ctrl(ws->next_layer().native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
             const_cast<char*>(endpoint.host.c_str()));
  }
  ws->next_layer().set_verify_mode(asio::ssl::verify_peer);
  ws->next_layer().set_verify_callback(asio::ssl::host_name_verification(endpoint.host));
  auto [tec] = co_await ws->next_layer().async_handshake(asio::ssl::stream_base::client, kTuple);
  if (tec) co_return Failed{"TLS handshake failed: " + tec.message()};
  tcp_stream.expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws->set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& request) {
    for (const auto& h : headers) request.insert(h.name, h.value);
  }));
  websocket::response_type response;
  auto [hec] = co_await ws->async_handshake(response, endpoint.host_header, target, kTuple);
  if (hec == websocket::error::upgrade_declined) {
    co_return Refused{static_cast<unsigned>(response.result_int()), response.body()};
  }
  if (hec) co_return Failed{"WebSocket handshake failed: " + hec.message()};
  ws->binary(true);
  auto impl = std::make_shared<Impl>();
  impl->ws = std::move(ws);
  co_return Connected{std::shared_ptr<LiveStreamConnection>(new LiveStreamConnection(std::move(impl)))};
}

runtime::Awaitable<Result<void>> LiveStreamConnection::write(const std::string& message) {
  auto [ec, n] = co_await impl_->ws->async_write(asio::buffer(message), kTuple);
  (void)n;
  if (ec) co_return fail(ec.message());
  co_return Result<void>{};
}

runtime::Awaitable<std::optional<LiveStreamConnection::Message>> LiveStreamConnection::read() {
  auto& buffer = impl_->buffer;
  auto [ec, n] = co_await impl_->ws->async_read(buffer, kTuple);
  (void)n;
  if (ec) co_return std::nullopt;
  Message message{.data = beast::buffers_to_string(buffer.data()), .text = impl_->ws->got_text()};
  buffer.consume(buffer.size());
  co_return message;
}

runtime::Awaitable<void> LiveStreamConnection::close(std::uint16_t code) {
  auto closing = [ws = impl_->ws, code]() -> runtime::Awaitable<void> {
    auto [ec] = co_await ws->async_close(websocket::close_reason(code), kTuple);
    (void)ec;
  };
  (void)co_await runtime::timeout(kClosingHandshakeLimit, closing());
}

void LiveStreamConnection::close_socket() {
  boost::system::error_code ignored;
  beast::get_lowest_layer(*impl_->ws).socket().close(ignored);
}

std::function<void()> LiveStreamConnection::closer() const {
  auto ws = impl_->ws;
  auto executor = ws->get_executor();
  return [ws, executor] {
    asio::post(executor, [ws] {
      boost::system::error_code ignored;
      beast::get_lowest_layer(*ws).socket().close(ignored);
    });
  };
}

void LiveStreamConnection::spawn(runtime::Awaitable<void> work, std::shared_ptr<const void> keep_alive) {
  asio::co_spawn(impl_->ws->get_executor(), std::move(work),
                 [keep_alive = std::move(keep_alive)](const std::exception_ptr&) {});
}

}  // namespace tolvex::audio
