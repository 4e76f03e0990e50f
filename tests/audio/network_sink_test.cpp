// The live-transcription sink against the local service: the stream's
// messages, handshake and speaker lists, the service's answers, refusals,
// drops and stalls, the deferred end and the transcript metrics. The process
// clock is a manual clock, so retry delays and limits move only when a test
// advances it; the sockets are real.
#include "app/live_transcription.h"
#include "audio/network_sink.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <string>
#include <utility>
#include <vector>

#include "audio/transcript_consumer.h"
#include "backend/fixture.h"
#include "core/metrics.h"
#include "core/remote_speaker.h"
#include "json/reader.h"
#include "json/writer.h"
#include "runtime/manual_clock.h"
#include "runtime/timers.h"
#include "support/fixed_feature_gates.h"

namespace tolvex::audio {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::eventually;

// The metrics service as the sink's transcript consumer calls it.
class RecordingMetrics final : public core::Metrics {
 public:
  void record_histogram(core::OtelMetric metric, double value) override {
    const std::lock_guard lock(mutex_);
    values_.emplace_back(metric, value);
  }
  // The sink records no gauge.
  void record_gauge(core::OtelMetric metric, double value) override { ADD_FAILURE() << int(metric) << value; }
  void record_gauge_with_attributes(core::OtelMetric metric, double value,
                                    std::vector<core::MetricAttribute>) override {
    ADD_FAILURE() << int(metric) << value;
  }
  std::vector<std::pair<core::OtelMetric, double>> values() const {
    const std::lock_guard lock(mutex_);
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<core::OtelMetric, double>> values_;
};

struct NetworkSinkTest : backend::testing::BackendFixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  const runtime::SystemTime stream_start = clock->utc_now();
  core::testing::LogCapture logs;
  std::shared_ptr<LiveTranscriptionBackend> live_backend;
  std::shared_ptr<RecordingMetrics> metrics = std::make_shared<RecordingMetrics>();
  std::uint64_t next_frame = 0;
  std::size_t timers_before = 0;

  NetworkSinkTest() { runtime::set_clock(clock); }
  ~NetworkSinkTest() override {
    harness.runtime().shutdown();
    runtime::set_clock(nullptr);
  }

  void SetUp() override {
    BackendFixture::SetUp();
    if (HasFatalFailure()) return;
    for (const char* id : {"s-live", "s-on", "s-off"}) ASSERT_TRUE(service().seed_session(json::Object{{"id", id}}));
    sign_in();
    live_backend = tolvex::app::make_live_transcription_backend(api, auth);
    timers_before = clock->pending_timers();
  }

  NetworkSinkConfig config(std::string session = "s-live") {
    return run(build_network_sink_config(std::move(session), *live_backend, nullptr, nullptr));
  }

  // A sink whose answers go to a transcript consumer (metrics with the gate
  // as `gates` answers).
  std::shared_ptr<NetworkSink> make_sink(NetworkSinkConfig c, core::FeatureGates* gates = nullptr) {
    auto transcripts = TranscriptConsumer::start(harness.runtime(), app.events(), metrics, gates);
    auto sink = NetworkSink::create(harness.runtime(), std::move(c), live_backend, transcripts.take_sender());
    EXPECT_TRUE(sink) << sink.error().message();
    return sink ? *sink : nullptr;
  }

