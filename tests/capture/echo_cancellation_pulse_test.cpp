// Echo cancellation against a private sound server, on the real clock: the
// far end plays into the system output and reaches the microphone 40 ms
// later at -6 dB through a loopback, as a loudspeaker's echo does; the
// cancelled microphone is measured in 1 s windows against the same
// microphone taken by a second pipeline without the system audio. A second
// fixture plays the far end and its echo from one file, so that the echo
// path holds still as an acoustic one does.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <fstream>
#include <map>
#include <mutex>

#include "audio/pipeline.h"
#include "audio/resampler.h"
#include "audio/signals.h"
#include "capture/device_producer.h"
#include "host/harness.h"
#include "platform/linux/audio.h"
#include "support/eventually.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/wav.h"

namespace tolvex::capture {
namespace {

using namespace std::chrono_literals;
using core::AudioSourceKind;

constexpr std::uint32_t kRate = 48'000;

// 16-bit PCM at 48 kHz, one channel per vector (all of one length), interleaved.
void write_wav(const std::filesystem::path& path, const std::vector<const std::vector<float>*>& channels) {
  std::ofstream out(path, std::ios::binary);
  const auto count = static_cast<std::uint16_t>(channels.size());
  const std::size_t length = channels.front()->size();
  tolvex::testing::write_wav_header(out, kRate, count, static_cast<std::uint64_t>(length) * count);
  for (std::size_t i = 0; i < length; ++i) {
    for (const auto* channel : channels) {
      const auto s = tolvex::testing::to_i16((*channel)[i]);
      out.write(reinterpret_cast<const char*>(&s), 2);
    }
  }
}

std::vector<float> voice_48k(const std::string& text) {
  const auto pcm = audio::testing::speech(text);
  return audio::audio_resampler::resample_linear(pcm.samples, 1, pcm.rate, 1, kRate);
}

// `voice` repeated to fill [from_s, to_s) of `into`.
void put(std::vector<float>& into, std::size_t from_s, std::size_t to_s, const std::vector<float>& voice) {
  for (std::size_t i = from_s * kRate, k = 0; i < to_s * kRate; ++i, ++k) into[i] = voice[k % voice.size()];
}

// The energy of each channel per 10 ms frame, by the frame's presentation time.
// The far end: 14 s of speech, 20 s of silence, 14 s of speech; the near
// end talks over its last 8 s.
std::pair<std::vector<float>, std::vector<float>> far_and_near() {
  const auto far_voice = voice_48k(
      "The quick brown fox jumps over the lazy dog. Meetings start at nine in the morning, and the report "
      "arrives after the upload is finished.");
  const auto near_voice = voice_48k(
      "Hello everyone, thanks for joining. Today we review the quarterly numbers and plan the next release.");
  std::vector<float> far(48 * kRate, 0.0F);
  std::vector<float> near(48 * kRate, 0.0F);
  put(far, 0, 14, far_voice);
  put(far, 34, 48, far_voice);
  put(near, 40, 48, near_voice);
  return {std::move(far), std::move(near)};
}

class Collector final : public audio::AudioConsumer {
 public:
  struct Energy {
    double left = 0;
    double right = 0;
    std::vector<float> samples;  // the left channel
  };
  runtime::Awaitable<Result<void>> process(const audio::ProcessedFrame& frame) override {
    Energy e;
    for (std::size_t i = 0; i < audio::kFrameSamplesPerChannel; ++i) {
      e.left += static_cast<double>(frame.samples[2 * i]) * static_cast<double>(frame.samples[2 * i]);
      e.right += static_cast<double>(frame.samples[2 * i + 1]) * static_cast<double>(frame.samples[2 * i + 1]);
      e.samples.push_back(frame.samples[2 * i]);
    }
    std::lock_guard lock(mutex_);
    frames_[frame.presentation_time] = e;
    co_return Result<void>{};
  }
  std::string name() const override { return "collector"; }
  runtime::Awaitable<Result<void>> flush() override { co_return Result<void>{}; }

