// audio/echo_canceller: removes the system audio's echo from the microphone.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <span>

#include "audio/frame.h"
#include "base/error.h"

namespace tolvex::audio {

// An acoustic echo canceller for one microphone against one far-end signal
// (the system audio), both mono at 48 kHz in 10 ms blocks.
//
// The echo path's delay: with `delay` given (how much later a far-end sample
// shows up in the microphone block than in the reference block, as the sound
// server's latencies and the pipeline's buffering tell it) the canceller
// places its normal 48 ms filter there and converges within a second or two;
// without it the canceller estimates the delay itself from the signals with
// the long (128 ms) filter, which costs about twice as much and takes many
// seconds of far-end speech to converge.
// Delays outside 0 .. 500 ms are clamped.
//
// With a delay a linear echo filter of our own (`LinearEchoFilter`, 60 ms
// from 10 ms before the delay on, which keeps its estimate through double
// talk) runs beside the library's canceller on the same microphone. While
// the near end talks over the far end the filter's output is given out
// instead (delayed as the library's is, crossfaded over a block): the
// library's suppression takes the near end's speech down with the echo
// (unless the filter's output holds more than 20 dB over the library's while
// the filter's own loss is below 30 dB: an echo path that moved away from
// the filter, not the near end). While the far end speaks alone the
// quieter of the two outputs is given out (the filter's while the library
// follows a moved echo path). The
// filter can take its own far end (`FilterReference`): one held to the
// microphone's timing, which it needs and the library does not.
//
// Threading: one thread at a time (the processor thread).
//
//   auto aec = EchoCanceller::create();
//   (*aec)->process(system_block, mic_block, 30ms);   // mic_block is cleaned in place
//   (*aec)->pass_through(mic_block);                  // the far end is silent
class EchoCanceller {
 public:
  [[nodiscard]] static Result<std::unique_ptr<EchoCanceller>> create();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // The far end for the linear filter alone, where it differs from the
  // library's: held to the microphone's timing (see `EchoReference`), and
  // the echo path's delay against it.
  struct FilterReference {
    std::span<const float, kFrameSamplesPerChannel> samples;
    std::size_t delay_samples = 0;
  };

  // `reference`: the far end as it was played; `microphone`: what was
  // recorded at the same time, replaced by its echo-cancelled version.
  // Samples in [-1, 1]. `filter_reference`: what the linear filter takes
  // instead of `reference` and the delay (by default the same ones).
  [[nodiscard]] Result<void> process(std::span<const float, kFrameSamplesPerChannel> reference,
                                     std::span<float, kFrameSamplesPerChannel> microphone,
                                     std::optional<std::chrono::milliseconds> delay = std::nullopt,
                                     std::optional<FilterReference> filter_reference = std::nullopt);

  // Passes `microphone` on without cancelling (the far end is silent), but
  // for the canceller's own delay of `kDelaySamples`, so that passing and
  // cancelling can take turns without a jump in the microphone's timing:
  // the first block cancelled after passed ones first gives the canceller
  // the latest passed block again.
  void pass_through(std::span<float, kFrameSamplesPerChannel> microphone);

  // How much later the microphone comes out than it went in (the band split
  // and the canceller's block buffering).
  static constexpr std::size_t kDelaySamples = 382;

  // Whether the last block used a reported delay (else the internal estimate).
  [[nodiscard]] bool uses_reported_delay() const;

 private:
  struct Impl;
  explicit EchoCanceller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::audio