  // The next 10 ms frame of the stream: a tone on each channel.
  ProcessedFrame frame(SpeakerFlag flag = SpeakerFlag::Microphone) {
    ProcessedFrame f;
    const std::uint64_t index = next_frame++;
    for (std::size_t i = 0; i < kFrameSamplesPerChannel; ++i) {
      const double t = static_cast<double>(index * kFrameSamplesPerChannel + i) / kFrameSampleRateHz;
      f.samples[2 * i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 440 * t));
      f.samples[2 * i + 1] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 660 * t));
    }
    f.offset = std::chrono::microseconds(index * 10'000);
    f.presentation_time = stream_start + f.offset;
    f.speaker = flag;
    return f;
  }

  // Feeds `count` frames, letting the queue drain every second of audio.
  void feed(NetworkSink& sink, std::size_t count, SpeakerFlag flag = SpeakerFlag::Microphone, bool drain = true) {
    for (std::size_t i = 0; i < count; ++i) {
      ASSERT_TRUE(run(sink.process(frame(flag))));
      if (drain && (i + 1) % 100 == 0) {
        ASSERT_TRUE(eventually([&] { return sink.stats().pending == 0; }));
      }
    }
  }

  // The session's live record once `done` holds for it.
  json::Value live_when(std::string_view session, const std::function<bool(const json::Value&)>& done) {
    json::Value live;
    EXPECT_TRUE(eventually([&] {
      auto v = service().live(session);
      if (!v) return false;
      live = *v;
      return done(live);
    })) << json::to_string(live);
    return live;
  }
  json::Value live_with_packets(std::string_view session, std::uint64_t packets) {
    return live_when(session, [packets](const json::Value& l) { return l["packets"].as_u64() == packets; });
  }

  std::vector<tolvex::testing::LoggedRequest> handshakes(std::string_view session = "s-live") {
    return logged("/broadcast/app-audio-transcript/" + std::string(session));
  }

  // Waits until the sink waits out a retry delay on the manual clock.
  void wait_for_retry_timer() {
    ASSERT_TRUE(eventually([&] { return clock->pending_timers() > timers_before; }));
  }

  std::string query(std::uint64_t duration_ms) const {
    const auto start_ms = std::chrono::duration_cast<std::chrono::milliseconds>(stream_start.time_since_epoch());
    return "sample_rate=48000&encoding=opus&audio_start_time_ms=" + std::to_string(start_ms.count()) +
           "&duration_ms=" + std::to_string(duration_ms) + "&channels=2";
  }
};

// The sequence numbers of the audio messages the service received.
std::vector<std::uint64_t> seqs(const json::Value& live) {
  std::vector<std::uint64_t> out;
  for (const auto& m : *live["messages"].as_array()) {
    if (auto seq = m["message"]["seq"].as_u64(); seq && m["message"]["audio"].as_object() != nullptr) out.push_back(*seq);
  }
  return out;
}

bool strictly_increasing(const std::vector<std::uint64_t>& v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] <= v[i - 1]) return false;
  }
  return true;
}

