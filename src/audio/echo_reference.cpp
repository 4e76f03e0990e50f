#include "audio/echo_reference.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace tolvex::audio {

namespace {

// The zeroth-order modified Bessel function of the first kind (the Kaiser
// window's), by its series.
double bessel_i0(double x) {
  double sum = 1;
  double term = 1;
  for (int k = 1; k < 30; ++k) {
    term *= (x / (2 * k)) * (x / (2 * k));
    sum += term;
  }
  return sum;
}

// The Kaiser window's shape: flat to within 0.01 dB up to 18 kHz and 60 dB
// down in its side lobes with 16 taps.
constexpr double kKaiserBeta = 6.0;

}  // namespace

EchoReference::EchoReference() {
  constexpr double half = kTaps / 2.0;
  for (std::size_t q = 0; q <= kPhases; ++q) {
    const double f = static_cast<double>(q) / kPhases;
    double sum = 0;
    for (std::size_t j = 0; j < kTaps; ++j) {
      // Tap j weighs the sample (j - 7) after the one the delay falls behind.
      const double t = f - (static_cast<double>(j) - (half - 1));
      const double sinc = t == 0 ? 1.0 : std::sin(std::numbers::pi * t) / (std::numbers::pi * t);
      const double r = t / half;
      const double window = std::fabs(r) >= 1 ? 0.0 : bessel_i0(kKaiserBeta * std::sqrt(1 - r * r)) / bessel_i0(kKaiserBeta);
      table_[q][j] = static_cast<float>(sinc * window);
      sum += sinc * window;
    }
    // Unity gain at DC; the whole phases (0 and kPhases) are a plain copy.
    for (float& c : table_[q]) c = static_cast<float>(static_cast<double>(c) / sum);
  }
}

void EchoReference::process(std::span<const float, kFrameSamplesPerChannel> reference, double relative_position,
                            std::span<float, kFrameSamplesPerChannel> out) {
  const double before = correction_;
  if (!started_) {
    started_ = true;
  } else if (const double move = relative_position - last_position_; std::fabs(move) > kJumpSamples) {
    ++jumps_;
  } else {
    const double wanted = correction_ + move;
    correction_ = std::clamp(wanted, -kMaxCorrectionSamples, kMaxCorrectionSamples);
    if (correction_ != wanted) ++bounded_;
  }
  last_position_ = relative_position;

  std::copy(reference.begin(), reference.end(), buffer_.begin() + kHistory);
  // The correction moves in steps of kStepSamples over the block (a move is a
  // small fraction of a sample per block), each step one fixed filter.
  constexpr std::size_t kStepSamples = 16;
  constexpr double n = static_cast<double>(kFrameSamplesPerChannel);
  for (std::size_t from = 0; from < kFrameSamplesPerChannel; from += kStepSamples) {
    const double middle = static_cast<double>(from) + kStepSamples / 2.0;
    const double c = before + (correction_ - before) * middle / n;
    const double at = static_cast<double>(kHistory + from) - (static_cast<double>(kBaseDelaySamples) + c);
    const double whole = std::floor(at);
    const auto phase = static_cast<std::size_t>(std::lround((at - whole) * kPhases));
    const float* x = buffer_.data() + static_cast<std::ptrdiff_t>(whole) - static_cast<std::ptrdiff_t>(kTaps / 2 - 1);
    const auto& h = table_[phase];
    // Tap by tap over the step's samples, so that the inner loop runs over
    // independent outputs (and vectorizes); each output still sums its taps
    // in order.
    std::array<float, kStepSamples> y{};
    for (std::size_t j = 0; j < kTaps; ++j) {
      for (std::size_t i = 0; i < kStepSamples; ++i) y[i] += h[j] * x[i + j];
    }
    std::copy(y.begin(), y.end(), out.begin() + static_cast<std::ptrdiff_t>(from));
  }
  std::copy(buffer_.end() - kHistory, buffer_.end(), buffer_.begin());
}

}  // namespace tolvex::audio
