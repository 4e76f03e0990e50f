/*
 * Runs one WebSocket session per accepted upgrade as a single coroutine. install_live_audio
 * registers a path test and a handler; serve_live then asks the service whether to accept, opens
 * the session and loops: wait out a pause, read a message, turn a binary one into a LiveMessage
 * with read_message, hand it to the service, send what the service has queued. One Opus decoder
 * lives as long as the connection and gets its packets in arrival order. The service holds the
 * session state by session id; live_opened comes before the first flush, and live_closed comes
 * last.
 */
#include "live_audio.h"

#include <opus/opus.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <charconv>
#include <memory>
#include <vector>

#include "base/text.h"
#include "json/writer.h"
#include "msgpack/msgpack.h"

namespace tolvex::local_service {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Makes an awaited call return its error code as the first tuple element instead of throwing, so
// each caller has to look at it.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kPrefix = "/broadcast/app-audio-transcript/";

struct OpusDecoderFree {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// JSON form of a decoded message for the request log: bin becomes
// {"bin_bytes": N}, map keys that are not strings are written as their JSON text.
json::Value to_json(const msgpack::Value& value) {
  // One overload per alternative of the variant; arrays and maps call to_json again for their
  // elements, so the recursion is as deep as the message is nested.
  struct Visitor {
    json::Value operator()(std::nullptr_t) const { return nullptr; }
    json::Value operator()(bool b) const { return b; }
    json::Value operator()(std::int64_t i) const { return i; }
    json::Value operator()(std::uint64_t u) const { return u; }
    json::Value operator()(double d) const { return d; }
    json::Value operator()(const std::string& s) const { return s; }
    json::Value operator()(const msgpack::Value::Bin& b) const { return json::Object{{"bin_bytes", b.bytes.size()}}; }
    json::Value operator()(const msgpack::Value::Array& a) const {
      json::Array out;
      for (const auto& item : a) out.push_back(to_json(item));
      return out;
    }
    json::Value operator()(const msgpack::Value::Map& m) const {
      json::Object out;
      // A string key is used as it is. The integer key 7 becomes "7", so it shares a member name
      // with the string key "7".
      for (const auto& [k, v] : m) out.set(k.str() != nullptr ? *k.str() : json::to_string(to_json(k)), to_json(v));
      return out;
    }
  };
  return std::visit(Visitor{}, value.data);
}

// Falls back unless the whole text is a number that fits an int: "16000" gives 16000, while "16k"
// stops at the k and gives the fallback, as does an empty value. Negative numbers pass, so callers
// must cope with them.
int query_int(const Request& request, std::string_view key, int fallback) {
  const auto text = request.query_param(key);
  if (!text) return fallback;
  int value = fallback;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  return ec == std::errc() && end == text->data() + text->size() ? value : fallback;
}

// Decodes one audio message into what the service records.
LiveMessage read_message(std::string_view bytes, OpusDecoder* decoder, int channels) {
  LiveMessage out;
  auto decoded = msgpack::decode(bytes);
  if (!decoded) {
    out.error = decoded.error().message();
    return out;
  }
  out.decoded = to_json(*decoded);
  // Only the boolean true marks an end message; {"end": false} or {"end": 1} goes on as an audio
  // message. An end message returns early because it carries no packet: {"end": true, "seq": 12}
  // sets end_seq to 12.
  if (const msgpack::Value* end = decoded->find("end");
      end != nullptr && std::holds_alternative<bool>(end->data) && std::get<bool>(end->data)) {
    const msgpack::Value* seq = decoded->find("seq");
    const auto n = seq != nullptr ? seq->integer() : std::nullopt;
    if (!n || *n < 0) {
      out.error = "an end map needs an unsigned \"seq\"";
    } else {
      out.end_seq = static_cast<std::uint64_t>(*n);
    }
    return out;
  }
  if (const msgpack::Value* speakers = decoded->find("speakers"); speakers != nullptr && speakers->array() != nullptr) {
    for (const msgpack::Value& s : *speakers->array()) {
      // Entries without a string name are skipped without an error, so the list can be shorter
      // than the array that was sent.
      if (const msgpack::Value* name = s.find("name"); name != nullptr && name->str() != nullptr) {
        out.speakers.push_back(*name->str());
      }
    }
  }
  const msgpack::Value* audio = decoded->find("audio");
  if (audio == nullptr || audio->bin() == nullptr) {
    out.error = "no Opus packet under \"audio\"";
    return out;
  }
  // Checked before the buffer below is sized: the channel count comes from the query, and only a
  // decoder that was created proves it is 1 or 2.
  if (decoder == nullptr) {
    out.error = "no Opus decoder for this sample rate and channel count";
    return out;
  }
  const auto& packet = audio->bin()->bytes;
  // 5760 samples per channel is the longest Opus packet, 120 ms, at 48 kHz; lower rates need less.
  // Output is interleaved, hence the factor for channels.
  std::vector<opus_int16> pcm(static_cast<std::size_t>(5760 * channels));
  const int samples = opus_decode(decoder, reinterpret_cast<const unsigned char*>(packet.data()),
                                  static_cast<opus_int32>(packet.size()), pcm.data(), 5760, 0);
  if (samples < 0) {
    out.error = std::string("Opus packet does not decode: ") + opus_strerror(samples);
    return out;
  }
  // Counted per channel: 20 ms at 16000 Hz is 320 samples for mono and stereo alike.
  out.samples = samples;
  return out;
}

// A live socket's receive buffer: small, so that a paused reader stalls the
// client within a few dozen packets instead of megabytes.
constexpr int kLiveReceiveBufferBytes = 16 * 1024;
// Nothing wakes the reader when a pause ends, so it looks again at this interval.
constexpr auto kPausePoll = std::chrono::milliseconds(5);

asio::awaitable<void> serve_live(Service& service, TlsStream& stream, const Request& request, RawRequest raw) {
  // A refusal is still an ordinary HTTP answer, so it has to be written before the WebSocket
  // accept below.
  if (auto refusal = service.live_handshake(request)) {
    (void)co_await write_reply(stream, request, *refusal);
    co_return;
  }
  // The path test in install_live_audio guarantees the prefix and at least one character after it,
  // so "/broadcast/app-audio-transcript/s1" gives "s1".
  const std::string session_id = percent_decode(request.path.substr(kPrefix.size()), false);
  const int sample_rate = query_int(request, "sample_rate", 16000);
  const int channels = query_int(request, "channels", 1);
  int opus_error = 0;
  std::unique_ptr<OpusDecoder, OpusDecoderFree> decoder(opus_decoder_create(sample_rate, channels, &opus_error));
  // The session goes on without a decoder. Each audio message that gets as far as decoding is then
  // recorded with an error, and end messages still work.
  if (opus_error != OPUS_OK) decoder.reset();

  auto& socket = beast::get_lowest_layer(stream).socket();
  boost::system::error_code ignored;
  socket.set_option(asio::socket_base::receive_buffer_size(kLiveReceiveBufferBytes), ignored);
  websocket::stream<TlsStream&> ws(stream);
  // The WebSocket stream keeps its own timeouts, set on the next line; a deadline left on the TCP
  // layer would interfere with them.
  beast::get_lowest_layer(stream).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
  // The server has already read the upgrade request from the stream, so it is passed in rather
  // than read again.
  auto [aec] = co_await ws.async_accept(raw, kTuple);
  if (aec) co_return;
  // An abrupt end: the socket goes away without a TLS close_notify or a
  // close frame.
  service.live_opened(session_id, request, sample_rate, [&socket] {
    // Closing the socket makes a pending read or write fail, which ends the session loop. The
    // socket is captured by reference and belongs to the caller's stream, so this callback must
    // not run after the stream is gone.
    boost::system::error_code ec;
    socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    socket.close(ec);
  });
  std::optional<std::uint16_t> close_code;

  // Queued messages go out after the handshake and after every message that
  // arrives.
  auto flush = [&]() -> asio::awaitable<bool> {
    for (LiveOutgoing& out : service.take_live_outbox(session_id)) {
      // The text or binary mode applies to the next write, so it is set anew for each message.
      // Writes never overlap because this coroutine awaits each one.
      ws.binary(out.binary);
      auto [wec, n] = co_await ws.async_write(asio::buffer(out.bytes), kTuple);
      (void)n;
      if (wec) co_return false;
    }
    co_return true;
  };
  if (co_await flush()) {
    asio::steady_timer pause(ws.get_executor());
    beast::flat_buffer buffer;
    // A message whose read was already under way when the pause came is
    // held back until the pause ends.
    auto wait_while_paused = [&]() -> asio::awaitable<void> {
      // The is_open check lets an abrupt end break a pause; otherwise the loop would wait on a
      // dead connection for as long as the pause lasts.
      while (service.live_paused(session_id) && socket.is_open()) {
        pause.expires_after(kPausePoll);
        (void)co_await pause.async_wait(kTuple);
      }
    };
    for (;;) {
      co_await wait_while_paused();
      auto [rec, n] = co_await ws.async_read(buffer, kTuple);
      (void)n;
      if (rec) {
        // Set only when the peer sent a close frame; after other read errors the code stays empty,
        // which tells the service that the connection broke.
        if (rec == websocket::error::closed) close_code = static_cast<std::uint16_t>(ws.reason().code);
        break;
      }
      co_await wait_while_paused();
      const std::string bytes = beast::buffers_to_string(buffer.data());
      // async_read appends to the buffer, so without this the next message would start with the
      // bytes of this one.
      buffer.consume(buffer.size());
      if (ws.got_binary()) {
        service.live_message(session_id, read_message(bytes, decoder.get(), channels));
      } else {
        LiveMessage text;
        // Text messages are recorded as received, without parsing.
        text.decoded = json::Object{{"text", bytes}};
        service.live_message(session_id, std::move(text));
      }
      if (!co_await flush()) break;
    }
  }
  // Failed flushes and failed reads also end up here, so a session that was opened gets closed in
  // the service too.
  service.live_closed(session_id, close_code);
}

}  // namespace

void install_live_audio(Server& server, Service& service) {
  // The path test requires a nonempty session id after the prefix. The handler keeps a reference
  // to the service for as long as the server can call it.
  server.set_upgrade_handler(
      [](const Request& request) { return request.path.starts_with(kPrefix) && request.path.size() > kPrefix.size(); },
      [&service](TlsStream& stream, const Request& request, RawRequest raw,
                 beast::flat_buffer&) -> asio::awaitable<void> {
        return serve_live(service, stream, request, std::move(raw));
      });
}

}  // namespace tolvex::local_service