// 10 s of audio: 250 maps of 40 ms of stereo with contiguous sequence
// numbers, one handshake with the exact path, query and headers; the stop
// closes with 4000 and the end comes only with the deferred close.
TEST_F(NetworkSinkTest, TenSecondsStreamAsTwoHundredFiftyPacketsAndTheEndComesAtClose) {
  auto sink = make_sink(config());
  ASSERT_TRUE(sink);
  feed(*sink, 1000);
  json::Value live = live_with_packets("s-live", 250);
  ASSERT_TRUE(run(sink->flush()));
  live = live_when("s-live", [](const json::Value& l) { return l["closes"].as_array()->size() == 1; });
  EXPECT_EQ(json::to_string(live["closes"]), "[4000]");
  EXPECT_TRUE(live["end"].is_null()) << "the stop is not the end";
  EXPECT_EQ(live["decoded_ms"].as_u64(), 10'000u);
  EXPECT_EQ(live["bad_messages"].as_u64(), 0u);
  const auto& messages = *live["messages"].as_array();
  ASSERT_EQ(messages.size(), 250u);
  for (std::uint64_t i = 0; i < messages.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& m = messages[i];
    EXPECT_EQ(m["samples"].as_u64(), 1920u) << "40 ms per channel";
    EXPECT_EQ(m["message"]["seq"].as_u64(), i);
    EXPECT_EQ(m["message"]["start_time_ms"].as_u64(), 40 * i);
    EXPECT_EQ(json::to_string(m["message"]["speakers"]),
              R"([{"name":"Demo User","timestamp_ms":)" + std::to_string(40 * i) + "}]");
  }
  const auto first = handshakes();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].target, "/broadcast/app-audio-transcript/s-live?" + query(0));
  EXPECT_EQ(first[0].header("Authorization"), "Bearer " + tokens_.access_token);
  EXPECT_EQ(first[0].header("X-Tolvex-App-Info"), backend::app_info_value());
  EXPECT_EQ(first[0].header("X-Tolvex-App-User-Id"), "1001");
  EXPECT_EQ(sink->stats(), (NetworkSinkStats{.packets = 250, .written = 250, .dropped = 0, .connections = 1}));

  ASSERT_TRUE(run(sink->close()));
  live = live_when("s-live", [](const json::Value& l) { return l["closes"].as_array()->size() == 2; });
  EXPECT_EQ(json::to_string(live["closes"]), "[4000,1000]");
  EXPECT_EQ(json::to_string(live["end"]), R"({"seq":250})");
  EXPECT_EQ(live["packets"].as_u64(), 250u) << "the end connection sends only the end";
  EXPECT_EQ(*live["queries"][1].as_string(), query(10'000));
  EXPECT_EQ(logs.count("[NetworkSink] Stream ended after 250 packets"), 1u);
}

// The configuration takes the slot, the split switch and the user's display
// name; without a current user it fetches one and stores it in the sign-in.
TEST_F(NetworkSinkTest, TheConfigurationFetchesAMissingCurrentUser) {
  auth->set_current_user(std::nullopt);
  ASSERT_TRUE(service().clear_requests());
  auto slot = std::make_shared<core::RemoteSpeakerSlot>();
  tolvex::testing::FixedFeatureGates split_on(true);
  const NetworkSinkConfig c = run(build_network_sink_config("s-live", *live_backend, slot, &split_on));
  EXPECT_EQ(c.session_id, "s-live");
  EXPECT_EQ(c.user_display_name, "Demo User");
  EXPECT_EQ(c.system_audio_label, "System Audio");
  EXPECT_EQ(c.remote_speaker, slot);
  EXPECT_TRUE(c.diarization_split);
  EXPECT_EQ(logged("/users/me", "GET").size(), 1u);
  ASSERT_TRUE(auth->current_user());
  EXPECT_EQ(auth->current_user()->id, "1001");
  EXPECT_EQ(logs.count(R"([Auth] Refreshed current user: language=Some("en"))"), 1u);

  // With a current user nothing is fetched.
  (void)run(build_network_sink_config("s-live", *live_backend, nullptr, nullptr));
  EXPECT_EQ(logged("/users/me", "GET").size(), 1u);
}

// With the split off every packet names the user; with it on the packet's
// frames decide: the user, the remote speaker (unless blank or the user's own
// name, then "System Audio") or nobody.
TEST_F(NetworkSinkTest, SpeakerListsFollowTheSplitTheFramesAndTheRemoteName) {
  using F = SpeakerFlag;
  constexpr F M = F::Microphone;
  constexpr F S = F::SystemAudio;
  constexpr F N = F::None;
  struct Packet {
    std::array<F, 4> flags;
    std::optional<std::string> remote;
    const char* split_on;  // the expected speakers with the split on
  };
  const std::vector<Packet> packets{
      {{M, M, M, M}, "Ada Lovelace", R"([{"name":"Demo User","timestamp_ms":0}])"},
      {{S, S, S, S}, "Ada Lovelace", R"([{"name":"Ada Lovelace","timestamp_ms":40}])"},
      {{S, S, S, S}, "   ", R"([{"name":"System Audio","timestamp_ms":80}])"},
      {{S, S, S, S}, "Demo User", R"([{"name":"System Audio","timestamp_ms":120}])"},
      {{S, S, N, S}, std::nullopt, R"([{"name":"System Audio","timestamp_ms":160}])"},
      {{N, N, N, N}, "Ada Lovelace", "[]"},
      {{M, S, S, M}, "Ada Lovelace", R"([{"name":"Demo User","timestamp_ms":240}])"},
      {{S, M, N, N}, "Ada Lovelace", R"([{"name":"Demo User","timestamp_ms":280}])"},
      {{M, S, N, N}, "Ada Lovelace", R"([{"name":"Ada Lovelace","timestamp_ms":320}])"},
      {{S, S, M, N}, "Ada Lovelace", R"([{"name":"Ada Lovelace","timestamp_ms":360}])"},
  };
  for (const bool split : {false, true}) {
    SCOPED_TRACE(split ? "split on" : "split off");
    const std::string session = split ? "s-on" : "s-off";
    auto slot = std::make_shared<core::RemoteSpeakerSlot>();
    auto c = config(session);
    c.remote_speaker = slot;
    c.diarization_split = split;
    auto sink = make_sink(std::move(c));
    ASSERT_TRUE(sink);
    next_frame = 0;
    for (const auto& p : packets) {
      slot->set(p.remote);
      for (F flag : p.flags) ASSERT_TRUE(run(sink->process(frame(flag))));
    }
    const json::Value live = live_with_packets(session, packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      const std::string expected =
          split ? packets[i].split_on : R"([{"name":"Demo User","timestamp_ms":)" + std::to_string(40 * i) + "}]";
      EXPECT_EQ(json::to_string(live["messages"][i]["message"]["speakers"]), expected);
    }
  }
}

// Turns and fragments with data reach the web UI in camelCase; an error is a
// warning; other types, broken and binary messages are logged and dropped;
// "end" ends the stream for good.
TEST_F(NetworkSinkTest, TheServiceAnswersBecomeEventsAndLines) {
  const std::string turn =
      R"({"type":"turn","data":{"id":"t1","text":"hello there","start_time_ms":0,"end_time_ms":1200,"speaker":"Ada",)"
      R"("words":[{"word":"hello","start_time_ms":0,"end_time_ms":500,"confidence":0.9}]}})";
  const std::string fragment =
      R"({"type":"turn_fragment","data":{"id":"t2","text":"how","start_time_ms":1300,"end_time_ms":1500}})";
  const std::string broken = "{not json";
  const std::string no_end_time = R"({"type":"turn_fragment","data":{"id":"t3","text":"x","start_time_ms":1}})";
  for (const std::string& text :
       {turn, std::string(R"({"type":"turn"})"), fragment,
        std::string(R"({"type":"error","data":{"id":"e","text":"model overloaded","start_time_ms":0,"end_time_ms":0}})"),
        std::string(R"({"type":"keepalive"})"), broken, no_end_time}) {
    ASSERT_TRUE(service().live_send("s-live", text));
  }
  ASSERT_TRUE(service().live_send_binary_base64("s-live", "AQID"));
  ASSERT_TRUE(service().live_send("s-live", R"({"type":"end"})"));
  core::testing::EventRecorder transcripts(app.events(), std::string(kBroadcastTranscriptEvent));

  auto sink = make_sink(config());
  ASSERT_TRUE(sink);
  feed(*sink, 4);
  ASSERT_TRUE(eventually([&] { return logs.count("[TranscriptConsumer] Transcript stream ended") == 1; }));
  EXPECT_EQ(transcripts.drain(),
            (std::vector<std::string>{
                R"({"type":"turn","data":{"id":"t1","text":"hello there","startTimeMs":0,"endTimeMs":1200,)"
                R"("speaker":"Ada","words":[{"word":"hello","startTimeMs":0,"endTimeMs":500}]}})",
                R"({"type":"turn_fragment","data":{"id":"t2","text":"how","startTimeMs":1300,"endTimeMs":1500,)"
                R"("speaker":null,"words":[]}})"}));
  EXPECT_EQ(logs.count("[TranscriptConsumer] Transcription error from the service: model overloaded"), 1u);
  EXPECT_EQ(logs.count("[NetworkSink] Unknown response type: keepalive"), 1u);
  for (const std::string& text : {broken, no_end_time}) {
    const auto parsed = records::ResponseEnvelope::from_json_text(text);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(logs.count("[NetworkSink] Failed to parse response: " + parsed.error().message()), 1u) << text;
  }
  EXPECT_EQ(logs.count("[NetworkSink] Failed to parse response: a binary message of 3 bytes"), 1u);

  // No reconnect after the end, whatever comes.
  const json::Value live = live_when("s-live", [](const json::Value& l) { return l["open"].as_bool() == false; });
  EXPECT_EQ(json::to_string(live["closes"]), "[1000]");
  feed(*sink, 40, SpeakerFlag::Microphone, false);
  clock->advance(60s);
  ASSERT_TRUE(run(sink->flush()));
  ASSERT_TRUE(run(sink->close()));
  EXPECT_EQ(handshakes().size(), 1u);
  EXPECT_EQ(sink->stats().packets, 1u);
}

// A 401 refreshes the access token once, stores the new pair and connects
// with it.
TEST_F(NetworkSinkTest, ARefusedTokenIsRefreshedOnceAndThePairStored) {
  ASSERT_TRUE(service().expire_token(tokens_.access_token));
  auto sink = make_sink(config());
  ASSERT_TRUE(sink);
  feed(*sink, 4);
  live_with_packets("s-live", 1);
  const auto attempts = handshakes();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].header("Authorization"), "Bearer " + tokens_.access_token);
  const auto fresh = auth->access_token();
  ASSERT_TRUE(fresh);
  EXPECT_NE(*fresh, tokens_.access_token);
  EXPECT_EQ(attempts[1].header("Authorization"), "Bearer " + *fresh);
  EXPECT_EQ(auth->refresh_token(), tokens_.refresh_token);
  EXPECT_EQ(logged("/users/me/token", "POST").size(), 1u);
  EXPECT_EQ(sink->stats().connections, 1u);
}

