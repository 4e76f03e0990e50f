// The 40 ms packet encoder: pieces of any length give the same packets as one
// push, packets start every 1,920 samples, and each decodes to 40 ms of
// stereo.
#include "audio/opus_encoder.h"
#include "audio/resampler.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <numbers>
#include <vector>

#include "signals.h"

namespace tolvex::audio {
namespace {

// A 440 Hz tone on the left, 660 Hz on the right.
std::vector<float> stereo_tone(std::size_t frames) {
  // Samples are interleaved, so frame i fills indices 2i (left) and 2i + 1 (right), and the vector
  // holds twice as many floats as frames.
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kOpusSampleRateHz;
    samples[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
    samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return samples;
}

// Each call starts a new encoder, because Opus carries state from packet to packet and
// byte-for-byte comparison needs the same starting point. The encoder is never finished here, so a
// tail shorter than a packet yields no output.
std::vector<OpusPacket> encode_in_pieces(const std::vector<float>& samples, std::size_t piece) {
  auto encoder = OpusPacketEncoder::create();
  EXPECT_TRUE(encoder) << encoder.error().message();
  std::vector<OpusPacket> out;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    // The last piece is cut to what remains, since a subspan past the end would be undefined
    // behaviour.
    const std::size_t n = std::min(piece, samples.size() - at);
    auto packets = encoder->push(std::span<const float>(samples).subspan(at, n));
    EXPECT_TRUE(packets) << packets.error().message();
    for (auto& p : *packets) out.push_back(std::move(p));
  }
  // The remainder counts samples of both channels together: 9,700 frames are 19,400 samples, five
  // packets take 19,200 and 200 stay buffered.
  EXPECT_EQ(encoder->buffered_samples(), samples.size() % kOpusPacketSamples);
  return out;
}

TEST(OpusPacketEncoder, PiecesOfAnyLengthGiveTheSamePacketsAsOnePush) {
  const auto samples = stereo_tone(kOpusPacketSamplesPerChannel * 5 + 100);
  const auto whole = encode_in_pieces(samples, samples.size());
  ASSERT_EQ(whole.size(), 5u);
  // Start positions count samples per channel, so packet 3 starts at 5,760 and not at 11,520.
  for (std::size_t i = 0; i < whole.size(); ++i) EXPECT_EQ(whole[i].start_sample, i * kOpusPacketSamplesPerChannel);
  // 960: one 10 ms frame; 7: a piece that ends between the two channels.
  for (std::size_t piece : {std::size_t{960}, std::size_t{7}, std::size_t{1}}) {
    SCOPED_TRACE(piece);
    const auto pieces = encode_in_pieces(samples, piece);
    ASSERT_EQ(pieces.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) {
      EXPECT_EQ(pieces[i].start_sample, whole[i].start_sample);
      EXPECT_EQ(pieces[i].data, whole[i].data);
    }
  }
}

TEST(OpusPacketEncoder, EveryPacketIsFortyMillisecondsOfStereoAndFinishPadsTheRest) {
  auto encoder = OpusPacketEncoder::create();
  ASSERT_TRUE(encoder);
  // 2,400 frames fill one packet and leave 480 frames, 10 ms, for finish to pad to a whole packet.
  const auto samples = stereo_tone(kOpusPacketSamplesPerChannel + 480);
  auto packets = encoder->push(samples);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  auto rest = encoder->finish();
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].start_sample, kOpusPacketSamplesPerChannel);
  EXPECT_EQ(encoder->buffered_samples(), 0u);
  // A second finish has nothing buffered and must not emit a packet of pure padding.
  auto nothing = encoder->finish();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  // One decoder takes both packets in stream order, as its state carries over between them.
  for (const OpusPacket& p : {(*packets)[0], (*rest)[0]}) {
    EXPECT_EQ(opus_packet_get_nb_channels(p.data.data()), 2);
    // 5,760 samples per channel are 120 ms at 48 kHz, the longest Opus packet, so a packet of the
    // wrong length shows up as a wrong count and not as a buffer error.
    std::vector<float> pcm(5760 * 2);
    EXPECT_EQ(opus_decode_float(decoder, p.data.data(), static_cast<opus_int32>(p.data.size()), pcm.data(), 5760, 0),
              static_cast<int>(kOpusPacketSamplesPerChannel));
  }
  opus_decoder_destroy(decoder);
}

