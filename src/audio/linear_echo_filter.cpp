#include "audio/linear_echo_filter.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "audio/real_fft.h"

namespace tolvex::audio {

namespace {

// Overlap-save over transforms of 1024 samples: each block's 480 new samples
// and the 544 before them; a partition covers 480 taps (one block), so the
// last 480 outputs of the circular convolution are all valid.
constexpr std::size_t kFft = 1024;
constexpr std::size_t kBins = kFft / 2 + 1;
constexpr std::size_t kBlock = LinearEchoFilter::kBlock;
constexpr std::size_t kPartitions = LinearEchoFilter::kPartitions;
constexpr std::size_t kLeadSamples = LinearEchoFilter::kLeadMs * kFrameSampleRateHz / 1000;
constexpr std::size_t kHistory = LinearEchoFilter::kMaxDelaySamples + kFft + kBlock;

// The background's step size, and its floor per bin (about -70 dBFS of far
// end over the filter's span) so that the step stays bounded where the far
// end has no energy.
constexpr float kStep = 0.5F;
constexpr float kRegularization = static_cast<float>(kPartitions * kFft) * 1e-7F;
// The far end counts as sounding above -70 dBFS over the filter's span; the
// filter adapts and compares only then.
constexpr double kActiveMeanSquare = 1e-7;
// The residuals' energies are compared smoothed over about five blocks; the
// foreground takes the background when it is 3 dB better, the background is
// set back when it is 6 dB worse.
constexpr double kEnergySmoothing = 0.8;
constexpr double kTakeBelow = 0.5;
constexpr double kResetAbove = 4.0;
// While the near end talks the foreground takes the background only when it
// is 10 dB better (an echo path that moved, which the background followed).
constexpr double kTakeBelowWhileNearTalks = 0.1;
// The near end counts as talking when the foreground's echo estimate is
// less than 3 dB above its residual (which then holds the near end's
// speech), the microphone holds at least 1.5 times the estimate's energy (a
// near end that adds to the echo, not an echo path that moved, which leaves
// a large residual too but no more in the microphone than the estimate),
// the residual is above -60 dBFS and the foreground's usual echo loss is at
// least 12 dB (on the sound server the filter's own loss settles at 20-30 dB,
// the drift interpolators' shaping of the two streams limiting it, and at
// 20 dB the test missed the first half second of double talk); and for
// 500 ms after, so that the pauses between the near
// end's words count too. The usual echo loss is the dB ratio of the
// two smoothed over about a second of blocks, following a fall ten times
// slower than a rise and holding while the near end talks. Before the filter
// has learnt the echo path its residual is mostly echo, which says nothing
// about the near end.
constexpr double kNearTalksBelowDb = 3.0;
constexpr double kTrustedLossDb = 12.0;
constexpr double kLossCapDb = 60.0;
constexpr double kLossRise = 0.02;
constexpr double kLossFall = 0.002;
constexpr double kNearTalksMeanSquare = 1e-6;
constexpr int kNearTalksHoldBlocks = 50;
constexpr double kNearTalksAboveEstimate = 1.5;

// The kBins bins of a real transform, real and imaginary parts apart (and
// padded to a multiple of 8) so that the loops over them vectorize.
constexpr std::size_t kPaddedBins = (kBins + 7) / 8 * 8;
constexpr std::size_t kPowerRefreshBlocks = 100;
struct Spectrum {
  alignas(32) std::array<float, kPaddedBins> re{};
  alignas(32) std::array<float, kPaddedBins> im{};
  void clear() {
    re.fill(0);
    im.fill(0);
  }
  // Adds `sign` times each bin's power to `sum`.
  void add_power_to(std::array<float, kPaddedBins>& sum, float sign) const {
    for (std::size_t k = 0; k < kPaddedBins; ++k) sum[k] += sign * (re[k] * re[k] + im[k] * im[k]);
  }
};

// The filter's transforms, into and out of split spectra.
class SplitFft {
 public:
  [[nodiscard]] bool ok() const { return fft_.ok(); }
  void forward(std::span<const float, kFft> in, Spectrum& out) {
    fft_.forward(in, std::span(out.re).first<kBins>(), std::span(out.im).first<kBins>());
  }
  void inverse(const Spectrum& in, std::span<float, kFft> out) {
    fft_.inverse(std::span(in.re).first<kBins>(), std::span(in.im).first<kBins>(), out);
  }