// A finalized session is never tried again; its packets are given up.
TEST_F(NetworkSinkTest, AFinalizedSessionIsNotRetried) {
  ASSERT_TRUE(service().seed_session(json::Object{{"id", "s-done"}, {"state", "ended"}}));
  auto sink = make_sink(config("s-done"));
  ASSERT_TRUE(sink);
  feed(*sink, 4);
  ASSERT_TRUE(eventually(
      [&] { return logs.count("[NetworkSink] Session s-done is already finalized; not reconnecting") == 1; }));
  feed(*sink, 8);
  clock->advance(120s);
  ASSERT_TRUE(run(sink->flush()));
  ASSERT_TRUE(run(sink->close()));
  EXPECT_EQ(handshakes("s-done").size(), 1u);
  EXPECT_EQ(sink->stats(), (NetworkSinkStats{.packets = 1, .written = 0, .dropped = 1, .connections = 0}));
}

// Any other refusal is retried after 0.5 s, doubling up to 30 s.
TEST_F(NetworkSinkTest, OtherRefusalsAreRetriedWithADoublingDelay) {
  ASSERT_TRUE(service().script(
      {.method = "GET", .path = "/broadcast/app-audio-transcript/*", .replies = {{.status = 503, .count = 0}}}));
  auto sink = make_sink(config());
  ASSERT_TRUE(sink);
  feed(*sink, 4);
  std::size_t attempts = 1;
  for (const runtime::Duration delay : std::vector<runtime::Duration>{500ms, 1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    ASSERT_TRUE(eventually([&] { return handshakes().size() == attempts; }));
    wait_for_retry_timer();
    clock->advance(delay - 1ms);
    EXPECT_EQ(handshakes().size(), attempts);
    clock->advance(1ms);
    ++attempts;
  }
  ASSERT_TRUE(eventually([&] { return handshakes().size() == attempts; }));
  EXPECT_GE(logs.count("[NetworkSink] Live transcription handshake refused with status 503"), 8u);
}

// A dropped connection comes back after the first delay and goes on from the
// first packet it had not written, with duration_ms at that packet's start:
// nothing twice, nothing missing.
TEST_F(NetworkSinkTest, ADropResumesFromTheFirstUnwrittenPacket) {
  auto sink = make_sink(config());
  ASSERT_TRUE(sink);
  feed(*sink, 200);
  live_with_packets("s-live", 50);
  ASSERT_TRUE(service().live_drop("s-live"));
  wait_for_retry_timer();
  feed(*sink, 100, SpeakerFlag::Microphone, false);
  EXPECT_EQ(sink->stats().pending, 25u);
  clock->advance(500ms);
  const json::Value live = live_with_packets("s-live", 75);
  std::vector<std::uint64_t> expected(75);
  for (std::uint64_t i = 0; i < expected.size(); ++i) expected[i] = i;
  EXPECT_EQ(seqs(live), expected);
  EXPECT_EQ(json::to_string(live["closes"]), "[null]");
  EXPECT_EQ(*live["queries"][1].as_string(), query(2000));
  EXPECT_EQ(sink->stats().connections, 2u);
}

// 30 s of audio while the service reads nothing: the producer feeding the
// sink through a bounded queue never finds it full; the sink keeps the newest
// 200 packets and counts the older ones it could not send.
TEST_F(NetworkSinkTest, AStalledReaderCostsThePacketsNotTheProducer) {
  auto sink = make_sink(config());
  ASSERT_TRUE(sink);
  feed(*sink, 4);
  live_with_packets("s-live", 1);
  ASSERT_TRUE(service().live_pause("s-live", true));

  auto [tx, rx] = runtime::channel<ProcessedFrame>(200);
  std::atomic<std::uint64_t> producer_drops{0};
  std::vector<ProcessedFrame> frames;
  for (int i = 0; i < 3000; ++i) frames.push_back(frame());
  auto producer = [](runtime::Sender<ProcessedFrame> out, std::vector<ProcessedFrame> all,
                     std::atomic<std::uint64_t>& drops) -> runtime::Awaitable<void> {
    for (auto& f : all) {
      co_await runtime::sleep(10ms);
      if (!out.try_send(std::move(f))) ++drops;
    }
  };
  auto consumer = [](runtime::Receiver<ProcessedFrame> in, std::shared_ptr<NetworkSink> to) -> runtime::Awaitable<void> {
    while (auto f = co_await in.recv()) (void)co_await to->process(*f);
  };
  auto producing = harness.runtime().spawn(producer(std::move(tx), std::move(frames), producer_drops));
  auto consuming = harness.runtime().spawn(consumer(std::move(rx), sink));
  clock->advance(30s);
  ASSERT_TRUE(producing.is_finished());
  EXPECT_EQ(producer_drops.load(), 0u);
  ASSERT_TRUE(eventually([&] { return consuming.is_finished(); }));

  const NetworkSinkStats stalled = sink->stats();
  EXPECT_EQ(stalled.packets, 751u);
  EXPECT_GT(stalled.dropped, 0u);
  EXPECT_LE(stalled.pending, kNetworkSinkQueuePackets);
  EXPECT_GE(logs.count("[NetworkSink] Dropped 1 audio packets the stream could not send (1 in all)"), 1u);

  ASSERT_TRUE(service().live_pause("s-live", false));
  ASSERT_TRUE(eventually([&] { return sink->stats().pending == 0; }));
  const NetworkSinkStats drained = sink->stats();
  EXPECT_EQ(drained.written + drained.dropped, 751u);
  const json::Value live = live_with_packets("s-live", drained.written);
  const auto received = seqs(live);
  EXPECT_TRUE(strictly_increasing(received));
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), 750u) << "the newest packets are the ones kept";
}

