// audio/frame: the unit the audio pipeline hands its consumers, and the two
// interfaces at its edges: producers feed it samples, consumers receive every
// processed frame in order.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "runtime/executor.h"

namespace tolvex::audio {

inline constexpr std::uint32_t kFrameSampleRateHz = 48'000;
inline constexpr std::uint32_t kFrameChannels = 2;
inline constexpr std::size_t kFrameSamplesPerChannel = 480;  // 10 ms at 48 kHz
inline constexpr std::size_t kFrameSamples = kFrameSamplesPerChannel * kFrameChannels;  // 960 interleaved
inline constexpr std::chrono::milliseconds kFrameDuration{10};

// Who carried speech in a frame: one byte per 10 ms frame.
enum class SpeakerFlag : std::uint8_t { Microphone = 0, SystemAudio = 1, None = 2 };

// One 10 ms frame of the mixed stream: 960 interleaved 32-bit float samples,
// 2 channels at 48 kHz (left = the echo-cancelled microphone, right = the
// system audio; a missing source is silence).
//
//   frame.samples[2 * i]     // microphone sample i
//   frame.samples[2 * i + 1] // system-audio sample i
struct ProcessedFrame {
  std::array<float, kFrameSamples> samples{};
  // Wall-clock time of the frame's first sample.
  std::chrono::system_clock::time_point presentation_time{};
  // Position of the frame's first sample from the start of the stream.
  std::chrono::microseconds offset{0};
  SpeakerFlag speaker = SpeakerFlag::None;
};

// A source of samples (a microphone, the system's audio output, a file).
// It pushes interleaved samples at its own rate and channel count into the
// sink the pipeline gave it; the processor resamples.
//
// Threading: start/stop from any one controlling thread; the producer runs
// its own capture thread, which must never block on the pipeline.
class AudioProducer {
 public:
  virtual ~AudioProducer() = default;
  [[nodiscard]] virtual Result<void> start() = 0;
  virtual void stop() = 0;
  [[nodiscard]] virtual bool is_running() const = 0;
  [[nodiscard]] virtual std::string name() const = 0;
};

// Receives every processed frame of one pipeline, in order, on a runtime
// task of its own fed through a bounded queue (a slow consumer drops frames
// and never holds up the processor or the other consumers).
//
// Threading: process, flush and close are awaited one at a time by the
// consumer's task; close may come after flush, once the pipeline has stopped.
//
//   co_await consumer->process(frame);
//   co_await consumer->flush();
class AudioConsumer {
 public:
  virtual ~AudioConsumer() = default;
  [[nodiscard]] virtual runtime::Awaitable<Result<void>> process(const ProcessedFrame& frame) = 0;
  [[nodiscard]] virtual std::string name() const = 0;
  // Hands on whatever the consumer still buffers; called once when the
  // pipeline stops.
  [[nodiscard]] virtual runtime::Awaitable<Result<void>> flush() = 0;
  // Ends the consumer (for the live-transcription consumer, the end of its
  // stream). The default does nothing and succeeds.
  [[nodiscard]] virtual runtime::Awaitable<Result<void>> close() { co_return Result<void>{}; }
};

}  // namespace tolvex::audio
