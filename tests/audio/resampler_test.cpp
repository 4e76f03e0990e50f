// The linear resampler shared with the uploads code, and the stream resampler.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <span>
#include <vector>

#include "audio/resampler.h"
#include "signals.h"

namespace tolvex::audio {
namespace {

TEST(ResampleLinear, Table) {
  std::vector<float> ramp441(441);
  for (std::size_t i = 0; i < ramp441.size(); ++i) ramp441[i] = static_cast<float>(i);
  struct Case {
    const char* name;
    std::vector<float> input;
    std::uint32_t in_channels, in_rate, out_channels, out_rate;
    std::vector<float> expected;  // empty with `frames` set: only the length and the samples below are checked
    std::size_t frames = 0;
  };
  const std::vector<Case> cases = {
      {"same channels and rate: copied as is", {0.5F, -1, 2, 3, 4}, 2, 48'000, 2, 48'000, {0.5F, -1, 2, 3, 4}},
      {"halved rate takes every second frame", {0, 1, 2, 3, 4, 5}, 1, 2, 1, 1, {0, 2, 4}},
      {"doubled rate interpolates, the frame past the end is 0", {0, 2, 4}, 1, 1, 1, 2, {0, 1, 2, 3, 4, 2}},
      {"odd length: ceil(frames / r)", {0, 3, 6, 9, 12}, 1, 2, 1, 1, {0, 6, 12}},
      {"stereo to mono averages", {1, 3, 5, 7}, 2, 8'000, 1, 8'000, {2, 6}},
      {"mono to stereo duplicates", {1, 2}, 1, 8'000, 2, 8'000, {1, 1, 2, 2}},
      {"three channels to two keep the first two", {1, 2, 3, 4, 5, 6}, 3, 8'000, 2, 8'000, {1, 2, 4, 5}},
      {"a trailing partial frame is ignored", {1, 2, 3}, 2, 8'000, 1, 8'000, {1.5F}},
      {"stereo at double rate", {0, 10, 2, 20}, 2, 1, 2, 2, {0, 10, 1, 15, 2, 20, 1, 10}},
      {"no input", {}, 1, 16'000, 1, 48'000, {}},
      {"a zero rate gives nothing", {1, 2}, 1, 0, 1, 48'000, {}},
      {"zero channels give nothing", {1, 2}, 1, 16'000, 0, 48'000, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = audio_resampler::resample_linear(c.input, c.in_channels, c.in_rate, c.out_channels, c.out_rate);
    ASSERT_EQ(out.size(), c.expected.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_FLOAT_EQ(out[i], c.expected[i]) << i;
  }

  // 10 ms at 44.1 kHz to 48 kHz: 441 frames become 480; frame j sits at j * 0.91875.
  auto out = audio_resampler::resample_linear(ramp441, 1, 44'100, 1, 48'000);
  ASSERT_EQ(out.size(), 480U);
  EXPECT_FLOAT_EQ(out[1], 0.91875F);
  EXPECT_FLOAT_EQ(out[400], 367.5F);
  EXPECT_NEAR(out[479], 440.0 * (1 - 0.08125), 1e-3);  // between the last frame and the 0 past it
  // And back, the way the uploads code calls it: 480 at 48 kHz make 160 at 16 kHz.
  EXPECT_EQ(audio_resampler::resample_linear(std::vector<float>(480, 0.25F), 1, 48'000, 1, 16'000).size(), 160U);
}

TEST(StreamResampler, VariableRatioFollowsItsAdjustmentWithinOnePercent) {
  auto r = StreamResampler::create(44'100, 48'000, StreamResampler::Mode::Variable).value();
  const auto input = testing::tone(1'000, 0.5, 44'100, 44'100 * 4);
  std::vector<float> out;
  // One second per step: at the nominal ratio (after the first, which fills
  // the resampler), then consuming the input 1 % faster (an adjustment beyond
  // 1 % is clamped to it).
  auto second = [&](int k) { return std::span(input).subspan(44'100 * static_cast<std::size_t>(k), 44'100); };
  ASSERT_TRUE(r->process(second(0), out).has_value());
  std::size_t before = out.size();
  ASSERT_TRUE(r->process(second(1), out).has_value());
  EXPECT_NEAR(static_cast<double>(out.size() - before), 48'000.0, 16.0);
  r->set_adjust(0.05);
  EXPECT_DOUBLE_EQ(r->adjust(), StreamResampler::kMaxAdjust);
  ASSERT_TRUE(r->process(second(2), out).has_value());
  const std::size_t adjusted = out.size();
  ASSERT_TRUE(r->process(second(3), out).has_value());
  EXPECT_NEAR(static_cast<double>(out.size() - adjusted), 48'000.0 / 1.01, 16.0);
  // Still a clean 1 kHz tone (shifted by 1 %) at the same level.
  EXPECT_NEAR(std::sqrt(testing::mean_square(std::span(out).subspan(adjusted + 4'800))), 0.5 / std::sqrt(2.0), 0.01);
}


// Feeds `input` to a drift interpolator in pieces of `piece` samples, with
// `adjust` set before the first and `later` from the sample `switch_at` on.
std::vector<float> interpolate(std::span<const float> input, std::size_t piece, double adjust, double later = 0,
                               std::size_t switch_at = SIZE_MAX) {
  DriftInterpolator drift;
  drift.set_adjust(adjust);
  std::vector<float> out;
  for (std::size_t at = 0; at < input.size(); at += piece) {
    if (at >= switch_at) drift.set_adjust(later);
    drift.process(input.subspan(at, std::min(piece, input.size() - at)), out);
    EXPECT_GE(drift.delay_samples(), 0.0);
    EXPECT_LE(drift.delay_samples(), 3.0);
  }
  return out;
}

// The Catmull-Rom cubic through `x` at position `at` (0 before the start
// and past the end).
double cubic_at(std::span<const float> x, double at) {
  const auto i = static_cast<std::ptrdiff_t>(std::floor(at));
  const double t = at - static_cast<double>(i);
  auto v = [&](std::ptrdiff_t n) {
    return n >= 0 && n < static_cast<std::ptrdiff_t>(x.size()) ? static_cast<double>(x[static_cast<std::size_t>(n)])
                                                               : 0.0;
  };
  const double xm1 = v(i - 1), x0 = v(i), x1 = v(i + 1), x2 = v(i + 2);
  return x0 + t * (0.5 * (x1 - xm1) + t * ((xm1 - 2.5 * x0 + 2 * x1 - 0.5 * x2) + t * (0.5 * (x2 - xm1) + 1.5 * (x0 - x1))));
}

TEST(DriftInterpolator, InStepItCopiesAndOffStepItFollowsTheSignalAtTheAdjustedRate) {
  // Output sample k lies at input position k * (1 + adjust) (after the one
  // sample of silence the interpolator starts from): a 440 Hz sine there, to
  // the cubic's error, and for noise the cubic through the input there.
  constexpr double kHz = 440;
  const auto sine = testing::tone(kHz, 0.5, 48'000, 48'000);
  const auto noise = testing::noise(0.3, 48'000, 7);
  for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{441}, std::size_t{48'000}}) {
    SCOPED_TRACE(piece);
    EXPECT_EQ(interpolate(sine, piece, 0), sine);
    for (double adjust : {0.01, 0.0005, -0.0005, -0.01}) {
      SCOPED_TRACE(adjust);
      const auto out = interpolate(sine, piece, adjust);
      // All the input but the last two or three samples held back.
      EXPECT_NEAR(static_cast<double>(out.size()), 47'998.0 / (1 + adjust), 2.0);
      double worst = 0;
      for (std::size_t k = 2; k < out.size(); ++k) {
        const double at = static_cast<double>(k) * (1 + adjust);
        const double expected = 0.5 * std::sin(2 * std::numbers::pi * kHz * at / 48'000);
        worst = std::max(worst, std::fabs(static_cast<double>(out[k]) - expected));
      }
      EXPECT_LT(worst, 1e-4);
      const auto noisy = interpolate(noise, piece, adjust);
      ASSERT_EQ(noisy.size(), out.size());
      worst = 0;
      for (std::size_t k = 0; k < noisy.size(); ++k) {
        const double expected = cubic_at(noise, static_cast<double>(k) * (1 + adjust));
        worst = std::max(worst, std::fabs(static_cast<double>(noisy[k]) - expected));
      }
      EXPECT_LT(worst, 1e-5);
    }
  }
}

TEST(DriftInterpolator, AnAdjustmentChangedMidStreamMovesTheRateWithoutAJump) {
  const auto input = testing::tone(440, 0.5, 48'000, 48'000);
  // 1 % fast for the first half second, then in step again but between two
  // samples: the output keeps interpolating and never repeats or skips.
  const auto out = interpolate(input, 480, 0.01, 0, 24'000);
  const auto whole = interpolate(input, 24'000, 0.01, 0, 24'000);
  ASSERT_EQ(out.size(), whole.size());
  for (std::size_t k = 0; k < out.size(); ++k) ASSERT_NEAR(out[k], whole[k], 1e-6) << k;
  const double step_limit = 2 * std::numbers::pi * 440 / 48'000 * 0.5 * 1.02;  // the sine's steepest step
  for (std::size_t k = 1; k < out.size(); ++k) ASSERT_LE(std::fabs(out[k] - out[k - 1]), step_limit) << k;
  EXPECT_NEAR(static_cast<double>(out.size()), 24'000 / 1.01 + 24'000, 3.0);
}

}  // namespace
}  // namespace tolvex::audio
