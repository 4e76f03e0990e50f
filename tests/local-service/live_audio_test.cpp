// The live-audio WebSocket of the local service, driven by a wss client that
// trusts the test CA and sends MessagePack messages with real Opus packets.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"
#include "msgpack/msgpack.h"
#include "support/eventually.h"
#include "support/local_service_suite.h"

namespace tolvex::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ::testing::ElementsAre;

// One 40 ms message: the Opus packet, its sequence number, its start time and the speakers.
std::string audio_message(const std::string& packet, std::uint64_t seq, const char* speaker) {
  msgpack::Writer w;
  // MessagePack writes the number of entries ahead of them, so a new field here needs a higher
  // count. The same holds for the array and the inner map below.
  w.map_header(4);
  w.str("audio");
  w.bin(std::string_view(packet));
  w.str("seq");
  w.uint(seq);
  w.str("start_time_ms");
  // Messages follow each other without a gap: seq 3 starts at 120 ms. The speaker entry carries
  // the same time.
  w.uint(seq * 40);
  w.str("speakers");
  w.array_header(1);
  w.map_header(2);
  w.str("name");
  w.str(speaker);
  w.str("timestamp_ms");
  w.uint(seq * 40);
  return w.take();
}

std::vector<std::string> opus_packets(int count) {
  int error = 0;
  // One encoder makes the whole run of packets, because Opus carries state from one packet to the
  // next.
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<std::string> packets;
  std::vector<opus_int16> pcm(640);  // 40 ms at 16 kHz
  for (int n = 0; n < count; ++n) {
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      // The time counts on across packets, so the 440 Hz tone has no jump at their borders: packet
      // 1 begins at 640 / 16000 = 0.04 s. The amplitude of 8000 stays well inside 16 bits.
      const double t = static_cast<double>(static_cast<std::size_t>(n) * pcm.size() + i) / 16000.0;
      pcm[i] = static_cast<opus_int16>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    unsigned char buffer[4000];
    // The third argument counts samples per channel, not bytes. 640 at 16 kHz is 40 ms, one of the
    // frame lengths that Opus accepts. A negative result is an error code.
    const opus_int32 size = opus_encode(enc, pcm.data(), 640, buffer, sizeof buffer);
    EXPECT_GT(size, 0);
    packets.emplace_back(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
  }
  opus_encoder_destroy(enc);
  return packets;
}

// Adds a seeded session and two ways to connect to its live-audio endpoint. open_socket goes
// through TCP, TLS and WebSocket for tests that exchange messages, while raw_handshake sends the
// upgrade as an ordinary request for tests of refusals. What the service received is then read
// from its live record, usually through live_when.
class LiveAudioTest : public LocalServiceSuite {
 protected:
  void SetUp() override {
    LocalServiceSuite::SetUp();
    // A failed ASSERT in the base SetUp returns from that function alone, so this one must stop by
    // itself before it uses the service.
    if (HasFatalFailure()) return;
    ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s-live"}}));
  }

  std::string target(std::string_view session) const {
    // The part after the question mark is compared word for word with the recorded query in a test
    // below, so the two must change together.
    return "/broadcast/app-audio-transcript/" + std::string(session) +
           "?sample_rate=16000&encoding=opus&audio_start_time_ms=0&duration_ms=40&channels=1";
  }

  using Socket = websocket::stream<beast::ssl_stream<tcp::socket>>;

  // A socket to the session, trusting the test CA, after the handshake.
  std::unique_ptr<Socket> open_socket(asio::io_context& io, asio::ssl::context& tls, std::string_view session) {
    // The CA and the verify mode are set before the stream is made, since a TLS session takes its
    // settings from the context at creation. io and tls belong to the caller and must outlive the
    // socket that is returned.
    tls.load_verify_file(service_->ca_file().string());
    tls.set_verify_mode(asio::ssl::verify_peer);
    auto ws = std::make_unique<Socket>(io, tls);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws->next_layer().native_handle()), "127.0.0.1");
    tcp::resolver resolver(io);
    asio::connect(beast::get_lowest_layer(*ws), resolver.resolve("127.0.0.1", std::to_string(service_->https_port())));
    ws->next_layer().handshake(asio::ssl::stream_base::client);
    const std::string token = tokens_.access_token;
    // The decorator edits the upgrade request, so it has to be set before the handshake. The
    // lambda holds its own copy of the token because the stream keeps it after this function
    // returns.
    ws->set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
    ws->handshake("127.0.0.1", target(session));
    return ws;
  }

  // The session's live record once `done` holds for it (the service records
  // asynchronously).
  json::Value live_when(const std::function<bool(const json::Value&)>& done) {
    json::Value live;
    eventually(
        [&] {
          auto v = service_->live("s-live");
          EXPECT_TRUE(v) << v.error().message();
          // An error has already been recorded by the EXPECT, so true ends the wait instead of
          // repeating the failure.
          if (!v) return true;
          live = *v;
          return done(live);
        },
        std::chrono::seconds(4), std::chrono::milliseconds(2));
    // If the condition is not met in time, this is the last record seen, and the caller's own
    // checks show which value was off.
    return live;
  }

  // The handshake as a plain request, to see a refusal whole.
  Result<HttpResponse> raw_handshake(std::string_view session, const std::string& token) {
    auto client = service_->https();
    // A WebSocket client would report a refusal as a failed handshake; as a plain GET with the
    // upgrade headers it comes back with status, headers and body.
    return client.send({.method = "GET",
                        .target = target(session),
                        .headers = {bearer(token),
                                    {"Connection", "Upgrade"},
                                    {"Upgrade", "websocket"},
                                    {"Sec-WebSocket-Version", "13"},
                                    {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}}});
  }
};