 private:
  RealFft<kFft> fft_{RealFft<kFft>::kWithInverse};
};

using Filter = std::array<Spectrum, kPartitions>;

}  // namespace

struct LinearEchoFilter::Impl {
  SplitFft fft;
  // The far end's last kHistory samples, a ring; `written` counts all.
  std::vector<float> history = std::vector<float>(kHistory, 0.0F);
  std::uint64_t written = 0;
  // Where the filter is placed: the delay it was placed at, none yet.
  std::optional<std::size_t> placed;
  // The spectra of the aligned far end, newest first from `newest`; and each
  // block's energy, for whether the far end sounds over the span.
  std::array<Spectrum, kPartitions> far{};
  std::array<double, kPartitions> far_energy{};
  std::size_t newest = 0;
  Filter foreground{};
  Filter background{};
  std::size_t next_constrained = 0;
  double foreground_residual = 0;
  double background_residual = 0;
  double microphone_energy = 0;
  double estimate_energy = 0;
  // The foreground's usual echo estimate over residual, in dB; none before
  // the far end first sounds.
  std::optional<double> foreground_loss_db;
  bool near_talks = false;
  int near_talks_hold = 0;  // blocks the near end still counts as talking
  std::uint64_t taken = 0;
  std::uint64_t resets = 0;
  // Scratch.
  std::array<float, kFft> time{};
  Spectrum bins;
  Spectrum error;
  Spectrum power;
  // The far end's power per bin summed over the partitions, kept as the
  // newest partition replaces the oldest and summed anew every
  // kPowerRefreshBlocks so that rounding does not build up.
  std::array<float, kPaddedBins> far_power{};
  std::size_t since_power_refresh = 0;

  [[nodiscard]] const Spectrum& far_at(std::size_t age) const { return far[(newest + age) % kPartitions]; }

  void place(std::size_t delay) {
    placed = delay;
    for (auto& x : far) x.clear();
    far_energy.fill(0);
    far_power.fill(0);
    for (auto& h : foreground) h.clear();
    for (auto& h : background) h.clear();
    foreground_residual = background_residual = microphone_energy = estimate_energy = 0;
    foreground_loss_db.reset();
    near_talks = false;
    near_talks_hold = 0;
  }

  // The estimate of filter `w` for this block: the last kBlock samples of
  // its output.
  void estimate(const Filter& w, std::span<float, kBlock> out) {
    bins.clear();
    for (std::size_t j = 0; j < kPartitions; ++j) {
      const Spectrum& x = far_at(j);
      const Spectrum& h = w[j];
      for (std::size_t k = 0; k < kPaddedBins; ++k) {
        bins.re[k] += h.re[k] * x.re[k] - h.im[k] * x.im[k];
        bins.im[k] += h.re[k] * x.im[k] + h.im[k] * x.re[k];
      }
    }
    fft.inverse(bins, time);
    std::copy(time.end() - kBlock, time.end(), out.begin());
  }

