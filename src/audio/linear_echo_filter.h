// audio/linear_echo_filter: a double-talk-safe linear echo filter that takes
// most of the echo out of the microphone before the echo canceller sees it.
#pragma once

#include <memory>
#include <optional>
#include <span>

#include "audio/frame.h"
#include "base/error.h"

namespace tolvex::audio {

// A partitioned frequency-domain block NLMS filter over the far end (the
// system audio), both mono at 48 kHz in 10 ms blocks, placed at the echo
// path's delay: it models the `kSpanMs` of the echo path from `kLeadMs`
// before the given delay on, and subtracts its estimate of the echo from the
// microphone. The echo canceller behind it then sees a small residual, so its
// nonlinear stage has little left to suppress and leaves the near end alone.
//
// Double talk: two filters. A background filter adapts on every block in
// which the far end sounds; the foreground filter, whose estimate is the
// one subtracted, takes the background's coefficients only when its residual
// is clearly smaller. While the near end talks over the far end both
// residuals hold the near end's speech, so the background's is never the
// clearly smaller one and the foreground stays as it was; the background,
// which adapts through the near end's speech, is set back to the foreground
// once its residual is clearly the larger one. `near_end_talks` tells when
// the near end talks over the far end (see the .cpp for the test).
//
// A delay that moves by more than `kLeadMs` from where the filter was placed
// places it anew, with its coefficients cleared (the canceller behind covers
// the echo meanwhile).
//
// Threading: one thread at a time (the processor thread).
//
//   auto filter = LinearEchoFilter::create();
//   (*filter)->process(system_block, mic_block, 30ms * 48);   // mic_block has the echo estimate taken out
class LinearEchoFilter {
 public:
  static constexpr std::size_t kBlock = kFrameSamplesPerChannel;
  // 60 ms from 10 ms before the delay: as far as the library's normal filter
  // (48 ms from the delay), at three quarters of the cost of 80 ms.
  static constexpr std::size_t kPartitions = 6;
  static constexpr std::size_t kLeadMs = 10;
  static constexpr std::size_t kSpanMs = kPartitions * 10;
  // The longest delay the far-end history covers.
  static constexpr std::size_t kMaxDelaySamples = 500 * kFrameSampleRateHz / 1000;

  [[nodiscard]] static Result<std::unique_ptr<LinearEchoFilter>> create();
  ~LinearEchoFilter();
  LinearEchoFilter(const LinearEchoFilter&) = delete;
  LinearEchoFilter& operator=(const LinearEchoFilter&) = delete;

  // `reference`: the far end as it was played; `microphone`: recorded at the
  // same time, `delay_samples` (clamped to `kMaxDelaySamples`) after the
  // reference as the sound server's latencies tell it; replaced by the
  // microphone less the echo estimate.
  void process(std::span<const float, kBlock> reference, std::span<float, kBlock> microphone,
               std::size_t delay_samples);

  // Whether the near end talked over the far end in the last block: the
  // foreground's residual is well above the echo it leaves when the far end
  // speaks alone (known once the foreground takes 12 dB of echo out).
  [[nodiscard]] bool near_end_talks() const;
  // The foreground's usual echo loss (its echo estimate over its residual,
  // smoothed over about a second of far-end speech, held while the near end
  // talks), in dB; none before the far end first sounds.
  [[nodiscard]] std::optional<double> usual_loss_db() const;

  // Blocks in which the foreground took the background's coefficients, and
  // in which the background was set back to the foreground.
  [[nodiscard]] std::uint64_t foreground_updates() const;
  [[nodiscard]] std::uint64_t background_resets() const;

 private:
  struct Impl;
  explicit LinearEchoFilter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::audio
