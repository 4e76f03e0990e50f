#include "audio/opus_encoder.h"

#include <opus.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace tolvex::audio {
namespace {

// The largest packet the codec may produce for one frame (its own advice).
constexpr int kMaxPacketBytes = 4'000;
// Measured on speech at the default bit rate (about 99 kbit/s), the
// signal-to-noise ratio of a decoded round trip: 18.6 dB at the default
// complexity (10), 17.6 dB at 5 and 6, 16.1-16.2 dB at 1 to 4 and 18.1 dB at 0
// (on four more mixes of speech, noise and silence 0 stays within 0.4 dB of
// 6). Complexity 0 encodes for about half the CPU time of 6 and 37 % of 10:
// it leaves out the encoder's perceptual analyses (the pitch pre-filter, the
// time-frequency and spreading decisions), which a listener may miss but the
// waveform does not. The stream feeds speech recognition.
constexpr int kComplexity = 0;

struct EncoderDeleter {
  void operator()(::OpusEncoder* encoder) const noexcept { opus_encoder_destroy(encoder); }
};

}  // namespace

struct OpusPacketEncoder::Impl {
  std::unique_ptr<::OpusEncoder, EncoderDeleter> encoder;
  std::vector<float> pending;  // interleaved samples not yet encoded
  std::array<std::uint8_t, kMaxPacketBytes> scratch{};  // what the codec writes a packet into
  std::uint64_t next_start_sample = 0;

  Result<void> encode_pending(std::vector<OpusPacket>& out) {
    std::size_t consumed = 0;
    while (pending.size() - consumed >= kOpusPacketSamples) {
      const opus_int32 written =
          opus_encode_float(encoder.get(), pending.data() + consumed,
                            static_cast<int>(kOpusPacketSamplesPerChannel), scratch.data(), kMaxPacketBytes);
      if (written < 0) {
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
        return fail(std::string("Opus encoding failed: ") + opus_strerror(written));
      }
      // A packet keeps only its own bytes: the live stream queues 200 of them.
      OpusPacket packet;
      packet.data.assign(scratch.begin(), scratch.begin() + written);
      packet.start_sample = next_start_sample;
      next_start_sample += kOpusPacketSamplesPerChannel;
      consumed += kOpusPacketSamples;
      out.push_back(std::move(packet));
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(consumed));
    return {};
  }
};

OpusPacketEncoder::OpusPacketEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OpusPacketEncoder::OpusPacketEncoder(OpusPacketEncoder&&) noexcept = default;
OpusPacketEncoder& OpusPacketEncoder::operator=(OpusPacketEncoder&&) noexcept = default;
OpusPacketEncoder::~OpusPacketEncoder() = default;

Result<OpusPacketEncoder> OpusPacketEncoder::create() {
  int error = OPUS_OK;
  ::OpusEncoder* raw = opus_encoder_create(static_cast<opus_int32>(kOpusSampleRateHz),
                                           static_cast<int>(kOpusChannels), OPUS_APPLICATION_AUDIO,
                                           &error);
  if (raw == nullptr || error != OPUS_OK) {
    if (raw != nullptr) opus_encoder_destroy(raw);
    return fail(std::string("failed to create the Opus encoder: ") + opus_strerror(error));
  }
  auto impl = std::make_unique<Impl>();
  impl->encoder.reset(raw);
  if (int rc = opus_encoder_ctl(raw, OPUS_SET_COMPLEXITY(kComplexity)); rc != OPUS_OK) {
    return fail(std::string("failed to set the Opus complexity: ") + opus_strerror(rc));
  }
  impl->pending.reserve(kOpusPacketSamples * 2);
  return OpusPacketEncoder(std::move(impl));
}

Result<std::vector<OpusPacket>> OpusPacketEncoder::push(std::span<const float> interleaved) {
  impl_->pending.insert(impl_->pending.end(), interleaved.begin(), interleaved.end());
  std::vector<OpusPacket> out;
  if (auto encoded = impl_->encode_pending(out); !encoded) return fail(encoded.error());
  return out;
}

Result<std::vector<OpusPacket>> OpusPacketEncoder::finish() {
  std::vector<OpusPacket> out;
  if (auto encoded = impl_->encode_pending(out); !encoded) return fail(encoded.error());
  if (impl_->pending.empty()) return out;
  impl_->pending.resize(kOpusPacketSamples, 0.0F);
  if (auto encoded = impl_->encode_pending(out); !encoded) return fail(encoded.error());
  return out;
}

std::size_t OpusPacketEncoder::buffered_samples() const noexcept { return impl_->pending.size(); }

}  // namespace tolvex::audio
