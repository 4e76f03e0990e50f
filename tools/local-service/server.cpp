/*
 * Serves HTTP/1.1 on a TLS port and a plain port of the loopback address, with one coroutine per
 * connection. accept_loop spawns serve_tls or serve_plain, which run the shared serve loop: it
 * reads a request head, then picks a streaming sink, a WebSocket upgrade or the ordinary handler,
 * and sends the reply through write_reply_on. That function can also act out broken answers, such
 * as wrong lengths, cut bodies or silence. Its After result travels back up and decides whether
 * the connection is reused, closed in order or dropped. Handlers are stored in Impl and should be
 * set before listen().
 */
#include "server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include "base/text.h"

namespace tolvex::local_service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Failures arrive as an error code in the result tuple, so a lost peer does not unwind the
// coroutine.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Uploads of whole recordings arrive in one request body.
constexpr std::uint64_t kMaxBodyBytes = 1024ULL * 1024 * 1024;

template <class Fields>
Request to_request_head(const http::request_header<Fields>& raw, Listener listener) {
  // Splits the target at the first question mark: "/a?b=1" gives path "/a" and query "b=1".
  // Without one, the path is the whole target and the query stays empty. Repeated header fields
  // are kept in order.
  Request r;
  r.listener = listener;
  r.method = std::string(raw.method_string());
  r.target = std::string(raw.target());
  const std::size_t q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (const auto& field : raw) {
    r.headers.push_back({std::string(field.name_string()), std::string(field.value())});
  }
  return r;
}

Request to_request(const RawRequest& raw, Listener listener) {
  Request r = to_request_head(raw.base(), listener);
  r.body = raw.body();
  return r;
}

// Bytes of a streamed body handed to its sink at a time.
constexpr std::size_t kStreamChunkBytes = 256 * 1024;

// Chunk sizes are written in hexadecimal, so 255 becomes "ff".
std::string hex(std::size_t n) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%zx", n);
  return buffer;
}

template <class Stream>
asio::awaitable<bool> write_all(Stream& stream, std::string_view bytes) {
  auto [ec, n] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kTuple);
  (void)n;
  co_return !ec;
}

template <class Stream>
asio::awaitable<void> pause(Stream& stream, std::chrono::milliseconds duration) {
  // Returns without a timer for zero or less, so an unset delay costs no turn of the event loop.
  if (duration.count() <= 0) co_return;
  asio::steady_timer timer(stream.get_executor());
  timer.expires_after(duration);
  co_await timer.async_wait(kTuple);
}