  void adapt(std::span<const float, kBlock> residual) {
    std::fill(time.begin(), time.end() - kBlock, 0.0F);
    std::copy(residual.begin(), residual.end(), time.end() - kBlock);
    fft.forward(time, error);
    for (std::size_t k = 0; k < kPaddedBins; ++k) power.re[k] = kRegularization + std::max(far_power[k], 0.0F);
    for (std::size_t k = 0; k < kPaddedBins; ++k) {
      const float g = kStep / power.re[k];
      error.re[k] *= g;
      error.im[k] *= g;
    }
    for (std::size_t j = 0; j < kPartitions; ++j) {
      const Spectrum& x = far_at(j);
      Spectrum& h = background[j];
      // h += conj(x) * error
      for (std::size_t k = 0; k < kPaddedBins; ++k) {
        h.re[k] += x.re[k] * error.re[k] + x.im[k] * error.im[k];
        h.im[k] += x.re[k] * error.im[k] - x.im[k] * error.re[k];
      }
    }
    // Each partition is held to its kBlock taps in turn (one per block), so
    // that the circular parts of the unconstrained updates do not build up.
    Spectrum& h = background[next_constrained];
    next_constrained = (next_constrained + 1) % kPartitions;
    fft.inverse(h, time);
    std::fill(time.begin() + kBlock, time.end(), 0.0F);
    fft.forward(time, h);
  }
};

LinearEchoFilter::LinearEchoFilter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LinearEchoFilter::~LinearEchoFilter() = default;

Result<std::unique_ptr<LinearEchoFilter>> LinearEchoFilter::create() {
  auto impl = std::make_unique<Impl>();
  if (!impl->fft.ok()) return fail("linear echo filter: the transform could not be set up");
  return std::unique_ptr<LinearEchoFilter>(new LinearEchoFilter(std::move(impl)));
}

void LinearEchoFilter::process(std::span<const float, kBlock> reference, std::span<float, kBlock> microphone,
                               std::size_t delay_samples) {
  auto& s = *impl_;
  const std::size_t delay = std::min(delay_samples, kMaxDelaySamples);
  if (!s.placed || (delay > *s.placed ? delay - *s.placed : *s.placed - delay) > kLeadSamples) s.place(delay);

  const std::size_t at = static_cast<std::size_t>(s.written % kHistory);
  const std::size_t first = std::min(kBlock, kHistory - at);
  std::copy_n(reference.begin(), first, s.history.begin() + static_cast<std::ptrdiff_t>(at));
  std::copy(reference.begin() + static_cast<std::ptrdiff_t>(first), reference.end(), s.history.begin());
  s.written += kBlock;
  // The aligned far end: the kFft samples that end (delay - lead) before the
  // newest one.
  const std::uint64_t shift = *s.placed > kLeadSamples ? *s.placed - kLeadSamples : 0;
  // Sample i of the transform is the one (shift + kFft - i) back from the
  // newest; before the first one written, silence.
  const std::uint64_t back = shift + kFft;
  const std::size_t missing = back > s.written ? static_cast<std::size_t>(std::min<std::uint64_t>(back - s.written, kFft)) : 0;
  std::fill_n(s.time.begin(), missing, 0.0F);
  std::size_t from = missing < kFft ? static_cast<std::size_t>((s.written + missing - back) % kHistory) : 0;
  for (std::size_t i = missing; i < kFft;) {
    const std::size_t n = std::min(kFft - i, kHistory - from);
    std::copy_n(s.history.begin() + static_cast<std::ptrdiff_t>(from), n, s.time.begin() + static_cast<std::ptrdiff_t>(i));
    i += n;
    from = 0;
  }
  double energy = 0;
  for (std::size_t i = kFft - kBlock; i < kFft; ++i) energy += static_cast<double>(s.time[i]) * static_cast<double>(s.time[i]);
  s.newest = (s.newest + kPartitions - 1) % kPartitions;
  const bool refresh = ++s.since_power_refresh >= kPowerRefreshBlocks;
  if (!refresh) s.far[s.newest].add_power_to(s.far_power, -1.0F);  // the oldest, replaced now
  s.fft.forward(s.time, s.far[s.newest]);
  if (refresh) {
    s.since_power_refresh = 0;
    s.far_power.fill(0);
    for (const Spectrum& x : s.far) x.add_power_to(s.far_power, 1.0F);
  } else {
    s.far[s.newest].add_power_to(s.far_power, 1.0F);
  }
  s.far_energy[s.newest] = energy;
  double span_energy = 0;
  for (double e : s.far_energy) span_energy += e;
  const bool far_sounds = span_energy / static_cast<double>(kPartitions * kBlock) >= kActiveMeanSquare;

  std::array<float, kBlock> foreground;
  std::array<float, kBlock> background;
  s.estimate(s.foreground, foreground);
  s.estimate(s.background, background);
  double microphone_energy = 0;
  double estimate_energy = 0;
  double foreground_energy = 0;
  double background_energy = 0;
  auto square = [](float v) { return static_cast<double>(v) * static_cast<double>(v); };
  for (std::size_t i = 0; i < kBlock; ++i) {
    microphone_energy += square(microphone[i]);
    estimate_energy += square(foreground[i]);
    foreground[i] = microphone[i] - foreground[i];
    background[i] = microphone[i] - background[i];
    foreground_energy += square(foreground[i]);
    background_energy += square(background[i]);
  }
  std::copy(foreground.begin(), foreground.end(), microphone.begin());
  if (!far_sounds) return;

  s.microphone_energy = kEnergySmoothing * s.microphone_energy + microphone_energy;
  s.estimate_energy = kEnergySmoothing * s.estimate_energy + estimate_energy;
  s.foreground_residual = kEnergySmoothing * s.foreground_residual + foreground_energy;
  s.background_residual = kEnergySmoothing * s.background_residual + background_energy;
  const double loss_db = 10 * std::log10((s.estimate_energy + 1e-12) / (s.foreground_residual + 1e-12));
  // The smoothed sums hold about 1 / (1 - kEnergySmoothing) blocks.
  const double residual_mean_square = s.foreground_residual * (1 - kEnergySmoothing) / static_cast<double>(kBlock);
  if (s.foreground_loss_db && *s.foreground_loss_db >= kTrustedLossDb && loss_db < kNearTalksBelowDb &&
      residual_mean_square > kNearTalksMeanSquare && s.microphone_energy > kNearTalksAboveEstimate * s.estimate_energy) {
    s.near_talks_hold = kNearTalksHoldBlocks;
  } else if (s.near_talks_hold > 0) {
    --s.near_talks_hold;
  }
  s.near_talks = s.near_talks_hold > 0;
  const double capped_db = std::min(loss_db, kLossCapDb);
  if (!s.foreground_loss_db) {
    s.foreground_loss_db = capped_db;
  } else if (!s.near_talks) {
    *s.foreground_loss_db += (capped_db > *s.foreground_loss_db ? kLossRise : kLossFall) *
                             (capped_db - *s.foreground_loss_db);
  }
  if (s.background_residual < (s.near_talks ? kTakeBelowWhileNearTalks : kTakeBelow) * s.foreground_residual) {
    s.foreground = s.background;
    s.foreground_residual = s.background_residual;
    ++s.taken;
  } else if (s.background_residual > kResetAbove * s.foreground_residual) {
    s.background = s.foreground;
    s.background_residual = s.foreground_residual;
    ++s.resets;
  }
  s.adapt(background);
}

std::uint64_t LinearEchoFilter::foreground_updates() const { return impl_->taken; }
std::uint64_t LinearEchoFilter::background_resets() const { return impl_->resets; }
bool LinearEchoFilter::near_end_talks() const { return impl_->near_talks; }
std::optional<double> LinearEchoFilter::usual_loss_db() const { return impl_->foreground_loss_db; }

}  // namespace tolvex::audio