// The signal-to-noise ratio of `packets` decoded against `input`, in dB.
double round_trip_snr_db(const std::vector<std::vector<std::uint8_t>>& packets, const std::vector<float>& input) {
  int error = OPUS_OK;
  OpusDecoder* decoder = opus_decoder_create(static_cast<opus_int32>(kOpusSampleRateHz), 2, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<float> decoded;
  std::vector<float> piece(kOpusPacketSamples);
  for (const auto& p : packets) {
    const int n = opus_decode_float(decoder, p.data(), static_cast<opus_int32>(p.size()), piece.data(),
                                    static_cast<int>(kOpusPacketSamplesPerChannel), 0);
    EXPECT_EQ(n, static_cast<int>(kOpusPacketSamplesPerChannel));
    decoded.insert(decoded.end(), piece.begin(), piece.end());
  }
  opus_decoder_destroy(decoder);
  // The codec's look-ahead delays the decoded signal by 6.5 ms.
  const std::size_t lag = 2 * 312;
  double signal = 0;
  double noise = 0;
  // The lag is an even number of interleaved samples, so left is compared with left and right with
  // right. Input whose delayed copy lies beyond the decoded audio is left out, which also skips a
  // tail that never filled a packet.
  for (std::size_t i = 0; i + lag < decoded.size() && i < input.size(); ++i) {
    signal += static_cast<double>(input[i]) * static_cast<double>(input[i]);
    const double d = static_cast<double>(input[i]) - static_cast<double>(decoded[i + lag]);
    noise += d * d;
  }
  // Both sums are energies, hence the factor 10: noise at a tenth of the signal's energy gives 10
  // dB.
  return 10 * std::log10(signal / noise);
}

TEST(OpusPacketEncoder, SpeechSurvivesTheRoundTripAsWellAsAtComplexitySix) {
  // Speech on the left, the same voice later and softer on the right.
  const auto voice = testing::speech("Please keep your microphone muted while others speak, and raise your hand.");
  const auto mono = audio_resampler::resample_linear(voice.samples, 1, voice.rate, 1, kOpusSampleRateHz);
  std::vector<float> stereo(mono.size() * 2, 0.0F);
  for (std::size_t i = 0; i < mono.size(); ++i) {
    stereo[2 * i] = mono[i];
    // The right channel lags by 2,000 frames, about 42 ms, and its start keeps the zeros from the
    // vector's fill. The channels therefore differ, and the encoder can't treat the pair as plain
    // mono.
    if (i >= 2'000) stereo[2 * i + 1] = 0.5F * mono[i - 2'000];
  }
  std::vector<std::vector<std::uint8_t>> ours;
  std::size_t bytes = 0;
  for (auto& p : encode_in_pieces(stereo, kOpusPacketSamples)) {
    // The size has to be read before the move below empties the packet's data.
    bytes += p.data.size();
    // Moving hands over the encoder's own allocation. A copy would get a new one and make the
    // capacity check at the end meaningless.
    ours.push_back(std::move(p.data));
  }
  // The same settings at complexity 6, the setting the stream had before.
  int error = OPUS_OK;
  OpusEncoder* reference = opus_encoder_create(static_cast<opus_int32>(kOpusSampleRateHz), 2, OPUS_APPLICATION_AUDIO,
                                               &error);
  ASSERT_EQ(error, OPUS_OK);
  ASSERT_EQ(opus_encoder_ctl(reference, OPUS_SET_COMPLEXITY(6)), OPUS_OK);
  std::vector<std::vector<std::uint8_t>> theirs;
  std::vector<std::uint8_t> buffer(4'000);
  // Only whole packets are encoded, which matches the unfinished encoder above, so both streams
  // cover the same stretch of input.
  for (std::size_t at = 0; at + kOpusPacketSamples <= stereo.size(); at += kOpusPacketSamples) {
    const int n = opus_encode_float(reference, stereo.data() + at, static_cast<int>(kOpusPacketSamplesPerChannel),
                                    buffer.data(), static_cast<opus_int32>(buffer.size()));
    // A negative result is an Opus error code and must not reach the iterator arithmetic below.
    ASSERT_GT(n, 0);
    theirs.emplace_back(buffer.begin(), buffer.begin() + n);
  }
  opus_encoder_destroy(reference);

  const double snr_db = round_trip_snr_db(ours, stereo);
  const double reference_db = round_trip_snr_db(theirs, stereo);
  // Each packet lasts 0.04 s, so an average of 495 bytes gives 495 * 8 / 0.04 / 1000 = 99 kbit/s.
  const double kbit_s = static_cast<double>(bytes) * 8 / (static_cast<double>(ours.size()) * 0.04) / 1000;
  std::cout << "Opus round trip of speech: SNR " << snr_db << " dB at " << kbit_s << " kbit/s (complexity 6: "
            << reference_db << " dB)\n";
  EXPECT_GE(snr_db, reference_db - 0.5);
  // The fixed floor catches the case where both encodings are equally poor, which the relative
  // check would pass.
  EXPECT_GE(snr_db, 15.0);
  EXPECT_NEAR(kbit_s, 99, 10);
  // Every packet holds only its own bytes.
  for (const auto& p : ours) EXPECT_EQ(p.size(), p.capacity());
}

}  // namespace
}  // namespace tolvex::audio