TEST_F(LiveAudioTest, HandshakeRefusalsCarryTheirStatusAndBody) {
  ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s-done"}, {"state", "ended"}}));
  struct Case {
    const char* name;
    const char* session;
    std::string token;
    unsigned status;
  };
  // A refresh token is genuine but does not serve as an access token, so it gets 401 like the bad
  // one. The last two have a good token and fail because of the session: finished gives 409,
  // unknown gives 404.
  const std::vector<Case> cases{
      {"bad token", "s-live", "at-bad", 401},
      {"refresh token", "s-live", tokens_.refresh_token, 401},
      {"finalized session", "s-done", tokens_.access_token, 409},
      {"unknown session", "s-none", tokens_.access_token, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = raw_handshake(c.session, c.token);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->header("Content-Length").value_or(""), std::to_string(r->body.size()));
    if (c.status == 409) {
      EXPECT_EQ(r->body, R"({"error_reason":"session_finalized"})");
    }
  }
}

TEST_F(LiveAudioTest, OpusMessagesAreDecodedAndScriptedTurnsAreSent) {
  const std::string turn = R"({"type":"turn","data":{"id":"t1","text":"hello","start_time_ms":0,"end_time_ms":400,"speaker":"Ada","words":[]}})";
  // The turn is queued over the plain HTTP control path before a socket exists, so the service has
  // to hold it until the client connects.
  auto queued = service_->http().post("/control/live/s-live/send",
                                      json::to_string(json::Object{{"text", turn}}),
                                      {{"Content-Type", "application/json"}});
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 204u);

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  auto socket = open_socket(io, tls, "s-live");
  auto& ws = *socket;

  // The queued turn arrives right after the handshake.
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), turn);

  const auto packets = opus_packets(5);
  // Beast sends text frames unless told otherwise, and the messages are binary MessagePack.
  ws.binary(true);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    // Packets 0 to 2 name Ada, 3 and 4 name Bo. The record must reduce the five names to two, in
    // the order of their first appearance.
    ws.write(asio::buffer(audio_message(packets[i], i, i < 3 ? "Ada" : "Bo")));
  }
  ws.write(asio::buffer(std::string("\xc1", 1)));  // a reserved MessagePack byte
  ws.close(websocket::close_code::normal);

  // The state is recorded once the close has been processed.
  const json::Value live =
      live_when([](const json::Value& l) { return l["open"].as_bool() == false && l["messages"].as_array()->size() == 6; });
  // Six messages were recorded, the five with audio and the bad byte. The bad one raises neither
  // the packet count nor the decoded time, which is 5 * 40 = 200 ms.
  EXPECT_EQ(live["packets"].as_u64(), 5u);
  EXPECT_EQ(live["decoded_ms"].as_u64(), 200u);
  EXPECT_EQ(live["bad_messages"].as_u64(), 1u);
  EXPECT_EQ(*live["query"].as_string(), "sample_rate=16000&encoding=opus&audio_start_time_ms=0&duration_ms=40&channels=1");
  std::vector<std::string> speakers;
  for (const auto& s : *live["speakers"].as_array()) speakers.push_back(*s.as_string());
  EXPECT_THAT(speakers, ElementsAre("Ada", "Bo"));
  const auto& first = live["messages"][0];
  EXPECT_EQ(first["message"]["seq"].as_u64(), 0u);
  // The record holds the length of the audio in place of its bytes.
  EXPECT_EQ(first["message"]["audio"]["bin_bytes"].as_u64(), packets[0].size());
  EXPECT_EQ(first["samples"].as_u64(), 640u);

  auto session = service_->session("s-live");
  ASSERT_TRUE(session);
  // The session was seeded without a state; receiving audio made it active.
  EXPECT_EQ(*(*session)["state"].as_string(), "active");
}

