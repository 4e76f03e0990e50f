// The recorder against a private sound server on the real clock: a tone on
// the microphone and another on the system output end up in one file, an
// unloaded microphone ends its producer, a 44.1 kHz source keeps its pitch.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <variant>

#include "capture/recorder.h"
#include "host/harness.h"
#include "platform/linux/audio.h"
#include "platform/sim/audio.h"
#include "support/pulse_daemon.h"
#include "support/decoded_audio.h"
#include "support/temp_dir.h"
#include "support/tones.h"

namespace tolvex::capture {
namespace {

using namespace std::chrono_literals;
using core::AudioPipelineEvent;

struct PulseRecorderTest : ::testing::Test {
  tolvex::testing::TempDir dir;
  host::testing::HostHarness harness;
  std::unique_ptr<tolvex::testing::PulseDaemon> pulse;
  std::shared_ptr<Recorder> recorder;

  void SetUp() override {
    if (tolvex::testing::system_program("pulseaudio").empty()) GTEST_SKIP() << "pulseaudio is not installed";
  }
  void TearDown() override {
    listeners.clear();
    recorder.reset();
    harness.runtime().shutdown();
    ::unsetenv("PULSE_SERVER");
  }
  // A daemon with a microphone ("mic", remapped from the monitor of the
  // null sink "micsink" at `mic_rate`) and the output "speaker".
  void daemon(std::uint32_t mic_rate = 48'000) {
    const std::string rate = std::to_string(mic_rate);
    pulse = std::make_unique<tolvex::testing::PulseDaemon>(tolvex::testing::PulseDaemonOptions{
        .modules = {
            "module-null-sink sink_name=speaker rate=48000 channels=2 sink_properties=device.description=Speaker",
            "module-null-sink sink_name=micsink rate=" + rate + " channels=1 sink_properties=device.description=MicSink",
            "module-remap-source source_name=mic master=micsink.monitor channels=1 "
            "source_properties=device.description=Microphone",
        }});
    ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    (void)pulse->pactl({"set-default-sink", "speaker"});
    (void)pulse->pactl({"set-default-source", "mic"});
    recorder = std::make_shared<Recorder>(harness.app(), RecorderDevices{platform::linux_impl::make_audio_system(), nullptr});
  }
  // Waits until the server delivers sound from `source`, and keeps that
  // stream open for the test: a null sink renders in blocks as long as the
  // largest latency its streams allow until one asks for less, so without a
  // listener already there a new stream hears nothing for up to two seconds.
  std::vector<std::unique_ptr<platform::AudioCaptureStream>> listeners;
  void wait_for_sound(const std::string& source, bool output = false) {
    auto audio = platform::linux_impl::make_audio_system();
    auto stream = output ? audio->open_output_monitor(source) : audio->open_input(source);
    ASSERT_TRUE(stream.has_value()) << stream.error().message();
    struct Heard {
      std::mutex mutex;
      std::condition_variable changed;
      bool sound = false;
    };
    auto heard = std::make_shared<Heard>();
    ASSERT_TRUE((*stream)
                    ->start({.samples =
                                 [heard](std::span<const float> samples) {
                                   for (float x : samples) {
                                     if (std::fabs(x) > 0.1F) {
                                       std::lock_guard lock(heard->mutex);
                                       heard->sound = true;
                                       heard->changed.notify_all();
                                       return;
                                     }
                                   }
                                 },
                             .ended = {}})
                    .has_value());
    bool sound = false;
    {
      std::unique_lock lock(heard->mutex);
      sound = heard->changed.wait_for(lock, 10s, [&] { return heard->sound; });
    }
    ASSERT_TRUE(sound) << "no sound from " << source;
    listeners.push_back(std::move(*stream));
  }
  records::StartRecordingParams params(records::AudioSources sources) {
    records::StartRecordingParams p;
    p.audio_sources = sources;
    p.microphone = records::AudioDevice{"mic", "Microphone", false, true};
    p.system_output_id = "speaker";
    p.output_path = dir.path() / "meeting";
    return p;
  }
  static platform::sim::DecodedAudio decode(const std::filesystem::path& path) {
    auto d = platform::sim::decode_audio_file(path);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    return d.value_or(platform::sim::DecodedAudio{});
  }
  // The tone's level in [from_s, to_s): the mean over its quarter seconds of
  // the strongest component within 1 % of `hz` (the pipeline's drift control
  // may run a live source up to 1 % fast or slow).
  static double level(const platform::sim::DecodedAudio& d, double from_s, double to_s, double hz) {
    if (d.channels != 1 || d.sample_rate_hz == 0) return 0;
    const auto piece = static_cast<std::size_t>(d.sample_rate_hz / 4);
    double sum = 0;
    int pieces = 0;
    for (auto a = static_cast<std::size_t>(from_s * d.sample_rate_hz);
         a + piece <= std::min(d.samples.size(), static_cast<std::size_t>(to_s * d.sample_rate_hz)); a += piece) {
      double best = 0;
      for (int k = -10; k <= 10; ++k) {
        best = std::max(best, tolvex::testing::tone_level(std::span(d.samples).subspan(a, piece), hz * (1 + k * 0.001),
                                                          static_cast<int>(d.sample_rate_hz)));
      }
      sum += best;
      ++pieces;
    }
    return pieces == 0 ? 0 : sum / pieces;
  }
};

TEST_F(PulseRecorderTest, ToneOnTheMicrophoneAndOnTheSystemOutputMakeOneFile) {
  daemon();
  tolvex::testing::write_tone_wav(dir.path() / "mic.wav", 440, 6, 48'000, 1);
  tolvex::testing::write_tone_wav(dir.path() / "sys.wav", 2'500, 6, 48'000, 2);
  auto mic_player = pulse->play(dir.path() / "mic.wav", "micsink");
  auto sys_player = pulse->play(dir.path() / "sys.wav", "speaker");
  wait_for_sound("mic");
  wait_for_sound("speaker", true);
  auto path = harness.runtime().block_on(recorder->start_capture(params(records::AudioSources::Both)));
  ASSERT_TRUE(path.has_value() && path->has_value()) << (path && !*path ? path->error().display_text() : "");
  std::this_thread::sleep_for(3s);
  auto done = harness.runtime().block_on(recorder->finalize_capture());
  ASSERT_TRUE(done.has_value() && done->has_value());
  EXPECT_EQ((*done)->file_path, **path);
  auto audio = decode(**path);
  EXPECT_EQ(audio.sample_rate_hz, 48'000U);
  EXPECT_EQ(audio.channels, 1U);
  EXPECT_NEAR(static_cast<double>(audio.samples.size()) / 48'000, 3.0, 0.1);
  EXPECT_GT(level(audio, 0.5, 2.5, 440), 0.05);
  EXPECT_GT(level(audio, 0.5, 2.5, 2'500), 0.05);
}

TEST_F(PulseRecorderTest, AnUnloadedMicrophoneEndsItsProducerAndTheFileStaysReadable) {
  daemon();
  tolvex::testing::write_tone_wav(dir.path() / "mic.wav", 440, 6, 48'000, 1);
  auto mic_player = pulse->play(dir.path() / "mic.wav", "micsink");
  wait_for_sound("mic");
  auto events = harness.runtime().block_on(recorder->subscribe_pipeline_events());
  ASSERT_TRUE(events.has_value());
  auto path = harness.runtime().block_on(recorder->start_capture(params(records::AudioSources::Both)));
  ASSERT_TRUE(path.has_value() && path->has_value());
  // The recording is as long as the time from here to the finalize, which
  // includes pactl's run: on a loaded machine that alone can take a few
  // hundred milliseconds.
  const auto recording_from = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(1s);
  (void)pulse->pactl({"unload-module", "module-remap-source"});
  std::this_thread::sleep_for(1s);
  const double recorded_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - recording_from).count();
  auto done = harness.runtime().block_on(recorder->finalize_capture());
  ASSERT_TRUE(done.has_value() && done->has_value());

  std::vector<std::string> stops;
  auto drain = [&]() -> runtime::Awaitable<void> {
    for (;;) {
      auto e = co_await events->recv();
      if (!e) co_return;
      if (const auto* s = std::get_if<AudioPipelineEvent::ProducerStopped>(&e->value)) {
        stops.push_back(std::string(core::audio_source_name(s->source)) + ": " + s->error.value_or("-"));
      }
      if (std::holds_alternative<AudioPipelineEvent::Stopped>(e->value)) co_return;
    }
  };
  ASSERT_TRUE(harness.runtime().block_on(drain()).has_value());
  EXPECT_EQ(stops, (std::vector<std::string>{"Microphone: device disconnected: Microphone", "SystemAudio: -"}));
  auto audio = decode(**path);
  EXPECT_NEAR(static_cast<double>(audio.samples.size()) / 48'000, recorded_s, 0.15);
  EXPECT_GT(level(audio, 0.3, 0.9, 440), 0.05);
}

TEST_F(PulseRecorderTest, A44kHzSourceRecordsAtTheRightPitchAndLength) {
  daemon(44'100);
  tolvex::testing::write_tone_wav(dir.path() / "mic.wav", 1'000, 5, 44'100, 1);
  auto mic_player = pulse->play(dir.path() / "mic.wav", "micsink");
  wait_for_sound("mic");
  auto path = harness.runtime().block_on(recorder->start_capture(params(records::AudioSources::Microphone)));
  ASSERT_TRUE(path.has_value() && path->has_value());
  std::this_thread::sleep_for(2s);
  auto done = harness.runtime().block_on(recorder->finalize_capture());
  ASSERT_TRUE(done.has_value() && done->has_value());
  auto audio = decode(**path);
  EXPECT_NEAR(static_cast<double>(audio.samples.size()) / 48'000, 2.0, 0.1);
  EXPECT_GT(level(audio, 0.3, 1.7, 1'000), 0.1);
  EXPECT_LT(level(audio, 0.3, 1.7, 1'000.0 * 48'000 / 44'100), 0.05);  // not played 8.8 % fast
}

}  // namespace
}  // namespace tolvex::capture
