// audio/real_fft: the real transform of a fixed size over libavutil's
// complex transform of half that size, owned.
#pragma once

extern "C" {
#include <libavutil/tx.h>
}

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <numbers>
#include <span>

namespace tolvex::audio {

// The real transform of N samples into N / 2 + 1 bins, forward unscaled and,
// when asked for, inverse scaled by 1 / N (so that it undoes the forward
// one). `ok` is false when libavutil could not set it up; it must not be
// run then.
//
// The N samples are taken as N / 2 complex ones (even samples real, odd
// ones imaginary), transformed by libavutil's complex transform, and the
// two halves' spectra are taken apart by the usual split (and put together
// for the inverse). libavutil's own real transform does the same split
// about twice as slowly; this one runs for every 10 ms frame of the echo
// filter, several times.
//
//   RealFft<1024> fft(RealFft<1024>::kWithInverse);
//   fft.forward(samples, re, im);
//   fft.inverse(re, im, samples);
template <std::size_t N>
class RealFft {
  static_assert(N >= 4 && N % 4 == 0, "the half transform's split needs N divisible by 4");
  static constexpr std::size_t kHalf = N / 2;

 public:
  static constexpr std::size_t kBins = N / 2 + 1;
  static constexpr bool kWithInverse = true;

  explicit RealFft(bool with_inverse = false) {
    // The complex transform takes no scale: the inverse's is applied here.
    const float one = 1.0F;
    const bool made =
        av_tx_init(&forward_, &forward_fn_, AV_TX_FLOAT_FFT, 0, static_cast<int>(kHalf), &one, 0) >= 0 &&
        (!with_inverse || av_tx_init(&inverse_, &inverse_fn_, AV_TX_FLOAT_FFT, 1, static_cast<int>(kHalf), &one, 0) >= 0);
    if (!made) {
      av_tx_uninit(&forward_);
      av_tx_uninit(&inverse_);
    }
    for (std::size_t k = 0; k < kHalf; ++k) {
      const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(N);
      twiddle_re_[k] = static_cast<float>(std::cos(angle));
      twiddle_im_[k] = static_cast<float>(std::sin(angle));
    }
  }
  ~RealFft() {
    av_tx_uninit(&forward_);
    av_tx_uninit(&inverse_);
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  [[nodiscard]] bool ok() const { return forward_ != nullptr; }

  // Into the spectrum's real and imaginary parts apart.
  void forward(std::span<const float, N> in, std::span<float, kBins> re, std::span<float, kBins> im) {
    std::memcpy(packed_.data(), in.data(), N * sizeof(float));
    forward_fn_(forward_, half_.data(), packed_.data(), sizeof(AVComplexFloat));
    // The loops run over split parts (so that they vectorize). With Z the
    // half transform: the even samples' spectrum is
    // E[k] = (Z[k] + conj Z[M-k]) / 2, the odd ones' O[k] = (Z[k] - conj Z[M-k]) / 2i,
    // and X[k] = E[k] + W^k O[k], W = e^(-2 pi i / N).
    for (std::size_t k = 0; k < kHalf; ++k) {
      z_re_[k] = half_[k].re;
      z_im_[k] = half_[k].im;
    }
    re[0] = z_re_[0] + z_im_[0];
    im[0] = 0.0F;
    re[kHalf] = z_re_[0] - z_im_[0];
    im[kHalf] = 0.0F;
    for (std::size_t k = 1; k < kHalf; ++k) {
      const float a_re = z_re_[k];
      const float a_im = z_im_[k];
      const float b_re = z_re_[kHalf - k];  // conj taken below
      const float b_im = z_im_[kHalf - k];
      const float e_re = 0.5F * (a_re + b_re);
      const float e_im = 0.5F * (a_im - b_im);
      const float o_re = 0.5F * (a_im + b_im);
      const float o_im = -0.5F * (a_re - b_re);
      re[k] = e_re + twiddle_re_[k] * o_re - twiddle_im_[k] * o_im;
      im[k] = e_im + twiddle_re_[k] * o_im + twiddle_im_[k] * o_re;
    }
  }

  // Only when made with the inverse. The imaginary parts of bins 0 and
  // N / 2 are taken as 0.
  void inverse(std::span<const float, kBins> re, std::span<const float, kBins> im, std::span<float, N> out) {
    // Z'[k] = (X[k] + conj X[M-k]) + i W^-k (X[k] - conj X[M-k]) is twice
    // the half transform's spectrum; scaled by 1 / N, its inverse transform
    // (unscaled) gives the samples.
    constexpr float kScale = 1.0F / static_cast<float>(N);
    auto put = [&](std::size_t k, float a_re, float a_im, float b_re, float b_im) {  // b: X[M-k], conj taken here
      const float e_re = a_re + b_re;
      const float e_im = a_im - b_im;
      const float d_re = a_re - b_re;
      const float d_im = a_im + b_im;
      const float o_re = twiddle_re_[k] * d_re + twiddle_im_[k] * d_im;
      const float o_im = twiddle_re_[k] * d_im - twiddle_im_[k] * d_re;
      z_re_[k] = kScale * (e_re - o_im);
      z_im_[k] = kScale * (e_im + o_re);
    };
    put(0, re[0], 0.0F, re[kHalf], 0.0F);
    for (std::size_t k = 1; k < kHalf; ++k) put(k, re[k], im[k], re[kHalf - k], im[kHalf - k]);
    for (std::size_t k = 0; k < kHalf; ++k) half_[k] = {z_re_[k], z_im_[k]};
    inverse_fn_(inverse_, packed_.data(), half_.data(), sizeof(AVComplexFloat));
    std::memcpy(out.data(), packed_.data(), N * sizeof(float));
  }

 private:
  AVTXContext* forward_ = nullptr;
  AVTXContext* inverse_ = nullptr;
  av_tx_fn forward_fn_ = nullptr;
  av_tx_fn inverse_fn_ = nullptr;
  // The samples as complex ones, and the half transform's spectrum: aligned
  // as libavutil's widest vectors need them (its transforms are set up
  // without AV_TX_UNALIGNED).
  alignas(64) std::array<AVComplexFloat, kHalf> packed_{};
  alignas(64) std::array<AVComplexFloat, kHalf> half_{};
  // The half transform's spectrum's parts apart.
  alignas(32) std::array<float, kHalf> z_re_{};
  alignas(32) std::array<float, kHalf> z_im_{};
  // W^k for k < N / 2.
  std::array<float, kHalf> twiddle_re_{};
  std::array<float, kHalf> twiddle_im_{};
};

}  // namespace tolvex::audio
