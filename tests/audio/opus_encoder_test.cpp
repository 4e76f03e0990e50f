// The 40 ms packet encoder: pieces of any length give the same packets as one
// push, packets start every 1,920 samples, and each decodes to 40 ms of
// stereo.
#include "audio/opus_encoder.h"

#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <numbers>
#include <vector>

namespace tolvex::audio {
namespace {

// A 440 Hz tone on the left, 660 Hz on the right.
std::vector<float> stereo_tone(std::size_t frames) {
  std::vector<float> samples(frames * 2);
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / kOpusSampleRateHz;
    samples[2 * i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
    samples[2 * i + 1] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 660 * t));
  }
  return samples;
}

std::vector<OpusPacket> encode_in_pieces(const std::vector<float>& samples, std::size_t piece) {
  auto encoder = OpusPacketEncoder::create();
  EXPECT_TRUE(encoder) << encoder.error().message();
  std::vector<OpusPacket> out;
  for (std::size_t at = 0; at < samples.size(); at += piece) {
    const std::size_t n = std::min(piece, samples.size() - at);
    auto packets = encoder->push(std::span<const float>(samples).subspan(at, n));
    EXPECT_TRUE(packets) << packets.error().message();
    for (auto& p : *packets) out.push_back(std::move(p));
  }
  EXPECT_EQ(encoder->buffered_samples(), samples.size() % kOpusPacketSamples);
  return out;
}

TEST(OpusPacketEncoder, PiecesOfAnyLengthGiveTheSamePacketsAsOnePush) {
  const auto samples = stereo_tone(kOpusPacketSamplesPerChannel * 5 + 100);
  const auto whole = encode_in_pieces(samples, samples.size());
  ASSERT_EQ(whole.size(), 5u);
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
  const auto samples = stereo_tone(kOpusPacketSamplesPerChannel + 480);
  auto packets = encoder->push(samples);
  ASSERT_TRUE(packets);
  ASSERT_EQ(packets->size(), 1u);
  auto rest = encoder->finish();
  ASSERT_TRUE(rest);
  ASSERT_EQ(rest->size(), 1u);
  EXPECT_EQ((*rest)[0].start_sample, kOpusPacketSamplesPerChannel);
  EXPECT_EQ(encoder->buffered_samples(), 0u);
  auto nothing = encoder->finish();
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  for (const OpusPacket& p : {(*packets)[0], (*rest)[0]}) {
    EXPECT_EQ(opus_packet_get_nb_channels(p.data.data()), 2);
    std::vector<float> pcm(5760 * 2);
    EXPECT_EQ(opus_decode_float(decoder, p.data.data(), static_cast<opus_int32>(p.data.size()), pcm.data(), 5760, 0),
              static_cast<int>(kOpusPacketSamplesPerChannel));
  }
  opus_decoder_destroy(decoder);
}

}  // namespace
}  // namespace tolvex::audio
