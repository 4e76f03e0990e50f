// The audio layer: the simulated devices of a manifest with their faults,
// and the sound server's devices and streams against a private daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/linux/audio.h"
#include "platform/sim/audio.h"
#include "support/decoded_audio.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/tones.h"

namespace tolvex::platform {
namespace {

using namespace std::chrono_literals;

// What a stream delivered until it ended or the wait ran out.
struct Capture {
  // The callbacks write the three fields below under this mutex, from wherever the stream calls
  // them. A test that reads the fields directly takes the mutex while the stream runs, and goes
  // without it after stop().
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<float> samples;
  // One entry per samples callback, counted in samples and not in frames: 10 ms of 44.1 kHz stereo
  // would be 882.
  std::vector<std::size_t> fragment_sizes;
  std::optional<AudioStreamEnd> end;

  // Both callbacks hold a bare pointer to this Capture, so it must stay alive and in place for as
  // long as the stream can call them.
  AudioStreamCallbacks callbacks() {
    return {.samples =
                [this](std::span<const float> s) {
                  std::lock_guard lock(mutex);
                  // The span is just a view of the stream's data, so the samples are copied before
                  // the callback returns.
                  samples.insert(samples.end(), s.begin(), s.end());
                  fragment_sizes.push_back(s.size());
                  changed.notify_all();
                },
            .ended =
                [this](AudioStreamEnd e) {
                  std::lock_guard lock(mutex);
                  end = std::move(e);
                  changed.notify_all();
                }};
  }
  // Waits until a sample louder than `level` came (or the stream ended, or `limit`
  // passed); answers its index, rounded down to its frame of `channels`, or the
  // count so far when none came.
  std::size_t wait_for_sound(float level, std::size_t channels, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    // `at` lives outside the predicate, so each wake goes on where the last scan stopped instead
    // of searching all the samples again.
    std::size_t at = 0;
    // The result of the wait is dropped: after a timeout the caller gets the count so far and has
    // to check for itself that enough came.
    changed.wait_for(lock, limit, [&] {
      for (; at < samples.size(); ++at) {
        if (std::fabs(samples[at]) > level) return true;
      }
      return end.has_value();
    });
    // With 2 channels a hit at index 7 gives 7 - 1 = 6, the left sample of that frame. `channels`
    // must not be zero.
    return at - at % channels;
  }
  // Waits until `n` samples came or the stream ended.
  void wait_for(std::size_t n, std::chrono::seconds limit = 10s) {
    std::unique_lock lock(mutex);
    changed.wait_for(lock, limit, [&] { return samples.size() >= n || end.has_value(); });
  }
};

sim::SimAudioManifest manifest_of(std::string_view text, const std::filesystem::path& base = ".") {
  // Relative file names in the manifest are looked up under `base`, which is why tests with a
  // sound file pass their temporary folder.
  auto m = sim::parse_audio_manifest(text, base);
  // EXPECT and not ASSERT, because ASSERT needs a function returning void. A bad manifest marks
  // the test failed and the caller goes on with an empty one.
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().message());
  return m.value_or(sim::SimAudioManifest{});
}

TEST(SimAudio, ManifestErrorsAreClear) {
  struct Case {
    std::string_view text;
    std::string_view error_part;
  };
  // One case each for an unknown word, a number out of range, a missing key and a document of the
  // wrong shape. The second part needs to appear just somewhere in the message.
  const Case cases[] = {
      {R"({"pacing": "fast"})", "unknown pacing \"fast\""},
      {R"({"inputs": [{"id": "m", "name": "M", "rate": 0}]})", "device m: rate and channels must be positive"},
      {R"({"inputs": [{"name": "M"}]})", "id"},
      {R"([1])", "audio manifest"},
  };
  for (const auto& c : cases) {
    auto m = sim::parse_audio_manifest(c.text, ".");
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_NE(m.error().message().find(c.error_part), std::string::npos) << m.error().message();
  }
}

TEST(SimAudio, ListsOpensAndFailsAsScripted) {
  auto audio = sim::make_audio_system(manifest_of(R"({"pacing": "unpaced",
      "inputs": [{"id": "a", "name": "Mic A"}, {"id": "b", "name": "Mic B", "default": true},
                 {"id": "locked", "name": "Locked", "open_error": "permission denied"}],
      "outputs": [{"id": "spk", "name": "Speakers", "default": true, "rate": 44100, "channels": 2}]})"));
  auto inputs = audio->list_inputs();
  ASSERT_TRUE(inputs.has_value());
  // The list keeps the manifest's order, and a device with an open_error is still listed: its
  // fault shows when it is opened.
  EXPECT_EQ(*inputs, (std::vector<AudioEndpoint>{{"a", "Mic A", false}, {"b", "Mic B", true},
                                                {"locked", "Locked", false}}));

  // No id and the id "DEFAULT" both mean the device marked as default, here the second one, so
  // taking the first of the list would fail.
  for (std::optional<std::string> id : {std::optional<std::string>(), std::optional<std::string>("DEFAULT")}) {
    auto stream = audio->open_input(id);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ((*stream)->device_name(), "Mic B");
  }
  EXPECT_EQ(audio->open_input("locked").error().message(), "permission denied");
  EXPECT_EQ(audio->open_input("gone").error().message(), "no such input device: gone");
  // An unknown output falls back to the default one, where the unknown input above is an error.
  auto sys = audio->open_output_monitor("unknown-output");
  ASSERT_TRUE(sys.has_value());
  EXPECT_EQ((*sys)->device_name(), "Speakers");
  EXPECT_EQ((*sys)->format(), (AudioStreamFormat{44'100, 2}));

  // A scripted enumeration error wins over the devices: the list fails although an input is there.
  auto failing = sim::make_audio_system(manifest_of(R"({"enumeration_error": "no audio service",
      "inputs": [{"id": "a", "name": "A"}]})"));
  EXPECT_EQ(failing->list_inputs().error().message(), "no audio service");
  EXPECT_EQ(failing->list_outputs().error().message(), "no audio service");
}

TEST(SimAudio, StreamsTheFileThenSilenceAndEndsAtTheUnplug) {
  testing::TempDir dir;
  testing::write_tone_wav(dir.path() / "tone.wav", 1'000, 0.5, 16'000, 1);
  auto audio = sim::make_audio_system(manifest_of(R"({"pacing": "unpaced",
      "inputs": [{"id": "m", "name": "Desk Mic", "file": "tone.wav", "announced_rate": 16100, "unplug_at_ms": 1000}]})",
                                                  dir.path()));
  auto stream = audio->open_input("m");
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  // The format repeats the announced 16100, while the samples below come at the file's real 16000.
  // This is how a device that misstates its rate is played.
  EXPECT_EQ((*stream)->format(), (AudioStreamFormat{16'100, 1}));
  Capture capture;
  ASSERT_TRUE((*stream)->start(capture.callbacks()).has_value());
  // More samples than the script can deliver, so the wait returns at the end of the stream, or
  // after its 10 s limit.
  capture.wait_for(1'000'000);
  (*stream)->stop();
  ASSERT_TRUE(capture.end.has_value());
  EXPECT_TRUE(capture.end->disconnected);
  // One second at the real rate, 10 ms at a time: the tone's half second,
  // then silence.
  ASSERT_EQ(capture.samples.size(), 16'000U);
  // 10 ms at the real rate is 160 samples; the announced rate would give 161.
  EXPECT_EQ(capture.fragment_sizes.front(), 160U);
  // Half a second at 16000 is 8000 samples of tone. The silence is measured from sample 9000 on,
  // leaving 1000 samples around the tone's end out of both checks.
  EXPECT_NEAR(testing::tone_level(std::span(capture.samples).first(8'000), 1'000, 16'000), 0.5, 0.02);
  EXPECT_LT(testing::tone_level(std::span(capture.samples).last(7'000), 1'000, 16'000), 0.001);
}

TEST(SimAudio, AStallHoldsDeliveryBackAndThenBringsItAll) {
  auto audio = sim::make_audio_system(manifest_of(R"({"pacing": "unpaced",
      "inputs": [{"id": "m", "name": "M", "stall_at_ms": 100, "stall_for_ms": 200, "unplug_at_ms": 500}]})"));
  auto stream = audio->open_input("m");
  ASSERT_TRUE(stream.has_value());
  Capture capture;
  ASSERT_TRUE((*stream)->start(capture.callbacks()).has_value());
  capture.wait_for(1'000'000);
  (*stream)->stop();
  // The manifest names no rate: 500 ms giving 24000 samples means 48000 a second on one channel,
  // or 480 in each 10 ms fragment.
  EXPECT_EQ(capture.samples.size(), 24'000U);  // nothing lost
  // 10 fragments before the stall, one with the stall's 20 fragments and its
  // own, then 19 more.
  ASSERT_EQ(capture.fragment_sizes.size(), 30U);
  // The sizes agree with the total: 10 + 21 + 19 = 50 fragments' worth, times 480, is 24000.
  EXPECT_EQ(capture.fragment_sizes[10], 21U * 480U);
}

TEST(SimAudio, AFileThatCannotBeDecodedFailsTheOpen) {
  testing::TempDir dir;
  {
    // The stream is a temporary, so the file is written and closed by the end of this statement,
    // before the device is opened.
    std::ofstream(dir.path() / "noise.wav") << "not a sound file";
  }
  auto audio = sim::make_audio_system(manifest_of(R"({"inputs": [{"id": "m", "name": "M", "file": "noise.wav"}]})",
                                                  dir.path()));
  auto stream = audio->open_input("m");
  ASSERT_FALSE(stream.has_value());
  EXPECT_NE(stream.error().message().find("noise.wav"), std::string::npos) << stream.error().message();
}

// ---- the sound server ----

class PulseAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test tries to start a daemon that is
    // not there.
    if (testing::system_program("pulseaudio").empty()) GTEST_SKIP() << "pulseaudio is not installed (scripts/setup)";
  }
  // Points this process's clients at the daemon for the test.
  void use(const testing::PulseDaemon& pulse) { ::setenv("PULSE_SERVER", pulse.server().c_str(), 1); }
  // Runs after a failed assertion too, so a later test does not inherit the address of a daemon
  // that has gone.
  void TearDown() override { ::unsetenv("PULSE_SERVER"); }
};

TEST_F(PulseAudio, ListsTheServersDevicesWithoutMonitorsAndMarksTheDefaults) {
  testing::PulseDaemon pulse({.modules = {
                                  "module-null-sink sink_name=speaker sink_properties=device.description=Speaker",
                                  "module-null-sink sink_name=headset sink_properties=device.description=Headset",
                                  "module-remap-source source_name=mic master=speaker.monitor "
                                  "source_properties=device.description=Microphone",
                                  "module-null-source source_name=line description=Line",
                              }});
  // Set before the audio system is made, so that its connection goes to the private daemon and not
  // to the user's own.
  use(pulse);
  (void)pulse.pactl({"set-default-sink", "headset"});
  (void)pulse.pactl({"set-default-source", "line"});
  auto audio = linux_impl::make_audio_system();
  auto inputs = audio->list_inputs();
  ASSERT_TRUE(inputs.has_value()) << inputs.error().message();
  // Each null sink brings a monitor source, speaker.monitor and headset.monitor, and neither may
  // show up here. The defaults were set to the last device of each kind, so marking the first
  // would fail.
  EXPECT_EQ(*inputs, (std::vector<AudioEndpoint>{{"mic", "Microphone", false}, {"line", "Line", true}}));
  auto outputs = audio->list_outputs();
  ASSERT_TRUE(outputs.has_value()) << outputs.error().message();
  EXPECT_EQ(*outputs, (std::vector<AudioEndpoint>{{"speaker", "Speaker", false}, {"headset", "Headset", true}}));
  EXPECT_EQ(audio->open_input("nothing").error().message(), "no such input device: nothing");
}

TEST_F(PulseAudio, RecordsWhatAnOutputPlaysAtItsOwnRateAndEndsWhenTheDeviceGoes) {
  testing::PulseDaemon pulse({.modules = {"module-null-sink sink_name=speaker rate=44100 channels=2 "
                                          "sink_properties=device.description=Speaker"}});
  use(pulse);
  testing::TempDir dir;
  // Three seconds leave room for the 1.25 s the test needs after the first sound.
  testing::write_tone_wav(dir.path() / "tone.wav", 440, 3, 44'100, 2);
  auto audio = linux_impl::make_audio_system();
  auto stream = audio->open_output_monitor(std::nullopt);
  ASSERT_TRUE(stream.has_value()) << stream.error().message();
  EXPECT_EQ((*stream)->format(), (AudioStreamFormat{44'100, 2}));
  EXPECT_EQ((*stream)->device_name(), "Speaker");
  Capture capture;
  // Capture starts before the player, so the beginning of the tone cannot be missed; what comes
  // first is silence.
  ASSERT_TRUE((*stream)->start(capture.callbacks()).has_value());
  // 80 ms of the player's buffering: with the default 20 ms a player held back
  // on a loaded machine left gaps of silence in the tone (a level of 0.23).
  auto player = pulse.play(dir.path() / "tone.wav", "speaker", 80);
  // The player starts after the capture, later still on a loaded machine: the tone is
  // measured over the second that follows its first quarter second.
  constexpr std::size_t kSecond = 44'100 * 2;
  // 0.05 lies above silence and well below the tone, which must measure over 0.3 further down.
  const std::size_t heard = capture.wait_for_sound(0.05F, 2);
  capture.wait_for(heard + kSecond * 5 / 4);
  {
    std::lock_guard lock(capture.mutex);
    // The waits do not report a timeout, so this check stands between a short capture and the
    // indexing below. It asks for 88200 * 5 / 4 = 110250 samples after the first sound.
    ASSERT_GE(capture.samples.size(), heard + kSecond * 5 / 4) << "the tone was not heard for 1.25 s";
    std::vector<float> left;
    // `heard` and kSecond / 4 = 22050 are both even, so the loop starts on a left sample and steps
    // over the right ones. It collects 44100 values, one second of one channel.
    for (std::size_t i = heard + kSecond / 4; i < heard + kSecond * 5 / 4; i += 2) left.push_back(capture.samples[i]);
    EXPECT_GT(testing::tone_level(left, 440, 44'100), 0.3);
    // 660 Hz is the control: a loud noise could pass the check at 440, but would show here as
    // well.
    EXPECT_LT(testing::tone_level(left, 660, 44'100), 0.03);
    // No fragment may hold more than a tenth of a second, 8820 samples.
    EXPECT_LE(*std::max_element(capture.fragment_sizes.begin(), capture.fragment_sizes.end()), 44'100U * 2 / 10);
  }
  (void)pulse.pactl({"unload-module", "module-null-sink"});
  // A count that is out of reach, so this waits for the end that unloading the sink should bring.
  capture.wait_for(1'000'000'000);
  {
    std::lock_guard lock(capture.mutex);
    ASSERT_TRUE(capture.end.has_value());
    EXPECT_TRUE(capture.end->disconnected) << capture.end->message;
  }
  (*stream)->stop();
}

TEST_F(PulseAudio, NoServerIsAClearError) {
  testing::TempDir dir;
  ::setenv("PULSE_SERVER", ("unix:" + (dir.path() / "none").string()).c_str(), 1);
  auto audio = linux_impl::make_audio_system();
  auto inputs = audio->list_inputs();
  ASSERT_FALSE(inputs.has_value());
  // Just the prefix is compared; the rest of the text is left open.
  EXPECT_TRUE(inputs.error().message().starts_with("sound server: ")) << inputs.error().message();
}

}  // namespace
}  // namespace tolvex::platform
