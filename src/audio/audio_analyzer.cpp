/*
 * Turns pushed PCM into ten display levels. A push mixes each frame to mono and writes it into a
 * ring; a compute call unrolls the full ring oldest first, applies the Hann weights, takes the
 * power spectrum and sums its bins per band. Both sides meet under one mutex, and the scratch
 * buffers live in the object, so the transform runs with that lock held. Analysis starts out
 * disabled, so pushes count only after set_enabled(true).
 */
#include "audio/audio_analyzer.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <numbers>
#include <vector>

#include "audio/real_fft.h"
#include "log/log.h"
#include "runtime/clock.h"

namespace tolvex::audio {

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::audio::analyzer";
constexpr double kLowestHz = 80;
constexpr double kHighestHz = 8000;
constexpr double kFloorDb = -60;
constexpr float kTopValue = 0.7F;
constexpr std::size_t kBins = kSpectrumWindow / 2 + 1;

// The squared magnitudes of one window's kBins bins, over the real
// transform.
class Transform {
 public:
  [[nodiscard]] bool ok() const { return fft_.ok(); }
  // `input` holds kSpectrumWindow samples.
  void power(std::span<float> input, std::span<float> out) {
    fft_.forward(input.first<kSpectrumWindow>(), re_, im_);
    for (std::size_t k = 0; k < kBins; ++k) out[k] = re_[k] * re_[k] + im_[k] * im_[k];
  }

 private:
  RealFft<kSpectrumWindow> fft_;
  std::array<float, kBins> re_{};
  std::array<float, kBins> im_{};
};

class SpectrumAnalyzer final : public AudioAnalyzer {
 public:
  SpectrumAnalyzer() : ring_(kSpectrumWindow, 0.0F) {
    for (std::size_t n = 0; n < kSpectrumWindow; ++n) {
      hann_[n] = static_cast<float>(0.5 - 0.5 * std::cos(2 * std::numbers::pi * static_cast<double>(n) /
                                                         static_cast<double>(kSpectrumWindow)));
      // For 1024 samples the squared weights add up to 384, which makes the full-scale power in
      // compute_spectrum 1024 * 384 / 4 = 98304.
      hann_energy_ += static_cast<double>(hann_[n]) * static_cast<double>(hann_[n]);
    }
    if (!transform_.ok()) log::error(kLogTarget, "audio analyzer: the FFT could not be set up; the spectrum stays 0");
  }

  void push_pcm_i16(std::uint32_t sample_rate_hz, std::uint32_t channels,
                    std::span<const std::int16_t> samples) override {
    if (sample_rate_hz == 0 || channels == 0) return;
    const auto now = runtime::clock().monotonic_now();
    std::lock_guard lock(mutex_);
    if (!enabled_) return;
    // Samples of two rates must not share a window. write_ can stay where it is: the ring is read
    // only once refilled, and write_ then marks the oldest sample again.
    if (sample_rate_hz != rate_) {
      rate_ = sample_rate_hz;
      filled_ = 0;
    }
    // An incomplete last frame is dropped: 5 samples in 2 channels give 2 frames.
    const std::size_t frames = samples.size() / channels;
    for (std::size_t i = 0; i < frames; ++i) {
      float sum = 0;
      for (std::size_t c = 0; c < channels; ++c) sum += static_cast<float>(samples[i * channels + c]);
      // Averages the channels and scales to -1..1: a stereo pair of 16384 and 0 becomes 0.25.
      ring_[write_] = sum / (32768.0F * static_cast<float>(channels));
      write_ = (write_ + 1) % kSpectrumWindow;
      filled_ = std::min(filled_ + 1, kSpectrumWindow);
    }
    // An empty push neither postpones the silence timeout nor forces a new computation.
    if (frames > 0) {
      last_push_ = now;
      ++generation_;
    }
  }

  void reset() override {
    std::lock_guard lock(mutex_);
    // The ring keeps its old values; a zero count hides them until 1024 new samples have
    // overwritten them.
    filled_ = 0;
    write_ = 0;
    bands_.fill(0);
    last_push_.reset();
    computed_generation_.reset();
  }

  void set_enabled(bool enabled) override {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
  }
  bool enabled() const override {
    std::lock_guard lock(mutex_);
    return enabled_;
  }