// Holds the connection open without answering until the peer goes away.
template <class Stream>
asio::awaitable<void> wait_for_peer_close(Stream& stream) {
  // Reading is how the close is noticed. Bytes that still arrive are thrown away.
  char sink[512];
  for (;;) {
    auto [ec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
    (void)n;
    if (ec) co_return;
  }
}

// What happens to the connection after an answer: kept for the next request,
// closed in order (TLS close_notify first), or dropped as a broken connection.
enum class After { keep_alive, close, drop };

template <class Stream>
asio::awaitable<After> write_reply_on(Stream& stream, const Request& request, const Reply& reply) {
  // The delay comes before all other cases, so it also holds back a scripted drop.
  co_await pause(stream, reply.delay);
  if (reply.no_answer) {
    co_await wait_for_peer_close(stream);
    co_return After::drop;
  }
  if (reply.close_before_answer) co_return After::drop;

  const bool head = request.method == "HEAD";
  // HEAD has no body to put into chunks, so it gets a Content-Length instead.
  const bool chunked = reply.chunk_size_bytes > 0 && !head;
  // The connection is reused only when the body goes out whole under a length computed here.
  // Chunked replies, omitted or declared lengths and a cut body all end with a close, as does a
  // client asking for one.
  const bool exact_length = !chunked && !reply.omit_length && !reply.declared_length;
  const auto connection = request.header("Connection");
  bool keep_alive = !(connection && ascii_iequals(*connection, "close")) && exact_length &&
                    !reply.close_after_body_bytes;

  std::string head_text = "HTTP/1.1 " + std::to_string(reply.status) + " " +
                          std::string(http::obsolete_reason(http::int_to_status(reply.status))) +
                          "\r\n";
  for (const auto& h : reply.headers) head_text.append(h.name).append(": ").append(h.value).append("\r\n");
  if (chunked) {
    // Framing headers are added only where the reply has none of its own, which lets a script set
    // them without producing duplicates.
    if (!net::find_header(reply.headers, "Transfer-Encoding")) head_text.append("Transfer-Encoding: chunked\r\n");
  } else if (!reply.omit_length && !net::find_header(reply.headers, "Content-Length")) {
    // A declared length replaces the real one: with 100 declared for a body of 10 bytes, the
    // client waits for 90 more until the connection closes.
    const std::uint64_t length = reply.declared_length.value_or(reply.body.size());
    head_text.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
  }
  if (!keep_alive) head_text.append("Connection: close\r\n");
  head_text.append("\r\n");
  const After done = keep_alive ? After::keep_alive : After::close;
  if (!co_await write_all(stream, head_text)) co_return After::drop;
  // For HEAD the length above describes the body that is not sent.
  if (head) co_return done;

  // A cut at 4 of 10 bytes gives a limit of 4; a cut beyond the end gives the full size, so the
  // body counts as complete.
  const std::size_t limit = std::min(reply.body.size(), reply.close_after_body_bytes.value_or(reply.body.size()));
  std::string_view body(reply.body.data(), limit);
  if (!chunked) {
    if (!co_await write_all(stream, body)) co_return After::drop;
    co_return limit < reply.body.size() ? After::drop : done;
  }
  std::size_t offset = 0;
  while (offset < body.size()) {
    if (offset > 0) co_await pause(stream, reply.chunk_pause);
    // The announced size n comes from the full body, while allowed stops at the cut. With 10
    // bytes, chunks of 4 and a cut at 6, the second frame announces 4, carries 2 and omits its
    // line end, so the peer sees a chunk broken off in the middle.
    const std::size_t n = std::min(reply.chunk_size_bytes, reply.body.size() - offset);
    const std::size_t allowed = std::min(n, body.size() - offset);
    std::string frame = hex(n) + "\r\n";
    frame.append(body.substr(offset, allowed));
    if (allowed == n) frame.append("\r\n");
    if (!co_await write_all(stream, frame)) co_return After::drop;
    offset += allowed;
    if (allowed < n) co_return After::drop;
  }
  // Reached when the cut falls between chunks, for example at 8 in the same case. Leaving out the
  // final empty chunk is what shows the peer that the body is incomplete.
  if (limit < reply.body.size()) co_return After::drop;
  if (!co_await write_all(stream, std::string_view("0\r\n\r\n"))) co_return After::drop;
  co_return done;
}

}  // namespace

// True means that the connection can take another request; an orderly close and a drop both give
// false.
asio::awaitable<bool> write_reply(TlsStream& stream, const Request& request, const Reply& reply) {
  const After after = co_await write_reply_on(stream, request, reply);
  co_return after == After::keep_alive;
}

struct Server::Impl {
  asio::io_context& io;
  Options options;
  asio::ssl::context tls{asio::ssl::context::tls_server};
  tcp::acceptor https_acceptor{io};
  tcp::acceptor http_acceptor{io};
  Handler handler;
  StreamHandler stream_handler;
  std::function<bool(const Request&)> wants_upgrade;
  UpgradeHandler upgrade;

  Impl(asio::io_context& context, Options opts) : io(context), options(std::move(opts)) {}

  // A standard exception from the handler becomes a 500 answer and a line on stderr, so one
  // failing request does not end its connection without a reply.
  Reply dispatch(const Request& request) {
    try {
      if (handler) return handler(request);
      return Reply::text(503, "no handler");
    } catch (const std::exception& e) {
      std::fprintf(stderr, "tolvex-local-service: handler failed: %s\n", e.what());
      return Reply::text(500, "internal error");
    }
  }

