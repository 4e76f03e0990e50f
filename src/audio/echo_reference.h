// audio/echo_reference: holds the echo path still for the echo canceller
// while drift control moves the two streams against each other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "audio/frame.h"

namespace tolvex::audio {

// A fractional delay for the canceller's reference (the system audio) that
// follows the microphone's timing instead of the system audio's own.
//
// Each source's drift interpolator moves its stream by its own corrections
// (the microphone arrives in long bursts, the system audio in short ones),
// so even when both come from one clock the echo path between them wanders by
// tens of samples over a minute, and an echo filter loses about 15 dB at
// 1 kHz for each sample it is off. The caller gives, per block, the relative
// position of the two streams (how far the microphone's stream has been
// moved, less how far the system audio's has): the stage delays the
// reference by `kBaseDelaySamples` plus the change of that position since
// the first block, so that reference and microphone stay as the acoustics
// made them. The change is ramped over each block in steps of 16 samples (a
// 16-tap windowed-sinc interpolator, 512 phases).
//
// Bounds: the correction stays within ±`kMaxCorrectionSamples`. A position
// that moves by more than `kJumpSamples` in one block (a source padded after
// a stall, a stream restarted) is not followed: the canceller sees that move
// and converges again after it, as it would without the stage. A slow move
// beyond the bound (two sources on clocks that differ) is followed only up to
// the bound; from there the echo path moves with the clocks' drift again.
//
// What remains: the microphone's own ratio also stretches the echo's delay
// within its stream (by the adjustment times the delay: 0.1 % of a 40 ms
// echo is 1.9 samples), which no delay of the reference takes out.
//
// Only the echo canceller's linear filter takes its output; the library's
// canceller, the frames and every consumer keep the system audio as it came.
//
// Threading: one thread at a time (the processor thread).
//
//   EchoReference stage;
//   stage.process(system_block, mic_offset - system_offset, aligned);
class EchoReference {
 public:
  static constexpr std::size_t kTaps = 16;
  static constexpr std::size_t kPhases = 512;
  // The delay at no correction (2 ms), which the caller takes off the echo
  // path's delay it gives the canceller.
  static constexpr std::size_t kBaseDelaySamples = 96;
  static constexpr double kMaxCorrectionSamples = static_cast<double>(kBaseDelaySamples - kTaps / 2);
  static constexpr double kJumpSamples = 24;

  EchoReference();

  // Appends `reference` to the history and writes it, delayed, to `out`.
  // `relative_position`: the microphone stream's offset less the system
  // audio's, in samples, for this block.
  void process(std::span<const float, kFrameSamplesPerChannel> reference, double relative_position,
               std::span<float, kFrameSamplesPerChannel> out);

  // The correction on top of the base delay after the last block (samples;
  // positive: the reference is delayed more).
  [[nodiscard]] double correction_samples() const { return correction_; }
  // Blocks whose move of the position was left to the canceller, and blocks
  // whose correction was held at the bound.
  [[nodiscard]] std::uint64_t jumps() const { return jumps_; }
  [[nodiscard]] std::uint64_t bounded_blocks() const { return bounded_; }

 private:
  static constexpr std::size_t kHistory = kBaseDelaySamples + static_cast<std::size_t>(kMaxCorrectionSamples) + kTaps;
  // The last kHistory samples before this block, then the block.
  std::array<float, kHistory + kFrameSamplesPerChannel> buffer_{};
  std::array<std::array<float, kTaps>, kPhases + 1> table_{};
  bool started_ = false;
  double last_position_ = 0;
  double correction_ = 0;
  std::uint64_t jumps_ = 0;
  std::uint64_t bounded_ = 0;
};

}  // namespace tolvex::audio
