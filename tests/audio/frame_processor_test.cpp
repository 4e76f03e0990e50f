// The signal path on explicit times: drift control, the speaker flag and the
// counters, echo cancellation, stalls.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <numbers>

#include "audio/frame_processor.h"
#include "audio/echo_canceller.h"
#include "audio/echo_reference.h"
#include "audio/mix.h"
#include "audio/resampler.h"
#include "signals.h"

namespace tolvex::audio {
namespace {

using namespace std::chrono_literals;
using core::AudioSourceKind;
using testing::Drive;
using testing::Feed;

std::span<const float> channel_copy(const ProcessedFrame& frame, std::size_t channel, std::vector<float>& out) {
  out.resize(kFrameSamplesPerChannel);
  for (std::size_t i = 0; i < kFrameSamplesPerChannel; ++i) out[i] = frame.samples[2 * i + channel];
  return out;
}

TEST(FrameProcessor, SkewedSourceBesideAReferenceStaysInStepForAMinute) {
  Drive drive;
  auto mic = drive.add(AudioSourceKind::Microphone, {48'000, 1});
  auto sys = drive.add(AudioSourceKind::SystemAudio, {44'100, 2});
  Feed mic_feed(mic, testing::tone(440, 0.1, 48'000, 48'000 * 61));
  Feed sys_feed(sys, testing::noise(0.05, 44'100 * 61, 7), 1.0005);  // its clock runs 0.05 % fast
  drive.start();
  drive.run(60s, {&mic_feed, &sys_feed});
  drive.finish();

  const auto& frames = drive.out.frames;
  ASSERT_EQ(frames.size(), 6000U);
  std::vector<float> left;
  std::vector<float> right;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    ASSERT_EQ(frames[k]->offset, std::chrono::microseconds(10'000 * static_cast<std::int64_t>(k))) << k;
    ASSERT_EQ(frames[k]->presentation_time, drive.utc + frames[k]->offset) << k;
    if (k < 3) continue;  // the start: the sources' alignment and the resamplers' delay
    // No gap: every frame carries both signals (the microphone's after echo
    // cancellation, which tempers the tone while the noise plays, but never
    // to the silence of padding).
    ASSERT_GT(rms(channel_copy(*frames[k], 0, left)), 0.001F) << k;
    ASSERT_GT(rms(channel_copy(*frames[k], 1, right)), 0.02F) << k;
  }
  const auto mic_stats = drive.processor->source_stats(AudioSourceKind::Microphone).value();
  const auto sys_stats = drive.processor->source_stats(AudioSourceKind::SystemAudio).value();
  std::cout << "buffered ahead, maximum: microphone " << mic_stats.max_buffered_ms << " ms, skewed system audio "
            << sys_stats.max_buffered_ms << " ms (without drift control the skew alone adds 30 ms); ring maximum "
            << sys_stats.max_ring_samples << " samples; ratio adjustment " << sys_stats.ratio_adjust << "\n";
  ::testing::Test::RecordProperty("max_buffered_ms_skewed", std::to_string(sys_stats.max_buffered_ms));
  EXPECT_EQ(mic_stats.padded_frames, 0U);
  EXPECT_EQ(sys_stats.padded_frames, 0U);
  // The 44.1 kHz source's fixed-ratio resampler hands its output on in
  // blocks, which adds up to about 10 ms to the lead of a step.
  EXPECT_LT(sys_stats.max_buffered_ms, 23.0);
  EXPECT_LT(mic_stats.max_buffered_ms, 13.0);
  EXPECT_NEAR(sys_stats.ratio_adjust, 0.0005, 0.0002);
  EXPECT_NEAR(mic_stats.ratio_adjust, 0.0, 0.0002);
  EXPECT_LE(sys_stats.max_ring_samples, 2U * 442U);  // one step's worth: the ring never fills
  EXPECT_TRUE(drive.out.warnings().empty());
}

// Speech for the far end (the system audio) and the near end (the user).
const testing::Pcm& far_speech() {
  static const testing::Pcm pcm = testing::speech(
      "The quick brown fox jumps over the lazy dog. Meetings start at nine in the morning, and the report "
      "arrives after the upload is finished.");
  return pcm;
}
const testing::Pcm& near_speech() {
  static const testing::Pcm pcm = testing::speech(
      "Hello everyone, thanks for joining. Today we review the quarterly numbers and plan the next release.");
  return pcm;
}

std::vector<float> scaled(std::span<const float> s, float gain) {
  std::vector<float> out(s.begin(), s.end());
  for (auto& v : out) v *= gain;
  return out;
}

struct FlagCounts {
  std::size_t microphone = 0;
  std::size_t system_audio = 0;
  std::size_t none = 0;
  std::uint64_t mic_active = 0;  // recounted from the frames' channels
  std::uint64_t sys_active = 0;
};

FlagCounts count_flags(const std::vector<std::shared_ptr<const ProcessedFrame>>& frames, std::size_t from) {
  FlagCounts c;
  std::vector<float> ch;
  for (std::size_t k = 0; k < frames.size(); ++k) {
    if (rms(channel_copy(*frames[k], 0, ch)) >= kActiveRms) ++c.mic_active;
    if (rms(channel_copy(*frames[k], 1, ch)) >= kActiveRms) ++c.sys_active;
    if (k < from) continue;
    switch (frames[k]->speaker) {
      case SpeakerFlag::Microphone: ++c.microphone; break;
      case SpeakerFlag::SystemAudio: ++c.system_audio; break;
      case SpeakerFlag::None: ++c.none; break;
    }
  }
  return c;
}

TEST(FrameProcessor, SpeakerFlagAndActivityCounters) {
  const auto& far = far_speech();
  const auto& near = near_speech();
  ASSERT_EQ(far.rate, 22'050U);
  const std::size_t echo_delay = far.rate * 40 / 1000;
  struct Case {
    const char* name;
    bool mic_source;
    bool sys_source;
    std::vector<float> mic;
    std::vector<float> sys;
    // Expected after the first second (the canceller converging), as shares of the frames.
    double min_mic_share, max_mic_share, min_sys_share, max_sys_share, min_none_share;
  };
  const std::vector<float> silence(far.samples.size(), 0.0F);
  std::vector<Case> cases = {
      {"microphone only", true, false, near.samples, {}, 0.5, 1.0, 0, 0, 0.0},
      {"system audio only", false, true, {}, far.samples, 0, 0, 0.5, 1.0, 0.0},
      {"echo", true, true, testing::echo_of(far.samples, echo_delay, 0.5F), far.samples, 0, 0.01, 0.5, 1.0, 0.0},
      {"double talk", true, true, testing::sum(near.samples, testing::echo_of(scaled(far.samples, 0.3F), echo_delay, 0.5F)),
       scaled(far.samples, 0.3F), 0.4, 1.0, 0.0, 0.5, 0.0},
      {"silence", true, true, silence, silence, 0, 0, 0, 0, 1.0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Drive drive;
    std::optional<Feed> mic;
    std::optional<Feed> sys;
    if (c.mic_source) mic.emplace(drive.add(AudioSourceKind::Microphone, {far.rate, 1}), c.mic);
    if (c.sys_source) sys.emplace(drive.add(AudioSourceKind::SystemAudio, {far.rate, 1}), c.sys);
    drive.start();
    std::vector<Feed*> feeds;
    if (mic) feeds.push_back(&*mic);
    if (sys) feeds.push_back(&*sys);
    for (int i = 0; i < 800; ++i) {  // 8 s
      for (Feed* f : feeds) f->advance(10ms);
      drive.now += 10ms;
      drive.processor->step(drive.now, drive.now, false, drive.out);
    }
    const auto counts = count_flags(drive.out.frames, 100);
    const auto stats = drive.processor->stats();
    const double total = static_cast<double>(drive.out.frames.size() - 100);
    std::cout << c.name << ": flags microphone " << counts.microphone << ", system audio " << counts.system_audio
              << ", none " << counts.none << "; active frames microphone " << stats.mic_active_frames
              << ", system audio " << stats.sys_active_frames << "\n";
    EXPECT_EQ(stats.mic_active_frames, counts.mic_active);
    EXPECT_EQ(stats.sys_active_frames, counts.sys_active);
    EXPECT_GE(static_cast<double>(counts.microphone) / total, c.min_mic_share);
    EXPECT_LE(static_cast<double>(counts.microphone) / total, c.max_mic_share);
    EXPECT_GE(static_cast<double>(counts.system_audio) / total, c.min_sys_share);
    EXPECT_LE(static_cast<double>(counts.system_audio) / total, c.max_sys_share);
    EXPECT_GE(static_cast<double>(counts.none) / total, c.min_none_share);
    if (!c.sys_source) {
      EXPECT_EQ(stats.sys_active_frames, 0U);
    }
    if (!c.mic_source) {
      EXPECT_EQ(stats.mic_active_frames, 0U);
    }
  }
}

TEST(FrameProcessor, EchoOfTheSystemAudioIsCancelledFromTheMicrophone) {
  // The system audio plays speech; the microphone hears it 40 ms later at -6 dB.
  const auto& far = far_speech();
  const auto mic_in = testing::echo_of(far.samples, far.rate * 40 / 1000, 0.5F);
  Drive drive;
  Feed mic(drive.add(AudioSourceKind::Microphone, {far.rate, 1}), mic_in);
  Feed sys(drive.add(AudioSourceKind::SystemAudio, {far.rate, 1}), far.samples);
  drive.start();
  const auto length = std::chrono::milliseconds(far.samples.size() * 1000 / far.rate);
  drive.run(length, {&mic, &sys});
  drive.finish();

  // ERLE over everything after the first second: the microphone's level
  // going in against the left channel coming out.
  const std::size_t skip_frames = 100;
  std::vector<float> left;
  std::vector<float> right;
  std::vector<float> out;
  std::size_t echo_frames = 0;
  std::size_t echo_frames_flagged_system = 0;
  for (std::size_t k = skip_frames; k < drive.out.frames.size(); ++k) {
    const auto& f = *drive.out.frames[k];
    channel_copy(f, 0, left);
    out.insert(out.end(), left.begin(), left.end());
    if (rms(channel_copy(f, 1, right)) >= kActiveRms) {
      ++echo_frames;
      if (f.speaker == SpeakerFlag::SystemAudio) ++echo_frames_flagged_system;
    }
    EXPECT_NE(f.speaker, SpeakerFlag::Microphone) << k;
  }
  const std::span<const float> in(mic_in.begin() + far.rate, mic_in.end());
  const double erle_db = 10 * std::log10(testing::mean_square(in) / testing::mean_square(out));
  std::cout << "echo fixture: ERLE " << erle_db << " dB over " << out.size() / 48 << " ms; " << echo_frames_flagged_system
            << " of " << echo_frames << " echo frames flagged system audio\n";
  ::testing::Test::RecordProperty("erle_db", std::to_string(erle_db));
  EXPECT_GE(erle_db, 10.0);
  EXPECT_GT(echo_frames, 300U);
  EXPECT_EQ(echo_frames_flagged_system, echo_frames);
}


namespace erle {

// A meeting's echo in one fixture, at 48 kHz: the far end speaks for 14 s,
// pauses for 20 s, speaks again for 6 s and then talks over the near end
// for 8 s; the microphone hears the far end 40 ms later at -6 dB, and its
// stream comes `mic_buffering` later still (which its device reports).
struct Fixture {
  static constexpr std::size_t kRate = 48'000;
  std::chrono::milliseconds mic_buffering{0};
  std::vector<float> far;
  std::vector<float> near;  // the near end alone
  std::vector<float> echo;  // the microphone's echo alone
  std::vector<float> mic;   // what the microphone hears

  explicit Fixture(std::chrono::milliseconds buffering = std::chrono::milliseconds(0)) : mic_buffering(buffering) {
    auto at_48k = [](const testing::Pcm& pcm) {
      return audio_resampler::resample_linear(pcm.samples, 1, pcm.rate, 1, kRate);
    };
    const auto far_voice = at_48k(far_speech());
    const auto near_voice = at_48k(near_speech());
    auto looped = [](const std::vector<float>& voice, std::size_t length) {
      std::vector<float> out(length);
      for (std::size_t i = 0; i < length; ++i) out[i] = voice[i % voice.size()];
      return out;
    };
    far.resize(48 * kRate, 0.0F);
    near.resize(far.size(), 0.0F);
    auto put = [](std::vector<float>& into, std::size_t from_s, const std::vector<float>& what) {
      std::copy(what.begin(), what.end(), into.begin() + static_cast<std::ptrdiff_t>(from_s * kRate));
    };
    put(far, 0, looped(far_voice, 14 * kRate));
    put(far, 34, looped(far_voice, 14 * kRate));
    put(near, 40, looped(near_voice, 8 * kRate));
    echo = testing::echo_of(far, kRate * static_cast<std::size_t>(40 + mic_buffering.count()) / 1000, 0.5F);
    mic = testing::sum(near, echo);
  }
};

double db(double a, double b) { return 10 * std::log10(a / b); }

struct Windows {
  std::vector<double> erle_db;       // echo-only windows: echo in / out
  std::vector<double> echo_loss_db;  // double-talk windows: echo in / out less the near end's own output
  std::vector<double> near_change_db;
};

// The cancelled microphone of `mic_in` against the far end `far` (the
// sources' capture times stamped or not).
std::vector<float> cancelled(const Fixture& fx, const std::vector<float>& mic_in, const std::vector<float>& far,
                             bool stamped) {
  Drive drive;
  drive.stamp = stamped;
  Feed mic(drive.add(AudioSourceKind::Microphone, {Fixture::kRate, 1}), mic_in);
  mic.latency = fx.mic_buffering;
  Feed sys(drive.add(AudioSourceKind::SystemAudio, {Fixture::kRate, 1}), far);
  drive.start();
  drive.run(std::chrono::seconds(far.size() / Fixture::kRate), {&mic, &sys});
  drive.finish();
  std::vector<float> out;
  for (const auto& f : drive.out.frames) {
    for (std::size_t i = 0; i < kFrameSamplesPerChannel; ++i) out.push_back(f->samples[2 * i]);
  }
  return out;
}

// Runs the fixture through a processor and measures every 1 s window of the
// cancelled microphone. Double talk: the near end's own signal is fitted into
// the output (its gain, where it lines up best); the near end's change is that
// gain, and the echo loss counts as echo whatever is left, the canceller's
// changes to the near end beyond a gain included.
Windows run(const Fixture& fx, bool stamped) {
  const auto out = cancelled(fx, fx.mic, fx.far, stamped);
  // The stream's lead over the input: where the near end lines up best.
  std::size_t lag = 0;
  double best = 0;
  for (std::size_t l = 0; l < 2 * kFrameSamplesPerChannel; ++l) {
    double c = 0;
    for (std::size_t i = 41 * Fixture::kRate; i < 42 * Fixture::kRate; ++i) c += static_cast<double>(fx.near[i] * out[i + l]);
    if (c > best) best = c, lag = l;
  }
  Windows w;
  for (std::size_t k = 0; (k + 1) * Fixture::kRate + lag <= out.size() && (k + 1) * Fixture::kRate <= fx.mic.size();
       ++k) {
    const std::size_t a = k * Fixture::kRate;
    const std::span<const float> echo(fx.echo.data() + a, Fixture::kRate);
    const std::span<const float> near(fx.near.data() + a, Fixture::kRate);
    const std::span<const float> cleaned(out.data() + a + lag, Fixture::kRate);
    const double echo_ms = testing::mean_square(echo);
    if (echo_ms < 1e-5) {
      w.erle_db.push_back(std::nan(""));  // no echo to measure
      continue;
    }
    const double near_ms = testing::mean_square(near);
    if (near_ms < 1e-6) {
      w.erle_db.push_back(db(echo_ms, testing::mean_square(cleaned)));
      continue;
    }
    double cross = 0;
    for (std::size_t i = 0; i < near.size(); ++i) cross += static_cast<double>(near[i]) * static_cast<double>(cleaned[i]);
    const double gain = cross / static_cast<double>(near.size()) / near_ms;
    const double rest = testing::mean_square(cleaned) - gain * gain * near_ms;
    w.erle_db.push_back(std::nan(""));
    w.echo_loss_db.push_back(db(echo_ms, std::max(rest, 1e-15)));
    w.near_change_db.push_back(20 * std::log10(std::max(gain, 1e-6)));
  }
  return w;
}

}  // namespace erle

// With the microphone's stream straight from its device, and 200 ms late as
// a buffering device's is: the delay-agnostic estimate alone stays at 1-10 dB
// for all 14 s of that one, the reported latency puts the filter in place.
// Through double talk the echo stays cancelled and the near end unchanged.
TEST(FrameProcessor, EchoIsCancelledFromTheSecondSecondAfterAPauseAndThroughDoubleTalkWhenTheDelayIsKnown) {
  for (auto buffering : {0ms, 200ms}) {
    SCOPED_TRACE(buffering.count());
    const erle::Fixture fx(buffering);
    const auto w = erle::run(fx, true);
    std::cout << "microphone " << buffering.count() << " ms late; ERLE per second:";
    for (double e : w.erle_db) std::cout << " " << (std::isnan(e) ? std::string("-") : std::to_string(std::lround(e)));
    std::cout << "\ndouble talk, near end change (dB):";
    for (double e : w.near_change_db) std::cout << " " << e;
    std::cout << "\ndouble talk, echo loss (dB):";
    for (double e : w.echo_loss_db) std::cout << " " << e;
    std::cout << "\n";
    for (std::size_t k : {2U, 3U, 4U, 5U, 6U, 7U, 8U, 9U, 10U, 11U, 12U, 13U, 35U, 36U, 37U, 38U, 39U}) {
      SCOPED_TRACE(k);
      EXPECT_GE(w.erle_db.at(k), 20.0);
    }
    // The near end's seconds 1-6 (40 + k); its first holds the filter's
    // first sight of it, its last the end of the far end.
    ASSERT_EQ(w.echo_loss_db.size(), 7U);
    for (std::size_t k = 1; k < 7; ++k) {
      SCOPED_TRACE(40 + k);
      EXPECT_GE(w.echo_loss_db[k], 15.0);
      EXPECT_LE(std::fabs(w.near_change_db[k]), 1.0);
    }
  }
}

TEST(EchoCanceller, PassingAndCancellingTakeTurnsWithoutAJumpInTheMicrophonesTiming) {
  auto aec = EchoCanceller::create().value();
  const auto mic = testing::noise(0.1, 480 * 300, 11);
  const auto far = testing::noise(0.1, 480 * 300, 12);
  const std::vector<float> silence(480, 0.0F);
  std::vector<float> out;
  // 100 blocks cancelled against an unrelated far end, 100 passed, 100 cancelled again.
  for (std::size_t b = 0; b < 300; ++b) {
    std::array<float, kFrameSamplesPerChannel> block;
    std::copy_n(mic.begin() + static_cast<std::ptrdiff_t>(b * 480), 480, block.begin());
    if (b >= 100 && b < 200) {
      aec->pass_through(block);
    } else {
      ASSERT_TRUE(aec->process(std::span<const float, 480>(b < 100 ? far.data() + b * 480 : silence.data(), 480), block,
                               20ms).has_value());
    }
    out.insert(out.end(), block.begin(), block.end());
  }
  // Where the input lines up best with the output, in a stretch of each part.
  auto lag_at = [&](std::size_t from) {
    std::size_t best = 0;
    double best_c = -1;
    for (std::size_t l = 0; l < 1'000; ++l) {
      double c = 0;
      for (std::size_t i = from; i < from + 4'800; ++i) c += static_cast<double>(mic[i] * out[i + l]);
      if (c > best_c) best_c = c, best = l;
    }
    return best;
  };
  for (std::size_t from : {480U * 50, 480U * 99, 480U * 150, 480U * 199, 480U * 250}) {
    SCOPED_TRACE(from);
    EXPECT_EQ(lag_at(from), EchoCanceller::kDelaySamples);
  }
  // Passed samples come out exactly as they went in.
  for (std::size_t i = 480 * 101; i < 480 * 199; ++i) ASSERT_EQ(out[i + EchoCanceller::kDelaySamples], mic[i]) << i;
}

// The reference stage delays the system audio by its base delay plus the
// change of the streams' relative position: a 1 kHz tone's phase tells the
// delay to a hundredth of a sample. A move beyond the jump bound is left to
// the canceller, and the correction stops at its bound.
TEST(EchoReference, FollowsTheStreamsMovesWithinItsBounds) {
  struct Case {
    const char* name;
    std::vector<double> positions;  // per block, from block 0
    double delay;                   // expected after the last block
    std::uint64_t jumps, bounded;
  };
  constexpr double base = EchoReference::kBaseDelaySamples;
  constexpr double bound = EchoReference::kMaxCorrectionSamples;
  auto ramp = [](double from, double to, std::size_t blocks) {
    std::vector<double> p;
    for (std::size_t b = 0; b < blocks; ++b) p.push_back(from + (to - from) * static_cast<double>(b) / static_cast<double>(blocks - 1));
    return p;
  };
  auto then = [](std::vector<double> a, const std::vector<double>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"still", std::vector<double>(40, 7.0), base, 0, 0},
      {"a slow move either way", then(then(ramp(0, 2.37, 30), ramp(2.37, -5.5, 30)), std::vector<double>(3, -5.5)),
       base - 5.5, 0, 0},
      {"a jump (a padded source)", then(std::vector<double>(20, 0.0), std::vector<double>(20, 100.0)), base, 1, 0},
      {"past the bound", then(ramp(0, bound + 20, 200), std::vector<double>(3, bound + 20)), base + bound, 0, 1},
  };
  constexpr double kOmega = 2 * std::numbers::pi * 1000.0 / kFrameSampleRateHz;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EchoReference stage;
    std::array<float, kFrameSamplesPerChannel> in{};
    std::array<float, kFrameSamplesPerChannel> out{};
    std::size_t n = 0;
    for (double position : c.positions) {
      for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(0.5 * std::sin(kOmega * static_cast<double>(n + i)));
      stage.process(in, position, out);
      n += in.size();
    }
    // The tone's phase in the last block against the input's.
    double re = 0, im = 0;
    const double start = static_cast<double>(n - in.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
      re += static_cast<double>(out[i]) * std::sin(kOmega * (start + static_cast<double>(i)));
      im += static_cast<double>(out[i]) * std::cos(kOmega * (start + static_cast<double>(i)));
    }
    const double delay = -std::atan2(im, re) / kOmega;
    // The tone repeats every 48 samples.
    EXPECT_NEAR(std::remainder(delay - c.delay, 48.0), 0.0, 0.02);
    EXPECT_EQ(stage.jumps(), c.jumps);
    EXPECT_EQ(stage.bounded_blocks() > 0, c.bounded > 0);
  }
}

}  // namespace
}  // namespace tolvex::audio
