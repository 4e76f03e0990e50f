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
#include <numbers>
#include <thread>

#include "json/reader.h"
#include "json/writer.h"
#include "msgpack/msgpack.h"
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
  w.map_header(4);
  w.str("audio");
  w.bin(std::string_view(packet));
  w.str("seq");
  w.uint(seq);
  w.str("start_time_ms");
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
  OpusEncoder* enc = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<std::string> packets;
  std::vector<opus_int16> pcm(640);  // 40 ms at 16 kHz
  for (int n = 0; n < count; ++n) {
    for (std::size_t i = 0; i < pcm.size(); ++i) {
      const double t = static_cast<double>(static_cast<std::size_t>(n) * pcm.size() + i) / 16000.0;
      pcm[i] = static_cast<opus_int16>(8000.0 * std::sin(2.0 * std::numbers::pi * 440.0 * t));
    }
    unsigned char buffer[4000];
    const opus_int32 size = opus_encode(enc, pcm.data(), 640, buffer, sizeof buffer);
    EXPECT_GT(size, 0);
    packets.emplace_back(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
  }
  opus_encoder_destroy(enc);
  return packets;
}

class LiveAudioTest : public LocalServiceSuite {
 protected:
  void SetUp() override {
    LocalServiceSuite::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s-live"}}));
  }

  std::string target(std::string_view session) const {
    return "/broadcast/app-audio-transcript/" + std::string(session) +
           "?sample_rate=16000&encoding=opus&audio_start_time_ms=0&duration_ms=40&channels=1";
  }

  // The handshake as a plain request, to see a refusal whole.
  Result<HttpResponse> raw_handshake(std::string_view session, const std::string& token) {
    auto client = service_->https();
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
  auto queued = service_->http().post("/control/live/s-live/send",
                                      json::to_string(json::Object{{"text", turn}}),
                                      {{"Content-Type", "application/json"}});
  ASSERT_TRUE(queued);
  ASSERT_EQ(queued->status, 204u);

  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.load_verify_file(service_->ca_file().string());
  tls.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<tcp::socket>> ws(io, tls);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ws.next_layer().native_handle()), "127.0.0.1");
  tcp::resolver resolver(io);
  asio::connect(beast::get_lowest_layer(ws), resolver.resolve("127.0.0.1", std::to_string(service_->https_port())));
  ws.next_layer().handshake(asio::ssl::stream_base::client);
  const std::string token = tokens_.access_token;
  ws.set_option(websocket::stream_base::decorator(
      [token](websocket::request_type& req) { req.set(beast::http::field::authorization, "Bearer " + token); }));
  ws.handshake("127.0.0.1", target("s-live"));

  // The queued turn arrives right after the handshake.
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_TRUE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), turn);

  const auto packets = opus_packets(5);
  ws.binary(true);
  for (std::size_t i = 0; i < packets.size(); ++i) {
    ws.write(asio::buffer(audio_message(packets[i], i, i < 3 ? "Ada" : "Bo")));
  }
  ws.write(asio::buffer(std::string("\xc1", 1)));  // a reserved MessagePack byte
  ws.close(websocket::close_code::normal);

  // The state is recorded once the close has been processed: poll the control API.
  json::Value live;
  for (int attempt = 0; attempt < 500; ++attempt) {
    auto r = service_->http().get("/control/live/s-live");
    ASSERT_TRUE(r);
    auto v = json::parse(r->body);
    ASSERT_TRUE(v);
    live = *v;
    if (live["open"].as_bool() == false && live["messages"].as_array()->size() == 6) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(live["packets"].as_u64(), 5u);
  EXPECT_EQ(live["decoded_ms"].as_u64(), 200u);
  EXPECT_EQ(live["bad_messages"].as_u64(), 1u);
  EXPECT_EQ(*live["query"].as_string(), "sample_rate=16000&encoding=opus&audio_start_time_ms=0&duration_ms=40&channels=1");
  std::vector<std::string> speakers;
  for (const auto& s : *live["speakers"].as_array()) speakers.push_back(*s.as_string());
  EXPECT_THAT(speakers, ElementsAre("Ada", "Bo"));
  const auto& first = live["messages"][0];
  EXPECT_EQ(first["message"]["seq"].as_u64(), 0u);
  EXPECT_EQ(first["message"]["audio"]["bin_bytes"].as_u64(), packets[0].size());
  EXPECT_EQ(first["samples"].as_u64(), 640u);

  auto session = service_->session("s-live");
  ASSERT_TRUE(session);
  EXPECT_EQ(*(*session)["state"].as_string(), "active");
}

}  // namespace
}  // namespace tolvex::testing
