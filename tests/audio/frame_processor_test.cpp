// The signal path on explicit times: drift control, the speaker flag and the
// counters, echo cancellation, stalls.
#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

#include "audio/frame_processor.h"
#include "audio/mix.h"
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
  EXPECT_LT(sys_stats.max_buffered_ms, 13.0);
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

}  // namespace
}  // namespace tolvex::audio