  std::map<std::chrono::system_clock::time_point, Energy> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::size_t count() const {
    std::lock_guard lock(mutex_);
    return frames_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::chrono::system_clock::time_point, Energy> frames_;
};

struct EchoPulseTest : ::testing::Test {
  tolvex::testing::TempDir dir;
  host::testing::HostHarness harness;
  std::unique_ptr<tolvex::testing::PulseDaemon> pulse;

  void SetUp() override {
    if (tolvex::testing::system_program("pulseaudio").empty()) GTEST_SKIP() << "pulseaudio is not installed";
    pulse = std::make_unique<tolvex::testing::PulseDaemon>(tolvex::testing::PulseDaemonOptions{
        .modules = {
            "module-null-sink sink_name=speaker rate=48000 channels=2 sink_properties=device.description=Speaker",
            "module-null-sink sink_name=micsink rate=48000 channels=1 sink_properties=device.description=MicSink",
            "module-remap-source source_name=mic master=micsink.monitor channels=1 "
            "source_properties=device.description=Microphone",
            "module-loopback source=speaker.monitor sink=micsink latency_msec=40 source_dont_move=true "
            "sink_dont_move=true",
        }});
    ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    (void)pulse->pactl({"set-sink-volume", "micsink", "-6dB"});
  }
  void TearDown() override {
    harness.runtime().shutdown();
    ::unsetenv("PULSE_SERVER");
  }

  // The system audio's stream: the monitor of the server's output.
  virtual Result<std::unique_ptr<platform::AudioCaptureStream>> open_system(platform::AudioSystem& audio) {
    return audio.open_output_monitor("speaker");
  }