  // Reads requests and answers them until either side closes.
  // Returns how the connection should end.
  template <class Stream>
  asio::awaitable<After> serve(Stream& stream, Listener listener, beast::flat_buffer& buffer) {
    // The buffer outlives each round because a read may already have taken in bytes of the next
    // request.
    for (;;) {
      http::request_parser<http::empty_body> head_parser;
      // Parsing the head would otherwise apply the default body limit to its Content-Length and
      // refuse large uploads before a handler is chosen.
      head_parser.body_limit(boost::none);
      // Also lifts the handshake deadline set by serve_tls, so a kept connection may stay idle
      // between requests.
      beast::get_lowest_layer(stream).expires_never();
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, head_parser, kTuple);
      (void)hn;
      // A client that closes between requests ends up here too, so this is treated as an orderly
      // end.
      if (hec) co_return After::close;
      const Request head = to_request_head(head_parser.get().base(), listener);
      // A client that waits for the go-ahead before sending a large body gets it.
      if (const auto expect = head.header("Expect"); expect && ascii_iequals(*expect, "100-continue")) {
        if (!co_await write_all(stream, std::string_view("HTTP/1.1 100 Continue\r\n\r\n"))) co_return After::drop;
      }
      // A null sink means that the request is not streamed and takes the ordinary path below.
      if (auto sink = stream_handler ? stream_handler(head) : nullptr) {
        // Takes over the parsed head and continues with the body; head_parser must not be used
        // after the move.
        http::request_parser<http::buffer_body> body_parser(std::move(head_parser));
        body_parser.body_limit(boost::none);
        std::string chunk(kStreamChunkBytes, '\0');
        // The read size follows the buffer's free room (512 bytes for a fresh
        // buffer): room for full reads keeps a fast sender from costing one
        // reactor turn per half kilobyte.
        buffer.reserve(kStreamChunkBytes);
        while (!body_parser.is_done()) {
          // Set again in each round, because the parser moves the pointer and lowers the size as
          // it fills the chunk.
          body_parser.get().body().data = chunk.data();
          body_parser.get().body().size = chunk.size();
          auto [bec, bn] = co_await http::async_read(stream, buffer, body_parser, kTuple);
          (void)bn;
          // This code only says that the chunk is full, so it does not count as a failure.
          if (bec == http::error::need_buffer) bec = {};
          // An upload that breaks off never reaches finish(), so the sink is destroyed without
          // being told that the body is complete.
          if (bec) co_return After::close;
          // After the read, size is the room left over: with 262000 of 262144 bytes free, 144 were
          // received.
          sink->write(std::string_view(chunk.data(), chunk.size() - body_parser.get().body().size));
        }
        Reply reply = sink->finish();
        const After after = co_await write_reply_on(stream, head, reply);
        if (after != After::keep_alive) co_return after;
        continue;
      }
      // The limit of bodies read whole (the head was read without one).
      if (const auto length = head_parser.content_length(); length && *length > kMaxBodyBytes) {
        (void)co_await write_reply_on(stream, head, Reply::text(413, "request body too large"));
        // The body was not read, so its bytes would be taken for the next request if the
        // connection were kept.
        co_return After::close;
      }
      http::request_parser<http::string_body> parser(std::move(head_parser));
      // Covers bodies without a Content-Length, which pass the check above; exceeding the limit
      // fails the read and closes the connection without an answer.
      parser.body_limit(kMaxBodyBytes);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      (void)n;
      if (ec) co_return After::close;
      RawRequest raw = parser.release();
      Request request = to_request(raw, listener);
      // Upgrade handlers take a TlsStream, so the branch is compiled only for TLS. On the plain
      // port an upgrade request is dispatched like any other.
      if constexpr (std::is_same_v<Stream, TlsStream>) {
        if (beast::websocket::is_upgrade(raw) && wants_upgrade && upgrade && wants_upgrade(request)) {
          co_await upgrade(stream, request, std::move(raw), buffer);
          // The stream no longer carries HTTP once the handler returns, so it cannot go back into
          // the loop.
          co_return After::drop;
        }
      }
      Reply reply = dispatch(request);
      const After after = co_await write_reply_on(stream, request, reply);
      if (after != After::keep_alive) co_return after;
    }
  }

  asio::awaitable<void> serve_plain(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    beast::flat_buffer buffer;
    const After after = co_await serve(stream, Listener::http, buffer);
    beast::error_code ignored;
    // A reset instead of an orderly end marks a scripted drop.
    if (after == After::drop) {
      // Lingering for zero seconds makes the close below send a reset and discard unsent data.
      stream.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    stream.socket().close(ignored);
  }

  asio::awaitable<void> serve_tls(tcp::socket socket) {
    TlsStream stream(beast::tcp_stream(std::move(socket)), tls);
    // Limits the handshake, so a client that connects and stays silent does not hold the
    // connection forever.
    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(10));
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (ec) co_return;
    beast::flat_buffer buffer;
    const After after = co_await serve(stream, Listener::https, buffer);
    // A scripted drop skips the TLS close_notify on purpose: the peer then
    // sees a truncated stream, as with a broken connection. An orderly close
    // sends it, so that a body delimited by the close ends cleanly.
    if (after == After::close) {
      // The shutdown also waits for the peer's close_notify, which may never come, so it gets a
      // short deadline.
      beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(2));
      auto [sec] = co_await stream.async_shutdown(kTuple);
      (void)sec;
    }
    beast::error_code ignored;
    beast::get_lowest_layer(stream).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(stream).socket().close(ignored);
  }

  asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, Listener listener) {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(kTuple);
      if (ec) {
        // stop() closes the acceptor, and that ends the loop. Other errors concern a single
        // connection, so accepting goes on.
        if (!acceptor.is_open()) co_return;
        continue;
      }
      // Sends small writes at once, so that paused chunks reach the client separately. A failure
      // here is ignored.
      socket.set_option(tcp::no_delay(true), ec);
      if (listener == Listener::https) {
        // Connections run detached and use this Impl, so the server must outlive the run of the
        // io_context.
        asio::co_spawn(io, serve_tls(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io, serve_plain(std::move(socket)), asio::detached);
      }
    }
  }

  // Each step runs only if the one before succeeded, so ec still holds the first failure for the
  // message. Address reuse has to be set before the bind; it allows a quick restart on the same
  // port.
  Result<void> bind(tcp::acceptor& acceptor, std::uint16_t port, const char* what) {
    beast::error_code ec;
    const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return fail(std::string("cannot listen for ") + what + " on 127.0.0.1:" + std::to_string(port) +
                  ": " + ec.message());
    }
    return {};
  }
};

