// audio/opus_encoder: cuts a stream of interleaved stereo samples into
// 40 ms Opus packets (48 kHz, 2 channels, the general-audio mode, the default
// bit rate, complexity 0). The codec library stays inside the implementation.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/error.h"

namespace tolvex::audio {

inline constexpr std::uint32_t kOpusSampleRateHz = 48'000;
inline constexpr std::uint32_t kOpusChannels = 2;
inline constexpr std::chrono::milliseconds kOpusPacketDuration{40};
inline constexpr std::size_t kOpusPacketSamplesPerChannel = 1'920;  // 40 ms at 48 kHz
inline constexpr std::size_t kOpusPacketSamples = kOpusPacketSamplesPerChannel * kOpusChannels;

// One encoded 40 ms packet.
struct OpusPacket {
  std::vector<std::uint8_t> data;
  // Per-channel index (at 48 kHz) of the packet's first sample, counted from
  // the first sample ever pushed: packet n starts at n * 1,920.
  std::uint64_t start_sample = 0;
};

// Accepts interleaved stereo float samples (left, right, left, ...) in
// pieces of any length, a piece may even end between the two channels of one
// sample, and returns every packet completed so far. The remainder waits for
// the next push.
//
// Threading: one thread at a time (not internally synchronised).
//
//   auto encoder = audio::OpusPacketEncoder::create();
//   if (!encoder) return fail(encoder.error());
//   auto packets = encoder->push(frame.samples);   // 0 or more packets
//   auto last = encoder->finish();                  // the silence-padded rest
class OpusPacketEncoder {
 public:
  [[nodiscard]] static Result<OpusPacketEncoder> create();

  OpusPacketEncoder(OpusPacketEncoder&&) noexcept;
  OpusPacketEncoder& operator=(OpusPacketEncoder&&) noexcept;
  OpusPacketEncoder(const OpusPacketEncoder&) = delete;
  OpusPacketEncoder& operator=(const OpusPacketEncoder&) = delete;
  ~OpusPacketEncoder();

  // Appends `interleaved` and encodes every complete 40 ms packet. A codec
  // failure returns its error; the samples of the packet that failed stay
  // buffered for the next call.
  [[nodiscard]] Result<std::vector<OpusPacket>> push(std::span<const float> interleaved);

  // Pads the buffered remainder with silence to one full packet and encodes
  // it; an empty result when nothing is buffered.
  [[nodiscard]] Result<std::vector<OpusPacket>> finish();

  // Samples (both channels counted) waiting for the next packet.
  [[nodiscard]] std::size_t buffered_samples() const noexcept;

 private:
  struct Impl;
  explicit OpusPacketEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tolvex::audio
