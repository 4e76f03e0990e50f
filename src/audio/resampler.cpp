#include "audio/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <string>

namespace tolvex::audio {

namespace audio_resampler {

std::vector<float> resample_linear(std::span<const float> input, std::uint32_t input_channels,
                                   std::uint32_t input_rate_hz, std::uint32_t output_channels,
                                   std::uint32_t output_rate_hz) {
  if (input_channels == 0 || output_channels == 0 || input_rate_hz == 0 || output_rate_hz == 0) return {};
  if (input_channels == output_channels && input_rate_hz == output_rate_hz) {
    return {input.begin(), input.end()};
  }
  const std::size_t in_ch = input_channels;
  const std::size_t out_ch = output_channels;
  const std::size_t frames = input.size() / in_ch;
  // The value of output channel `c` at input frame `i` (0 past the end).
  auto sample = [&](std::size_t i, std::size_t c) -> double {
    if (i >= frames) return 0.0;
    const float* frame = input.data() + i * in_ch;
    if (in_ch == out_ch) return static_cast<double>(frame[c]);
    if (out_ch == 1) {
      double sum = 0;
      for (std::size_t k = 0; k < in_ch; ++k) sum += static_cast<double>(frame[k]);
      return sum / static_cast<double>(in_ch);
    }
    if (in_ch == 1) return static_cast<double>(frame[0]);
    return c < in_ch ? static_cast<double>(frame[c]) : 0.0;
  };

  const double step = static_cast<double>(input_rate_hz) / static_cast<double>(output_rate_hz);
  const auto out_frames = static_cast<std::size_t>(std::ceil(static_cast<double>(frames) / step));
  std::vector<float> out(out_frames * out_ch);
  for (std::size_t j = 0; j < out_frames; ++j) {
    const double pos = static_cast<double>(j) * step;
    const auto i = static_cast<std::size_t>(std::floor(pos));
    const double frac = pos - static_cast<double>(i);
    for (std::size_t c = 0; c < out_ch; ++c) {
      const double a = sample(i, c);
      const double b = sample(i + 1, c);
      out[j * out_ch + c] = static_cast<float>(a + (b - a) * frac);
    }
  }
  return out;
}

}  // namespace audio_resampler

struct StreamResampler::Impl {
  soxr_t soxr = nullptr;
  double nominal_ratio = 1;  // input rate / output rate
  Mode mode = Mode::Fixed;
  ~Impl() {
    if (soxr != nullptr) soxr_delete(soxr);
  }
};

StreamResampler::StreamResampler(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamResampler::~StreamResampler() = default;

Result<std::unique_ptr<StreamResampler>> StreamResampler::create(double input_rate_hz, double output_rate_hz,
                                                                 Mode mode) {
  if (!(input_rate_hz > 0) || !(output_rate_hz > 0)) return fail("resampler: rates must be positive");
  auto impl = std::make_unique<Impl>();
  impl->nominal_ratio = input_rate_hz / output_rate_hz;
  impl->mode = mode;
  soxr_error_t error = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  if (mode == Mode::Variable) {
    // A variable-rate resampler is created for its largest ratio.
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, SOXR_VR);
    impl->soxr = soxr_create(impl->nominal_ratio * (1 + kMaxAdjust), 1, 1, &error, &io, &quality, &runtime);
    if (error == nullptr) error = soxr_set_io_ratio(impl->soxr, impl->nominal_ratio, 0);
  } else {
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    impl->soxr = soxr_create(input_rate_hz, output_rate_hz, 1, &error, &io, &quality, &runtime);
  }
  if (error != nullptr) return fail(std::string("resampler: ") + soxr_strerror(error));
  return std::unique_ptr<StreamResampler>(new StreamResampler(std::move(impl)));
}

void StreamResampler::set_adjust(double adjust) {
  if (impl_->mode != Mode::Variable) return;
  adjust = std::clamp(adjust, -kMaxAdjust, kMaxAdjust);
  if (adjust == adjust_) return;
  adjust_ = adjust;
  // Slewed over 480 output samples: 10 ms at 48 kHz.
  (void)soxr_set_io_ratio(impl_->soxr, impl_->nominal_ratio * (1 + adjust_), 480);
}

Result<void> StreamResampler::process(std::span<const float> input, std::vector<float>& output) {
  static const float kNoInput = 0;
  std::size_t offset = 0;
  const double min_ratio = impl_->nominal_ratio * (1 - kMaxAdjust);
  for (;;) {
    const std::size_t remaining = input.size() - offset;
    const auto room = static_cast<std::size_t>(static_cast<double>(remaining) / min_ratio) + 256;
    const std::size_t old = output.size();
    output.resize(old + room);
    std::size_t idone = 0;
    std::size_t odone = 0;
    const float* in = remaining > 0 ? input.data() + offset : &kNoInput;
    soxr_error_t error = soxr_process(impl_->soxr, in, remaining, &idone, output.data() + old, room, &odone);
    output.resize(old + odone);
    if (error != nullptr) return fail(std::string("resampler: ") + soxr_strerror(error));
    offset += idone;
    if (offset >= input.size() && odone < room) return {};
  }
}

Result<void> StreamResampler::finish(std::vector<float>& output) {
  for (;;) {
    const auto room = static_cast<std::size_t>(soxr_delay(impl_->soxr)) + 256;
    const std::size_t old = output.size();
    output.resize(old + room);
    std::size_t odone = 0;
    soxr_error_t error = soxr_process(impl_->soxr, nullptr, 0, nullptr, output.data() + old, room, &odone);
    output.resize(old + odone);
    if (error != nullptr) return fail(std::string("resampler: ") + soxr_strerror(error));
    if (odone < room) return {};
  }
}

double StreamResampler::delay_samples() const { return soxr_delay(impl_->soxr); }

void DriftInterpolator::set_adjust(double adjust) { adjust_ = std::clamp(adjust, -kMaxAdjust, kMaxAdjust); }

namespace {

// Catmull-Rom between x0 and x1 at t in [0, 1): exact at t = 0 and t = 1,
// continuous slope between.
inline float catmull_rom(float xm1, float x0, float x1, float x2, float t) {
  const float c1 = 0.5F * (x1 - xm1);
  const float c2 = xm1 - 2.5F * x0 + 2.0F * x1 - 0.5F * x2;
  const float c3 = 0.5F * (x2 - xm1) + 1.5F * (x0 - x1);
  return ((c3 * t + c2) * t + c1) * t + x0;
}

}  // namespace

void DriftInterpolator::process(std::span<const float> input, std::vector<float>& output) {
  if (input.empty()) return;
  const std::size_t held = tail_size_;
  const std::size_t total = held + input.size();  // the held samples, then the input
  if (adjust_ == 0 && position_ == std::floor(position_)) {
    // In step, on a whole sample: the samples pass as they are.
    const auto at = static_cast<std::size_t>(position_);
    output.insert(output.end(), tail_.begin() + static_cast<std::ptrdiff_t>(std::min(at, held)),
                  tail_.begin() + static_cast<std::ptrdiff_t>(held));
    output.insert(output.end(), input.begin() + static_cast<std::ptrdiff_t>(at > held ? at - held : 0), input.end());
    tail_[0] = input.back();
    tail_size_ = 1;
    position_ = 1;
    return;
  }
  const double step = 1 + adjust_;
  // The interpolation at p needs the samples from floor(p) - 1 to
  // floor(p) + 2: every output below `last` can be made now.
  const double last = static_cast<double>(total) - 2;
  if (position_ < last) {
    auto count = static_cast<std::size_t>(std::ceil((last - position_) / step));
    while (count > 0 && position_ + static_cast<double>(count - 1) * step >= last) --count;
    while (position_ + static_cast<double>(count) * step < last) ++count;
    const std::size_t old = output.size();
    output.resize(old + count);
    float* out = output.data() + old;
    std::size_t k = 0;
    // The first outputs may reach back into the held samples.
    auto at = [&](std::size_t n) { return n < held ? tail_[n] : input[n - held]; };
    for (; k < count; ++k) {
      const double p = position_ + static_cast<double>(k) * step;
      const auto i = static_cast<std::size_t>(p);
      if (i >= held + 1) break;
      out[k] = catmull_rom(at(i - 1), at(i), at(i + 1), at(i + 2), static_cast<float>(p - static_cast<double>(i)));
    }
    // The rest lie wholly in the input: one pass without branches. (The
    // clamp only guards the reads; every position is inside already.)
    const float* x = input.data();
    const std::size_t highest = input.size() >= 4 ? input.size() - 3 : 1;
    for (; k < count; ++k) {
      const double p = position_ + static_cast<double>(k) * step - static_cast<double>(held);
      const auto i = std::clamp<std::size_t>(static_cast<std::size_t>(p), 1, highest);
      out[k] = catmull_rom(x[i - 1], x[i], x[i + 1], x[i + 2], static_cast<float>(p - static_cast<double>(i)));
    }
    position_ += static_cast<double>(count) * step;
  }
  // Keep the sample before the next position and everything after it.
  const auto keep_from = static_cast<std::size_t>(position_) - 1;
  std::array<float, 3> kept{};
  const std::size_t keep = total - keep_from;
  for (std::size_t n = 0; n < keep; ++n) {
    const std::size_t from = keep_from + n;
    kept[n] = from < held ? tail_[from] : input[from - held];
  }
  tail_ = kept;
  tail_size_ = keep;
  position_ -= static_cast<double>(keep_from);
}

}  // namespace tolvex::audio