  std::optional<SpectrumBands> compute_spectrum() override {
    const auto now = runtime::clock().monotonic_now();
    std::lock_guard lock(mutex_);
    if (!last_push_ || now - *last_push_ > kSpectrumSilenceAfter) {
      bands_.fill(0);
      filled_ = 0;
      write_ = 0;
      computed_generation_.reset();
      return bands_;
    }
    if (filled_ < kSpectrumWindow) return std::nullopt;
    if (computed_generation_ == generation_) return bands_;
    computed_generation_ = generation_;
    if (!transform_.ok()) return bands_;

    for (std::size_t n = 0; n < kSpectrumWindow; ++n) {
      // With write_ at 1000, n = 0 reads slot 1000 and n = 24 wraps to slot 0.
      windowed_[n] = ring_[(write_ + n) % kSpectrumWindow] * hann_[n];
    }
    transform_.power(windowed_, power_);
    const double bin_hz = static_cast<double>(rate_) / static_cast<double>(kSpectrumWindow);
    const double nyquist = static_cast<double>(rate_) / 2;
    // A sine of amplitude A leaves (A^2 / 4) * N * sum(w^2) in its bins.
    const double full_scale = static_cast<double>(kSpectrumWindow) * hann_energy_ / 4;
    for (std::size_t b = 0; b < kSpectrumBands; ++b) {
      const double low = kLowestHz * std::pow(kHighestHz / kLowestHz, static_cast<double>(b) / kSpectrumBands);
      const double high =
          std::min(nyquist, kLowestHz * std::pow(kHighestHz / kLowestHz, static_cast<double>(b + 1) / kSpectrumBands));
      double sum = 0;
      bool any = false;
      // Starts at 1 to leave out the constant offset. Bands include their lower edge but not their
      // upper, so neighbours don't both sum a bin on their shared edge. At 16 kHz bins are 15.625
      // Hz apart, and the first band, 80 to about 127 Hz, sums bins 6 to 8.
      for (std::size_t k = 1; k < kBins; ++k) {
        const double f = static_cast<double>(k) * bin_hz;
        if (f < low) continue;
        if (f >= high) break;
        sum += static_cast<double>(power_[k]);
        any = true;
      }
      // Bands starting at or above half the rate stay at zero: at 8 kHz the last one starts near
      // 5048 Hz, past 4000.
      if (!any && low < nyquist) {
        // A band narrower than a bin: the bin nearest its centre.
        const auto k = std::clamp<std::size_t>(static_cast<std::size_t>(std::lround(std::sqrt(low * high) / bin_hz)),
                                               1, kBins - 1);
        sum = static_cast<double>(power_[k]);
      }
      // Zero power has no finite logarithm, so it takes the floor directly.
      const double db = sum > 0 ? 10 * std::log10(sum / full_scale) : kFloorDb;
      // A half-amplitude sine within one band is about -6 dB: (−6 + 60) / 60 = 0.9, shown as 0.63.
      const double unit = std::clamp((db - kFloorDb) / -kFloorDb, 0.0, 1.0);
      bands_[b] = static_cast<float>(unit) * kTopValue;
    }
    return bands_;
  }

  SpectrumBands current_bands() const override {
    std::lock_guard lock(mutex_);
    return bands_;
  }

 private:
  mutable std::mutex mutex_;  // guards every member below
  bool enabled_ = false;
  std::uint32_t rate_ = 0;
  std::vector<float> ring_;  // the latest samples, oldest at write_ once full
  std::size_t write_ = 0;
  std::size_t filled_ = 0;
  std::optional<runtime::Instant> last_push_;
  std::uint64_t generation_ = 0;  // counts pushes, to skip recomputing an unchanged window
  // Empty means the next full window is computed whatever generation_ says.
  std::optional<std::uint64_t> computed_generation_;
  SpectrumBands bands_{};
  Transform transform_;
  std::array<float, kSpectrumWindow> hann_{};
  double hann_energy_ = 0;
  std::array<float, kSpectrumWindow> windowed_{};
  std::array<float, kBins> power_{};
};

}  // namespace

std::shared_ptr<AudioAnalyzer> make_spectrum_analyzer() { return std::make_shared<SpectrumAnalyzer>(); }

}  // namespace tolvex::audio