// The latency histograms go to the metrics service only with the gate on:
// latency = arrival - stream start - end_time_ms, and the time to the first
// transcript once, from the first packet's write.
TEST_F(NetworkSinkTest, TranscriptLatencyIsRecordedOnlyWithTheGateOn) {
  enum class Gate { on, off, none };
  for (const Gate gate : {Gate::on, Gate::off, Gate::none}) {
    const std::string session = gate == Gate::on ? "s-live" : gate == Gate::off ? "s-off" : "s-on";
    SCOPED_TRACE(session);
    std::shared_ptr<tolvex::testing::FixedFeatureGates> gates;
    if (gate != Gate::none) gates = std::make_shared<tolvex::testing::FixedFeatureGates>(gate == Gate::on);
    auto before = metrics->values().size();
    core::testing::EventRecorder transcripts(app.events(), std::string(kBroadcastTranscriptEvent));
    const auto started = clock->utc_now();
    auto sink = make_sink(config(session), gates.get());
    ASSERT_TRUE(sink);
    next_frame = 0;
    ProcessedFrame f = frame();
    f.presentation_time = started;
    ASSERT_TRUE(run(sink->process(f)));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(run(sink->process(frame())));
    live_with_packets(session, 1);
    // The write's completion (which stamps the first packet) can come after
    // the service has the packet: wait for it before the clock moves.
    ASSERT_TRUE(eventually([&] { return sink->stats().written >= 1; }));
    ASSERT_TRUE(service().live_send(
        session, R"({"type":"turn","data":{"id":"a","text":"hi","start_time_ms":0,"end_time_ms":1200}})"));
    ASSERT_TRUE(service().live_send(
        session, R"({"type":"turn_fragment","data":{"id":"b","text":"th","start_time_ms":1300,"end_time_ms":2000}})"));
    clock->advance(3s);
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(run(sink->process(frame())));
    std::size_t seen = 0;
    ASSERT_TRUE(eventually([&] {
      seen += transcripts.drain().size();
      return seen == 2;
    }));
    using M = core::OtelMetric;
    const std::vector<std::pair<M, double>> expected =
        gate == Gate::on ? std::vector<std::pair<M, double>>{{M::TranscriptLatency, 1800.0},
                                                              {M::TranscriptTtft, 3000.0},
                                                              {M::TranscriptLatency, 1000.0}}
                         : std::vector<std::pair<M, double>>{};
    // A turn's metric may be recorded just after its event went out.
    EXPECT_TRUE(eventually([&] { return metrics->values().size() >= before + expected.size(); }));
    auto values = metrics->values();
    values.erase(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(values, expected);
  }
}

}  // namespace
}  // namespace tolvex::audio
