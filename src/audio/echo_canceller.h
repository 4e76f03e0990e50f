// audio/echo_canceller: removes the system audio's echo from the microphone.
#pragma once

#include <memory>
#include <span>

#include "audio/frame.h"
#include "base/error.h"

namespace tolvex::audio {

// An acoustic echo canceller for one microphone against one far-end signal
// (the system audio), both mono at 48 kHz in 10 ms blocks. The canceller
// estimates the echo path's delay itself (no delay needs to be reported) and
// uses the long adaptive filter meant for loudspeaker echo.
//
// Threading: one thread at a time (the processor thread).
//
//   auto aec = EchoCanceller::create();
//   (*aec)->process(system_block, mic_block);   // mic_block is cleaned in place
class EchoCanceller {
 public:
  [[nodiscard]] static Result<std::unique_ptr<EchoCanceller>> create();
  ~EchoCanceller();
  EchoCanceller(const EchoCanceller&) = delete;
  EchoCanceller& operator=(const EchoCanceller&) = delete;

  // `reference`: the far end as it was played; `microphone`: what was
  // recorded at the same time, replaced by its echo-cancelled version.
  // Samples in [-1, 1].
  [[nodiscard]] Result<void> process(std::span<const float, kFrameSamplesPerChannel> reference,
                                     std::span<float, kFrameSamplesPerChannel> microphone);

 private:
  struct Impl;
  explicit EchoCanceller(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::audio
