#include "audio/resampler.h"

#include <soxr.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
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

// Four floats in one SSE register (GCC's vector extension).
using Float4 = float __attribute__((vector_size(16)));

Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void store4(float* p, Float4 v) { std::memcpy(p, &v, sizeof v); }

// Catmull-Rom between x0 and x1 at t in [0, 1): exact at t = 0 and t = 1,
// continuous slope between. For one sample or, with Float4, four.
template <typename T>
inline T catmull_rom(T xm1, T x0, T x1, T x2, T t) {
  const T c1 = 0.5F * (x1 - xm1);
  const T c2 = xm1 - 2.5F * x0 + 2.0F * x1 - 0.5F * x2;
  const T c3 = 0.5F * (x2 - xm1) + 1.5F * (x0 - x1);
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
  // Output k lies at whole + k + g(k), g(k) = frac + k * adjust: its sample
  // index is whole + k + floor(g(k)) and its fraction g(k) - floor(g(k)).
  // floor(g) changes only every 1 / |adjust| outputs (100 or more), so the
  // outputs come in runs over consecutive input samples with a fraction
  // that moves by `adjust` per output: a loop without branches or index
  // arithmetic, made four outputs at a time.
  using Index = std::ptrdiff_t;
  const auto whole = static_cast<Index>(position_);
  const double frac = position_ - static_cast<double>(whole);
  const double a = adjust_;
  auto offset = [&](Index k) { return frac + static_cast<double>(k) * a; };
  auto sample_index = [&](Index k) { return whole + k + static_cast<Index>(std::floor(offset(k))); };
  // The interpolation at index i needs the samples from i - 1 to i + 2.
  const auto highest = static_cast<Index>(total) - 3;
  Index count = 0;
  if (sample_index(0) <= highest) {
    count = static_cast<Index>((static_cast<double>(highest - whole) + 1 - frac) / (1 + a));
    while (count > 0 && sample_index(count - 1) > highest) --count;
    while (sample_index(count) <= highest) ++count;
  }
  const std::size_t old = output.size();
  output.resize(old + static_cast<std::size_t>(count));
  float* out = output.data() + old;
  const auto held_n = static_cast<Index>(held);
  auto at = [&](Index n) {
    return n < held_n ? tail_[static_cast<std::size_t>(n)] : input[static_cast<std::size_t>(n - held_n)];
  };
  for (Index k = 0; k < count;) {
    const double g = offset(k);
    const double m = std::floor(g);
    // How many outputs from k on keep floor(g) at m.
    Index run = count - k;
    if (a > 0) {
      run = std::min(run, std::max<Index>(1, static_cast<Index>(std::ceil((m + 1 - g) / a))));
    } else if (a < 0) {
      run = std::min(run, static_cast<Index>((g - m) / -a) + 1);
    }
    while (run > 1 && std::floor(offset(k + run - 1)) != m) --run;
    const Index first = whole + k + static_cast<Index>(m);  // the sample index of output k
    const auto t0 = static_cast<float>(g - m);
    const auto step = static_cast<float>(a);
    Index j = 0;
    // Outputs that reach back into the held samples (the first few of a block).
    for (; j < run && first + j - 1 < held_n; ++j) {
      const Index n = first + j;
      out[k + j] = catmull_rom(at(n - 1), at(n), at(n + 1), at(n + 2), t0 + static_cast<float>(j) * step);
    }
    if (j == run) {
      k += run;
      continue;
    }
    // The rest of the run, wholly in the input.
    const float* x = input.data() + (first + j - held_n);
    float* y = out + k + j;
    const float t1 = t0 + static_cast<float>(j) * step;
    const Index n = run - j;
    Index q = 0;
    // Four at a time in one vector, with the cubic's operations of one.
    const Float4 lanes = Float4{0, 1, 2, 3} * step;
    for (; q + 4 <= n; q += 4) {
      const Float4 t = (t1 + static_cast<float>(q) * step) + lanes;
      store4(y + q, catmull_rom(load4(x + q - 1), load4(x + q), load4(x + q + 1), load4(x + q + 2), t));
    }
    for (; q < n; ++q) {
      y[q] = catmull_rom(x[q - 1], x[q], x[q + 1], x[q + 2], t1 + static_cast<float>(q) * step);
    }
    k += run;
  }
  position_ = static_cast<double>(whole + count) + offset(count);
  // Keep the sample before the next position and everything after it.
  const auto keep_from = static_cast<std::size_t>(position_) - 1;
  std::array<float, 3> kept{};
  const std::size_t keep = total - keep_from;
  assert(keep >= 1 && keep <= kept.size());
  for (std::size_t n = 0; n < keep; ++n) {
    const std::size_t from = keep_from + n;
    kept[n] = from < held ? tail_[from] : input[from - held];
  }
  tail_ = kept;
  tail_size_ = keep;
  position_ -= static_cast<double>(keep_from);
}

}  // namespace tolvex::audio