Server::Server(asio::io_context& io, Options options) : impl_(std::make_unique<Impl>(io, std::move(options))) {}

Server::~Server() = default;

void Server::set_handler(Handler handler) { impl_->handler = std::move(handler); }

void Server::set_stream_handler(StreamHandler handler) { impl_->stream_handler = std::move(handler); }

// Both functions are needed: serve treats an upgrade as an ordinary request when either is empty
// or when wants returns false.
void Server::set_upgrade_handler(std::function<bool(const Request&)> wants, UpgradeHandler handler) {
  impl_->wants_upgrade = std::move(wants);
  impl_->upgrade = std::move(handler);
}

Result<void> Server::listen() {
  beast::error_code ec;
  impl_->tls.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                         asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                         asio::ssl::context::no_tlsv1_1);
  // The certificate and key are loaded before a port is opened, so bad files fail without a client
  // being able to connect.
  impl_->tls.use_certificate_chain_file(impl_->options.tls.cert_file.string(), ec);
  if (ec) return fail("cannot load " + impl_->options.tls.cert_file.string() + ": " + ec.message());
  impl_->tls.use_private_key_file(impl_->options.tls.key_file.string(), asio::ssl::context::pem, ec);
  if (ec) return fail("cannot load " + impl_->options.tls.key_file.string() + ": " + ec.message());
  if (auto r = impl_->bind(impl_->https_acceptor, impl_->options.https_port, "HTTPS"); !r) return r;
  if (auto r = impl_->bind(impl_->http_acceptor, impl_->options.http_port, "HTTP"); !r) return r;
  // The accept loops start only after both ports are bound, so a failed listen() leaves neither of
  // them running.
  asio::co_spawn(impl_->io, impl_->accept_loop(impl_->https_acceptor, Listener::https), asio::detached);
  asio::co_spawn(impl_->io, impl_->accept_loop(impl_->http_acceptor, Listener::http), asio::detached);
  return {};
}

// Closing cancels the pending accepts and ends both loops. Connections already open are not
// touched.
void Server::stop() {
  beast::error_code ignored;
  impl_->https_acceptor.close(ignored);
  impl_->http_acceptor.close(ignored);
}

// Asks the socket rather than the options, so a requested port 0 yields the number the system
// picked. The result is 0 before listen() and after stop().
std::uint16_t Server::https_port() const noexcept {
  beast::error_code ec;
  const auto endpoint = impl_->https_acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

std::uint16_t Server::http_port() const noexcept {
  beast::error_code ec;
  const auto endpoint = impl_->http_acceptor.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

}  // namespace tolvex::local_service