  // A pipeline over the server's microphone and, with `system`, the system audio.
  std::unique_ptr<audio::AudioPipeline> pipeline(bool system, const std::shared_ptr<Collector>& collector) {
    auto audio = platform::linux_impl::make_audio_system();
    auto p = audio::AudioPipeline::create(harness.runtime(), {});
    EXPECT_TRUE(p.has_value());
    for (AudioSourceKind source : {AudioSourceKind::Microphone, AudioSourceKind::SystemAudio}) {
      if (source == AudioSourceKind::SystemAudio && !system) continue;
      auto stream = source == AudioSourceKind::Microphone ? audio->open_input("mic") : open_system(*audio);
      EXPECT_TRUE(stream.has_value()) << stream.error().message();
      const auto f = (*stream)->format();
      auto sink = (*p)->add_source(source, {f.sample_rate_hz, f.channels});
      EXPECT_TRUE(sink.has_value());
      auto producer = std::make_shared<DeviceProducer>(source, std::move(*stream), *sink, nullptr);
      EXPECT_TRUE((*p)->attach_producer(source, producer).has_value());
    }
    harness.runtime().block_on((*p)->processor()->add_consumer(collector, 1'000));
    return std::move(*p);
  }
};

// Per 1 s window of a double-talk stretch: how the near end's own signal
// fits into the microphone as it came in (`heard`) and into the cancelled one
// (`cleaned`), both starting about 1 s before the near end's first sample
// (`near`, which starts at the stretch's second 0). Each 100 ms of a window
// is fitted apart, by a least-squares filter of kFitTaps taps around where
// the near end lines up best there: each pipeline's drift interpolator moves
// the near end by its own ratio (by up to a few samples within a second) and
// shapes it by its fractional phase, which a single gain at one lag per
// second left unfitted (7-19 dB of the near end, read as echo). The rest of
// each signal is the echo. The near end's change is the ratio of the fitted
// near end's energies; the echo loss, counting as echo whatever the canceller
// did to the near end beyond such a short filter, is at least the one given.
struct DoubleTalkWindow {
  double near_change_db = 0;
  double echo_loss_db = 0;
};
constexpr std::size_t kFitTaps = 9;
constexpr std::size_t kFitSamples = kRate / 10;
std::vector<DoubleTalkWindow> double_talk(const std::vector<float>& near, const std::vector<float>& heard,
                                          const std::vector<float>& cleaned, std::size_t windows) {
  // Over near[from, to) against x from `lag` on.
  auto correlation = [&](const std::vector<float>& x, std::size_t lag, std::size_t from, std::size_t to,
                         std::size_t stride) {
    double c = 0;
    for (std::size_t i = from; i < to && lag + i < x.size(); i += stride) {
      c += static_cast<double>(near[i]) * static_cast<double>(x[lag + i]);
    }
    return c;
  };
  auto best_lag = [&](const std::vector<float>& x, std::size_t lag_from, std::size_t lag_to, std::size_t from,
                      std::size_t to, std::size_t stride) {
    std::size_t lag = lag_from;
    double top = -1e300;
    for (std::size_t l = lag_from; l < lag_to; ++l) {
      if (const double c = correlation(x, l, from, to, stride); c > top) top = c, lag = l;
    }
    return lag;
  };
  struct Fit {
    double near = 0, rest = 0;  // the fitted near end's energy and the rest's
  };
  // x[lag + i] ~ sum_j h[j] near[i + half - j] over [from, to): the normal
  // equations, solved.
  auto fit_part = [&](const std::vector<float>& x, std::size_t lag, std::size_t from, std::size_t to) {
    constexpr std::size_t half = kFitTaps / 2;
    std::array<std::array<double, kFitTaps + 1>, kFitTaps> a{};
    double xx = 0;
    from = std::max(from, half);
    to = std::min(to, near.size() - half);
    for (std::size_t i = from; i < to && lag + i < x.size(); ++i) {
      const double v = x[lag + i];
      xx += v * v;
      for (std::size_t j = 0; j < kFitTaps; ++j) {
        const double nj = near[i + half - j];
        a[j][kFitTaps] += nj * v;
        for (std::size_t k = 0; k < kFitTaps; ++k) a[j][k] += nj * static_cast<double>(near[i + half - k]);
      }
    }
    const auto rhs = a;
    for (std::size_t c = 0; c < kFitTaps; ++c) {  // Gauss-Jordan; the matrix is a Gram one
      if (std::fabs(a[c][c]) < 1e-30) return Fit{0, xx};
      for (std::size_t r = 0; r < kFitTaps; ++r) {
        if (r == c) continue;
        const double m = a[r][c] / a[c][c];
        for (std::size_t k = c; k <= kFitTaps; ++k) a[r][k] -= m * a[c][k];
      }
    }
    // The fitted part's energy is h . (N^T x).
    double fitted = 0;
    for (std::size_t j = 0; j < kFitTaps; ++j) fitted += a[j][kFitTaps] / a[j][j] * rhs[j][kFitTaps];
    return Fit{fitted, xx - fitted};
  };
  auto fit = [&](const std::vector<float>& x, std::size_t coarse, std::size_t w) {
    const std::size_t lag = best_lag(x, coarse - 960, coarse + 960, w * kRate, (w + 1) * kRate, 2);
    Fit sum;
    for (std::size_t from = w * kRate; from < (w + 1) * kRate; from += kFitSamples) {
      const std::size_t to = from + kFitSamples;
      const Fit part = fit_part(x, best_lag(x, lag - 48, lag + 48, from, to, 1), from, to);
      sum.near += part.near;
      sum.rest += part.rest;
    }
    return sum;
  };
  const std::size_t coarse_cleaned = best_lag(cleaned, kRate / 2, kRate * 3 / 2, kRate, 2 * kRate, 4);
  const std::size_t coarse_heard = best_lag(heard, kRate / 2, kRate * 3 / 2, kRate, 2 * kRate, 4);
  std::vector<DoubleTalkWindow> out;
  for (std::size_t w = 0; w < windows; ++w) {
    const Fit o = fit(cleaned, coarse_cleaned, w);
    const Fit i = fit(heard, coarse_heard, w);
    out.push_back({10 * std::log10(std::max(o.near, 1e-12) / std::max(i.near, 1e-12)),
                   10 * std::log10(std::max(i.rest, 1e-12) / std::max(o.rest, 1e-12))});
  }
  return out;
}

// Ten times the log of x over y, both floored so that silence reads finite.
double db(double x, double y) { return 10 * std::log10(std::max(x, 1e-12) / std::max(y, 1e-12)); }

// Energies per 1 s window from the far end's first sound in `cancelled` (the
// run with the system audio) on: the far end's, the cancelled microphone's,
// and the microphone's as it came in (`plain`, the run without it).
struct Windows {
  struct Window {
    double far = 0, out = 0, in = 0;
  };
  std::chrono::system_clock::time_point onset;
  std::vector<Window> windows;
};
std::optional<Windows> windows_from_onset(
    const std::map<std::chrono::system_clock::time_point, Collector::Energy>& cancelled,
    const std::map<std::chrono::system_clock::time_point, Collector::Energy>& plain, std::size_t count) {
  auto onset = std::find_if(cancelled.begin(), cancelled.end(), [](const auto& f) { return f.second.right > 480 * 1e-4; });
  if (onset == cancelled.end()) return std::nullopt;
  Windows out{.onset = onset->first, .windows = std::vector<Windows::Window>(count)};
  auto index = [&](std::chrono::system_clock::time_point t) -> std::optional<std::size_t> {
    if (t < out.onset) return std::nullopt;
    const auto w = static_cast<std::size_t>((t - out.onset) / 1s);
    return w < count ? std::optional<std::size_t>(w) : std::nullopt;
  };
  for (const auto& [t, e] : cancelled) {
    if (auto w = index(t)) out.windows[*w].far += e.right, out.windows[*w].out += e.left;
  }
  for (const auto& [t, e] : plain) {
    if (auto w = index(t)) out.windows[*w].in += e.left;
  }
  return out;
}

// The cancelled (left) channel of the collected frames from `from` on.
std::vector<float> left_from(const std::map<std::chrono::system_clock::time_point, Collector::Energy>& frames,
                             std::chrono::system_clock::time_point from) {
  std::vector<float> x;
  for (auto it = frames.lower_bound(from); it != frames.end(); ++it) {
    x.insert(x.end(), it->second.samples.begin(), it->second.samples.end());
  }
  return x;
}

TEST_F(EchoPulseTest, EchoIsCancelledFromTheSecondSecondAndWithinASecondAfterAPause) {
  const auto [far, near] = far_and_near();
  write_wav(dir.path() / "far.wav", {&far});
  write_wav(dir.path() / "near.wav", {&near});

  auto cancelled = std::make_shared<Collector>();
  auto plain = std::make_shared<Collector>();
  auto with_echo = pipeline(true, cancelled);
  auto microphone_only = pipeline(false, plain);
  ASSERT_TRUE(with_echo->start().has_value());
  ASSERT_TRUE(microphone_only->start().has_value());
  auto far_player = pulse->play(dir.path() / "far.wav", "speaker");
  auto near_player = pulse->play(dir.path() / "near.wav", "micsink");
  ASSERT_TRUE(tolvex::testing::eventually([&] { return cancelled->frames().size() >= 5'100; }, 90s));
  harness.runtime().block_on(with_echo->stop(core::AudioStopReason{core::AudioStopReason::UserRequested{}}));
  harness.runtime().block_on(microphone_only->stop(core::AudioStopReason{core::AudioStopReason::UserRequested{}}));
  const auto echo_stats = with_echo->processor()->echo_stats();

  // Windows from the far end's first sound on.
  const auto a = cancelled->frames();
  const auto b = plain->frames();
  const auto measured = windows_from_onset(a, b, 48);
  ASSERT_TRUE(measured.has_value()) << "the far end was never heard";
  const auto t0 = measured->onset;
  const auto& windows = measured->windows;
  EXPECT_TRUE(echo_stats.delay_ms.has_value()) << "the sound server's latencies gave no delay";
  std::cout << "delay given to the canceller " << echo_stats.delay_ms.value_or(-1) << " ms; frames processed "
            << echo_stats.processed_frames << ", skipped " << echo_stats.skipped_frames << "\nERLE per second:";
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const bool far_end = w < 14 || w >= 34;
    std::cout << " " << w << ":";
    if (!far_end) {
      std::cout << "-";
      continue;
    }
    std::cout << std::lround(db(windows[w].in, windows[w].out));
  }
  std::cout << "\n";
  // Converged from the sixth second of far-end speech, and again within a
  // second of its return after the pause. Runs here fall in two kinds: most
  // reach 45-50 dB in the second second, about one in three (alone, on an
  // idle machine) stays at 16-26 dB up to the fourth window (index 3) and
  // reaches 40-52 dB only in the fifth (index 4), and on a loaded machine one
  // was still at 18.8 dB there and at 51 dB a second later: the loopback's
  // 40 ms lies outside what the streams report, so the filter finds it itself.
  // The fixture with a known delay (the frame processor's own test) holds from
  // the second second.
  for (std::size_t w : {5U, 6U, 7U, 8U, 9U, 10U, 11U, 12U, 35U, 36U, 37U, 38U, 39U}) {
    SCOPED_TRACE(w);
    EXPECT_GE(db(windows[w].in, windows[w].out), 20.0);
  }
  // Double talk, the near end's seconds 1-6 (its first and last second hold
  // the windows' edges), printed.
  const std::vector<float> near_alone(near.begin() + 40 * kRate, near.end());
  const auto talk = double_talk(near_alone, left_from(b, t0 + 39s), left_from(a, t0 + 39s), 7);
  for (std::size_t w = 1; w < talk.size(); ++w) {
    std::cout << "double talk " << 40 + w << ": near end " << talk[w].near_change_db << " dB, echo loss at least "
              << talk[w].echo_loss_db << " dB\n";
  }
  far_player.reset();
  near_player.reset();
}



// An acoustic echo with a path that holds still: one player writes a stereo
// file into one sink, the far end on its left channel and, on its right, the
// far end 40 ms later at -6 dB plus the near end; the system audio and the
// microphone are the two channels of that sink's monitor, so both come from
// one clock.
struct EchoRoomTest : EchoPulseTest {
  void SetUp() override {
    if (tolvex::testing::system_program("pulseaudio").empty()) GTEST_SKIP() << "pulseaudio is not installed";
    pulse = std::make_unique<tolvex::testing::PulseDaemon>(tolvex::testing::PulseDaemonOptions{
        .modules = {
            "module-null-sink sink_name=room rate=48000 channels=2 sink_properties=device.description=Room",
            "module-remap-source source_name=far master=room.monitor master_channel_map=front-left "
            "channels=1 channel_map=mono source_properties=device.description=FarEnd",
            "module-remap-source source_name=mic master=room.monitor master_channel_map=front-right "
            "channels=1 channel_map=mono source_properties=device.description=Microphone",
        }});
    ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
  }

  // The far end is one channel of the room's monitor, the microphone the other.
  Result<std::unique_ptr<platform::AudioCaptureStream>> open_system(platform::AudioSystem& audio) override {
    return audio.open_input("far");
  }
};

TEST_F(EchoRoomTest, EchoIsCancelledFromTheSecondSecondAfterAPauseAndThroughDoubleTalk) {
  const auto [far, near] = far_and_near();
  const auto mic = audio::testing::sum(near, audio::testing::echo_of(far, kRate * 40 / 1000, 0.5F));
  write_wav(dir.path() / "room.wav", {&far, &mic});

  auto cancelled = std::make_shared<Collector>();
  auto plain = std::make_shared<Collector>();
  auto with_echo = pipeline(true, cancelled);
  auto microphone_only = pipeline(false, plain);
  ASSERT_TRUE(with_echo->start().has_value());
  ASSERT_TRUE(microphone_only->start().has_value());
  // The player buffers 80 ms, so that on a loaded machine it does not leave
  // gaps (which would still hit both channels alike).
  auto player = pulse->play(dir.path() / "room.wav", "room", 80);
  // How far drift control moves the two streams against each other: the
  // difference of the sources' offsets, from the third second on. A source
  // padded on a loaded machine is lined up again by silence, which is no
  // drift control's doing: the measure goes on from where it was.
  std::optional<double> path_last;
  std::uint64_t padded_last = 0;
  double path_base = 0, path_low = 0, path_high = 0;
  // And the range of delays the canceller was given.
  double delay_low = 1e9, delay_high = -1e9;
  ASSERT_TRUE(tolvex::testing::eventually(
      [&] {
        if (const auto d = with_echo->processor()->echo_stats().delay_ms) {
          delay_low = std::min(delay_low, *d);
          delay_high = std::max(delay_high, *d);
        }
        const auto m = with_echo->processor()->source_stats(AudioSourceKind::Microphone);
        const auto s = with_echo->processor()->source_stats(AudioSourceKind::SystemAudio);
        if (m && s && cancelled->count() >= 300) {
          const double path = m->drift_offset_samples - s->drift_offset_samples;
          const std::uint64_t padded = m->padded_frames + s->padded_frames;
          if (!path_last) path_base = path;
          if (path_last && padded != padded_last) path_base += path - *path_last;
          path_low = std::min(path_low, path - path_base);
          path_high = std::max(path_high, path - path_base);
          path_last = path;
          padded_last = padded;
        }
        return cancelled->count() >= 5'100;
      },
      90s));
  harness.runtime().block_on(with_echo->stop(core::AudioStopReason{core::AudioStopReason::UserRequested{}}));
  harness.runtime().block_on(microphone_only->stop(core::AudioStopReason{core::AudioStopReason::UserRequested{}}));
  const auto echo_stats = with_echo->processor()->echo_stats();

  // Windows from the far end's first sound on.
  const auto a = cancelled->frames();
  const auto b = plain->frames();
  const auto measured = windows_from_onset(a, b, 48);
  ASSERT_TRUE(measured.has_value()) << "the far end was never heard";
  const auto t0 = measured->onset;
  const auto& windows = measured->windows;
  EXPECT_TRUE(echo_stats.delay_ms.has_value()) << "the sound server's latencies gave no delay";
  std::cout << "delay given to the canceller " << echo_stats.delay_ms.value_or(-1) << " ms (" << delay_low << " .. "
            << delay_high << " ms); frames processed " << echo_stats.processed_frames << ", skipped "
            << echo_stats.skipped_frames << "; echo path moved by drift control " << path_low << " .. " << path_high
            << " samples\nERLE per second:";
  for (std::size_t w = 0; w < 40; ++w) {
    std::cout << " " << w << ":";
    if (w >= 14 && w < 34) {
      std::cout << "-";
    } else {
      std::cout << std::lround(db(windows[w].in, windows[w].out));
    }
  }
  std::cout << "\n";
  // Both sources are channels of one monitor, so the delay between them is
  // 0: the canceller is given that from the first measurement on (with the
  // stream's own latencies it wandered over 0-22 ms within a run).
  EXPECT_GE(delay_low, -1.0);
  EXPECT_LE(delay_high, 1.0);
  // Printed, not asserted: how far drift control moves the streams against
  // each other, each source following its own fill (7-20 samples either way
  // in 20 runs under load, 4 side by side). The echo canceller's linear
  // filter takes a reference that follows the microphone's timing through
  // those moves.
  //
  // Echo only: at least 20 dB in every window from the far end's second
  // second, and again from the second second after the pause. The first
  // second after it is printed: the library's canceller takes up the far end
  // again there (27-84 dB in 20 runs, 12 of them 4 side by side).
  double best = 0;
  for (std::size_t w : {1U, 2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 10U, 11U, 12U, 13U, 35U, 36U, 37U, 38U, 39U}) {
    SCOPED_TRACE(w);
    const double erle = db(windows[w].in, windows[w].out);
    best = std::max(best, erle);
    EXPECT_GE(erle, 20.0);
  }
  std::cout << "first second after the pause: " << db(windows[34].in, windows[34].out) << " dB\n";
  EXPECT_GE(best, 55.0);
  // Double talk, the near end's seconds 1-6 (its first and last second hold
  // the windows' edges): the echo stays 15 dB down and the near end within
  // 1 dB of how it went in.
  const std::vector<float> near_alone(near.begin() + 40 * kRate, near.end());
  const auto talk = double_talk(near_alone, left_from(b, t0 + 39s), left_from(a, t0 + 39s), 7);
  for (std::size_t w = 1; w < talk.size(); ++w) {
    std::cout << "double talk " << 40 + w << ": near end " << talk[w].near_change_db << " dB, echo loss at least "
              << talk[w].echo_loss_db << " dB\n";
    SCOPED_TRACE(40 + w);
    EXPECT_GE(talk[w].echo_loss_db, 15.0);
    EXPECT_LE(std::fabs(talk[w].near_change_db), 1.0);
  }
  player.reset();
}

}  // namespace
}  // namespace tolvex::capture
