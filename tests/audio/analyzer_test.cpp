// The spectrum analyzer on the manual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>

#include "audio/audio_analyzer.h"
#include "runtime/manual_clock.h"
#include "signals.h"

namespace tolvex::audio {
namespace {

using namespace std::chrono_literals;

// Feeds the analyzer 16-bit PCM made from float signals and checks the bands it computes against
// levels derived from the signal. Samples go through to_i16, which repeats each mono value for
// every channel and does not clamp, so input must stay within -1 to 1. They are then buffered by
// push_pcm_i16 and turned into bands by compute_spectrum, and current_bands reads back the last
// result. Silence depends on elapsed time, so the fixture installs a manual clock and enables the
// analyzer before each test.
std::vector<std::int16_t> to_i16(std::span<const float> s, std::uint32_t channels = 1) {
  std::vector<std::int16_t> out;
  out.reserve(s.size() * channels);
  for (float v : s) {
    for (std::uint32_t c = 0; c < channels; ++c) out.push_back(static_cast<std::int16_t>(std::lround(v * 32767.0F)));
  }
  return out;
}

class AnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    runtime::set_clock(clock_);
    analyzer_->set_enabled(true);
    analyzer_->reset();
  }
  // The clock is set globally, so it is cleared here to keep this test's manual clock from
  // outliving the fixture.
  void TearDown() override { runtime::set_clock(nullptr); }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<AudioAnalyzer> analyzer_ = make_spectrum_analyzer();
};

TEST_F(AnalyzerTest, AToneOf1KhzPeaksInOneBand) {
  struct Case {
    std::uint32_t rate;
    std::uint32_t channels;
    double amplitude;
  };
  for (const Case c : {Case{16'000, 1, 1.0}, Case{16'000, 1, 0.1}, Case{48'000, 2, 0.5}, Case{44'100, 1, 0.01}}) {
    SCOPED_TRACE(::testing::Message() << c.rate << " Hz, " << c.channels << " channels, amplitude " << c.amplitude);
    // Samples left from the previous case, at another rate or channel count, would otherwise mix
    // into this window.
    analyzer_->reset();
    // A tenth of a second gives 1,600 samples per channel at 16 kHz, enough for a full window
    // there.
    const auto pcm = to_i16(testing::tone(1'000, c.amplitude, c.rate, c.rate / 10), c.channels);
    analyzer_->push_pcm_i16(c.rate, c.channels, pcm);
    auto bands = analyzer_->compute_spectrum();
    ASSERT_TRUE(bands.has_value());
    const auto peak = std::max_element(bands->begin(), bands->end());
    EXPECT_EQ(peak - bands->begin(), 5);  // 800 Hz .. 1.27 kHz
    EXPECT_GT(*peak, 0.0F);
    EXPECT_LE(*peak, 0.7F);
    // 20 log10(A) dB on the -60 .. 0 dB scale.
    EXPECT_NEAR(*peak, 0.7 * (60 + 20 * std::log10(c.amplitude)) / 60, 0.02);
    // The bound scales with the peak: amplitude 0.01 is -40 dB, so the peak is about 0.23 and the
    // other bands must stay below about 0.12.
    for (std::size_t b = 0; b < kSpectrumBands; ++b) {
      if (b != 5) {
        EXPECT_LT((*bands)[b], *peak / 2) << "band " << b;
      }
    }
    EXPECT_EQ(analyzer_->current_bands(), *bands);
  }
}

TEST_F(AnalyzerTest, SpeechReadsInTheMiddleOfTheScale) {
  const auto speech = testing::speech("Good morning, this is the weekly planning meeting.");
  const std::size_t hop = speech.rate / 20;  // 50 ms
  float loudest = 0;
  std::size_t windows = 0;
  std::size_t in_range = 0;
  for (std::size_t at = 0; at + hop <= speech.samples.size(); at += hop) {
    analyzer_->push_pcm_i16(speech.rate, 1, to_i16(std::span(speech.samples).subspan(at, hop)));
    // Time moves with the audio, 50 ms per hop, which stays within the 150 ms after which the
    // analyzer reports silence.
    clock_->advance(50ms);
    auto bands = analyzer_->compute_spectrum();
    if (!bands) continue;
    const float top = *std::max_element(bands->begin(), bands->end());
    // Taken before pauses are skipped, so the 0.7 ceiling below covers every computed window.
    loudest = std::max(loudest, top);
    if (top < 0.3F) continue;  // a pause
    ++windows;
    if (top <= 0.6F) ++in_range;
  }
  std::cout << "speech: loudest band " << loudest << "; " << in_range << " of " << windows
            << " speech windows peak at or below 0.6\n";
  // Without this the share check would pass with no speech at all, as 0 >= 0.
  EXPECT_GT(windows, 10U);
  EXPECT_GE(static_cast<double>(in_range), 0.9 * static_cast<double>(windows));
  EXPECT_LE(loudest, 0.7F);
}

TEST_F(AnalyzerTest, SilenceShortBuffersAndADisabledAnalyzer) {
  const auto pcm = to_i16(testing::tone(1'000, 0.5, 16'000, 1'600));
  // Nothing ever pushed: zeros.
  EXPECT_EQ(analyzer_->compute_spectrum(), SpectrumBands{});

  // Fewer samples than one window: nothing, and the last bands stay.
  analyzer_->push_pcm_i16(16'000, 1, std::span(pcm).first(1'000));
  EXPECT_EQ(analyzer_->compute_spectrum(), std::nullopt);
  // These 24 samples bring the buffer to 1,024, exactly one window at this rate, so pushes
  // accumulate.
  analyzer_->push_pcm_i16(16'000, 1, std::span(pcm).subspan(1'000, 24));
  const auto bands = analyzer_->compute_spectrum();
  ASSERT_TRUE(bands.has_value());
  // Amplitude 0.5 is about -6 dB, which lands near 0.63.
  EXPECT_GT((*bands)[5], 0.5F);

  // 150 ms after the last samples it still answers; past that it is silent,
  // its window emptied.
  clock_->advance(150ms);
  EXPECT_EQ(analyzer_->compute_spectrum(), bands);
  clock_->advance(1ms);
  EXPECT_EQ(analyzer_->compute_spectrum(), SpectrumBands{});
  EXPECT_EQ(analyzer_->current_bands(), SpectrumBands{});
  // Had the old 1,024 samples survived the silence, these 512 would have completed a window.
  analyzer_->push_pcm_i16(16'000, 1, std::span(pcm).first(512));
  EXPECT_EQ(analyzer_->compute_spectrum(), std::nullopt);

  // Reset clears the bands; disabled, it ignores what it is given.
  analyzer_->push_pcm_i16(16'000, 1, pcm);
  ASSERT_TRUE(analyzer_->compute_spectrum().has_value());
  analyzer_->reset();
  EXPECT_EQ(analyzer_->current_bands(), SpectrumBands{});
  analyzer_->set_enabled(false);
  EXPECT_FALSE(analyzer_->enabled());
  analyzer_->push_pcm_i16(16'000, 1, pcm);
  // The 1,600 samples just pushed would fill a window if they were kept; zeros, not an empty
  // result, are the disabled answer.
  EXPECT_EQ(analyzer_->compute_spectrum(), SpectrumBands{});
  // Each one made is new and disabled.
  auto fresh = make_spectrum_analyzer();
  EXPECT_FALSE(fresh->enabled());
  EXPECT_NE(fresh, analyzer_);
}

}  // namespace
}  // namespace tolvex::audio
