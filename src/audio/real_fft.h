// audio/real_fft: libavutil's real transform of a fixed size, owned.
#pragma once

extern "C" {
#include <libavutil/tx.h>
}

#include <cstddef>
#include <span>

namespace tolvex::audio {

// The real transform of N samples into N / 2 + 1 bins, forward unscaled and,
// when asked for, inverse scaled by 1 / N. `ok` is false when libavutil
// could not set it up; it must not be run then.
//
//   RealFft<1024> fft(RealFft<1024>::kWithInverse);
//   fft.forward(samples, bins);
//   fft.inverse(bins, samples);
template <std::size_t N>
class RealFft {
 public:
  static constexpr std::size_t kBins = N / 2 + 1;
  static constexpr bool kWithInverse = true;

  explicit RealFft(bool with_inverse = false) {
    const float one = 1.0F;
    const float inverse_scale = 1.0F / static_cast<float>(N);
    const bool made =
        av_tx_init(&forward_, &forward_fn_, AV_TX_FLOAT_RDFT, 0, static_cast<int>(N), &one, AV_TX_UNALIGNED) >= 0 &&
        (!with_inverse || av_tx_init(&inverse_, &inverse_fn_, AV_TX_FLOAT_RDFT, 1, static_cast<int>(N),
                                     &inverse_scale, AV_TX_UNALIGNED) >= 0);
    if (!made) {
      av_tx_uninit(&forward_);
      av_tx_uninit(&inverse_);
    }
  }
  ~RealFft() {
    av_tx_uninit(&forward_);
    av_tx_uninit(&inverse_);
  }
  RealFft(const RealFft&) = delete;
  RealFft& operator=(const RealFft&) = delete;

  [[nodiscard]] bool ok() const { return forward_ != nullptr; }
  void forward(std::span<float, N> in, std::span<AVComplexFloat, kBins> out) {
    forward_fn_(forward_, out.data(), in.data(), sizeof(float));
  }
  // Only when made with the inverse; `in` is overwritten.
  void inverse(std::span<AVComplexFloat, kBins> in, std::span<float, N> out) {
    inverse_fn_(inverse_, out.data(), in.data(), sizeof(AVComplexFloat));
  }

 private:
  AVTXContext* forward_ = nullptr;
  AVTXContext* inverse_ = nullptr;
  av_tx_fn forward_fn_ = nullptr;
  av_tx_fn inverse_fn_ = nullptr;
};

}  // namespace tolvex::audio
