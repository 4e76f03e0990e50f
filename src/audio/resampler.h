// audio/resampler: sample-rate conversion. `audio_resampler::resample_linear`
// is the plain linear interpolator shared with the uploads code;
// `StreamResampler` is the band-limited stream resampler of the processor
// and of the monitor sink; `DriftInterpolator` follows a source's clock
// drift around ratio 1 behind it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace tolvex::audio {

namespace audio_resampler {

// Linear resampling of interleaved samples. With equal channel counts and
// equal rates the input is copied. Otherwise, with the step
// r = input rate / output rate (double precision), the output has
// ceil(input frames / r) frames and output frame j is the linear
// interpolation at input position j * r between the input frames at
// floor(j * r) and the next one; a frame past the end counts as 0.
//
// Channels: with equal counts each channel maps to itself; a mono output
// takes the average of the input channels; a mono input goes to every output
// channel; otherwise output channel c takes input channel c, and channels the
// input lacks are silent. A trailing partial input frame is ignored. A zero
// rate or channel count gives no samples.
//
//   auto out = audio_resampler::resample_linear(pcm, 1, 16'000, 1, 48'000);  // 3x as many samples
[[nodiscard]] std::vector<float> resample_linear(std::span<const float> input, std::uint32_t input_channels,
                                                 std::uint32_t input_rate_hz, std::uint32_t output_channels,
                                                 std::uint32_t output_rate_hz);

}  // namespace audio_resampler

// A band-limited resampler of one channel, fed in pieces of any length.
// `Variable` lets the ratio move by up to ±`max_adjust` around the nominal one
// (drift control); `Fixed` keeps the nominal ratio and costs less.
//
// Threading: one thread at a time.
//
//   auto r = StreamResampler::create(44'100, 48'000, StreamResampler::Mode::Variable);
//   r->set_adjust(0.0005);      // consume the input 0.05 % faster
//   r->process(block, out);     // appends the resampled samples to `out`
class StreamResampler {
 public:
  enum class Mode : std::uint8_t { Fixed, Variable };
  // The largest ratio adjustment a variable resampler accepts (±1 %).
  static constexpr double kMaxAdjust = 0.01;

  [[nodiscard]] static Result<std::unique_ptr<StreamResampler>> create(double input_rate_hz, double output_rate_hz,
                                                                      Mode mode);
  ~StreamResampler();
  StreamResampler(const StreamResampler&) = delete;
  StreamResampler& operator=(const StreamResampler&) = delete;

  // Sets the ratio to nominal * (1 + adjust), adjust clamped to ±kMaxAdjust
  // (positive: more input per output sample). The change is spread over the
  // next 10 ms of output. Ignored by a fixed resampler.
  void set_adjust(double adjust);
  [[nodiscard]] double adjust() const { return adjust_; }

  // Resamples `input` and appends the output to `output`.
  [[nodiscard]] Result<void> process(std::span<const float> input, std::vector<float>& output);
  // Ends the input: appends what the resampler still holds. Nothing may be
  // processed after it.
  [[nodiscard]] Result<void> finish(std::vector<float>& output);
  // Output samples held inside the resampler (its delay).
  [[nodiscard]] double delay_samples() const;

 private:
  struct Impl;
  explicit StreamResampler(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
  double adjust_ = 0;
};

// Absorbs a source's clock drift after the fixed-rate resampler: a
// fractional-delay interpolator (4-point cubic Hermite) that consumes
// 1 + adjust input samples per output sample, adjust within ±kMaxAdjust
// (positive: more input per output sample). At adjust 0 on a whole sample it
// copies its input. It holds back at most three samples.
//
// Threading: one thread at a time.
//
//   DriftInterpolator drift;
//   drift.set_adjust(0.0005);   // consume the input 0.05 % faster
//   drift.process(block, out);  // appends to `out`
class DriftInterpolator {
 public:
  static constexpr double kMaxAdjust = StreamResampler::kMaxAdjust;

  void set_adjust(double adjust);
  [[nodiscard]] double adjust() const { return adjust_; }
  void process(std::span<const float> input, std::vector<float>& output);
  // Input samples held back, waiting for the ones after them.
  [[nodiscard]] double delay_samples() const { return static_cast<double>(tail_size_) - position_; }

 private:
  double adjust_ = 0;
  // The end of the input so far, from one sample before `position_` on (one
  // to three samples); the next block follows it.
  std::array<float, 3> tail_{};
  std::size_t tail_size_ = 1;
  double position_ = 1;  // where the next output sample lies, counted from `tail_[0]`
};

}  // namespace tolvex::audio