TEST_F(LiveAudioTest, ScriptsAnswerTheHandshakeAndThePassThroughConnects) {
  ASSERT_TRUE(service_->script({.method = "GET",
                                .path = "/broadcast/app-audio-transcript/*",
                                .replies = {{.status = 503, .body = "busy"}, {.pass_through = true}}}));
  // The replies are used in order: this request takes the 503, and the next one passes through to
  // the real endpoint, so swapping the two connections would break the test.
  auto refused = raw_handshake("s-live", tokens_.access_token);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503u);
  EXPECT_EQ(refused->body, "busy");

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  auto ws = open_socket(io, tls, "s-live");
  EXPECT_TRUE(ws->is_open());
  ws->close(websocket::close_code::normal);
}

// The end of a stream is its own map, and each connection's close code is
// kept: 4000 for a deferred end, null for a drop, 1000 for the end.
TEST_F(LiveAudioTest, RecordsTheEndTheCloseCodesAndTheQueryOfEachConnection) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  const auto packets = opus_packets(2);
  {
    auto ws = open_socket(io, tls, "s-live");
    ws->binary(true);
    ws->write(asio::buffer(audio_message(packets[0], 0, "Ada")));
    ws->close(websocket::close_reason(std::uint16_t{4000}));
  }
  {
    auto ws = open_socket(io, tls, "s-live");
    ws->binary(true);
    ws->write(asio::buffer(audio_message(packets[1], 1, "Ada")));
    // Waits until the second packet is counted. Dropping the connection sooner could lose the
    // message and leave the total below 2.
    ASSERT_TRUE(live_when([](const json::Value& l) { return l["packets"].as_u64() == 2u; })["open"].as_bool());
    ASSERT_TRUE(service_->live_drop("s-live"));
    beast::flat_buffer buffer;
    beast::error_code ec;
    // The form with an error code is used because the other one throws, and an error is the
    // expected outcome here.
    ws->read(buffer, ec);
    EXPECT_TRUE(ec) << "the dropped socket reads an error";
  }
  {
    auto ws = open_socket(io, tls, "s-live");
    msgpack::Writer end;
    // The end is a message without audio: a flag and the next sequence number, 2 after the packets
    // 0 and 1. The record keeps the number and drops the flag.
    end.map_header(2);
    end.str("end");
    end.boolean(true);
    end.str("seq");
    end.uint(2);
    ws->binary(true);
    ws->write(asio::buffer(end.bytes()));
    ws->close(websocket::close_code::normal);
  }
  // The last close is recorded after the client is done, so the test waits for three entries
  // before it compares them.
  const json::Value live = live_when([](const json::Value& l) { return l["closes"].as_array()->size() == 3; });
  EXPECT_EQ(json::to_string(live["closes"]), "[4000,null,1000]");
  EXPECT_EQ(json::to_string(live["end"]), R"({"seq":2})");
  EXPECT_EQ(live["packets"].as_u64(), 2u);
  // The end message counts neither as a packet nor as a bad message.
  EXPECT_EQ(live["bad_messages"].as_u64(), 0u);
  EXPECT_EQ(live["queries"].as_array()->size(), 3u);
  EXPECT_FALSE(service_->live_drop("s-live")) << "no connection is open any more";
}

// While paused, the service reads nothing; queued binary messages go out as
// binary frames once it reads again.
TEST_F(LiveAudioTest, APauseStopsTheReadingUntilItIsLifted) {
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  auto ws = open_socket(io, tls, "s-live");
  ASSERT_TRUE(service_->live_pause("s-live", true));
  ASSERT_TRUE(service_->live_send_binary_base64("s-live", "AQID"));  // 01 02 03
  const auto packets = opus_packets(1);
  ws->binary(true);
  ws->write(asio::buffer(audio_message(packets[0], 0, "Ada")));
  // Gives the service time to read the packet if the pause did not work; without the wait, a count
  // of 0 would prove little.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto paused = service_->live("s-live");
  ASSERT_TRUE(paused);
  EXPECT_EQ((*paused)["packets"].as_u64(), 0u);
  EXPECT_EQ((*paused)["paused"].as_bool(), true);

  ASSERT_TRUE(service_->live_pause("s-live", false));
  beast::flat_buffer buffer;
  ws->read(buffer);
  EXPECT_TRUE(ws->got_binary());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("\x01\x02\x03"));
  // The packet sent during the pause is counted after it, so a pause delays messages and does not
  // lose them.
  EXPECT_EQ(live_when([](const json::Value& l) { return l["packets"].as_u64() == 1u; })["packets"].as_u64(), 1u);
  ws->close(websocket::close_code::normal);
}

}  // namespace
}  // namespace tolvex::testing
