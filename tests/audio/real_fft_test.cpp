// The real transform against a plain DFT, and its inverse.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

#include "audio/real_fft.h"

namespace tolvex::audio {
namespace {

// Compares every bin with a sum written straight from the definition, in double precision. That
// takes N steps for each bin, so N has to stay small.
template <std::size_t N>
void check_against_the_plain_transform() {
  SCOPED_TRACE(N);
  std::mt19937 random(7);
  std::uniform_real_distribution<float> uniform(-1.0F, 1.0F);
  std::array<float, N> x{};
  for (float& v : x) v = uniform(random);

  RealFft<N> fft(RealFft<N>::kWithInverse);
  ASSERT_TRUE(fft.ok());
  std::array<float, RealFft<N>::kBins> re{};
  std::array<float, RealFft<N>::kBins> im{};
  fft.forward(x, re, im);
  double largest = 0;
  double worst = 0;
  for (std::size_t k = 0; k < RealFft<N>::kBins; ++k) {
    std::complex<double> sum = 0;
    for (std::size_t n = 0; n < N; ++n) {
      // The remainder keeps the angle within one turn, where it is more exact: for N = 8, k = 3
      // and n = 7, 21 becomes 5.
      sum += static_cast<double>(x[n]) *
             std::polar(1.0, -2 * std::numbers::pi * static_cast<double>(k * n % N) / static_cast<double>(N));
    }
    largest = std::max(largest, std::abs(sum));
    worst = std::max(worst, std::abs(sum - std::complex<double>(re[k], im[k])));
  }
  // The allowed error scales with the largest bin and with log2(N): for N = 1024 it is 1e-4 of
  // that bin.
  EXPECT_LT(worst, 1e-5 * largest * std::log2(static_cast<double>(N)));
  EXPECT_EQ(im[0], 0.0F);
  EXPECT_EQ(im[N / 2], 0.0F);

  std::array<float, N> back{};
  fft.inverse(re, im, back);
  // No division by N here: `inverse` has to scale its result itself.
  for (std::size_t n = 0; n < N; ++n) EXPECT_NEAR(back[n], x[n], 1e-5) << n;
}

TEST(RealFft, MatchesThePlainTransformAndItsInverseUndoesIt) {
  check_against_the_plain_transform<8>();
  check_against_the_plain_transform<1024>();
}

}  // namespace
}  // namespace tolvex::audio
