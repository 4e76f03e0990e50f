// support/decoded_audio: reads back what an audio file holds, for tests of
// the files the program writes: every sample decoded and resampled to mono at
// 48 kHz, and the level of one tone in a stretch of samples. Header-only over
// libavformat/libavcodec/libswresample: a test binary that includes it links
// them (the media module's test libraries).
#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <filesystem>
#include <numbers>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvex::testing {

inline constexpr int kDecodedRateHz = 48'000;

// Every sample of the file's first audio stream, mono at 48 kHz. A file that
// ends in the middle of a packet gives what decodes before it.
[[nodiscard]] inline Result<std::vector<float>> decode_mono_48k(const std::filesystem::path& path) {
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  std::vector<float> samples;
  std::string error;
  auto convert = [&](const std::uint8_t** data, int count) {
    for (;;) {
      const int capacity = swr_get_out_samples(resampler, count);
      if (capacity <= 0) return;
      std::vector<float> out(static_cast<std::size_t>(capacity));
      auto* target = reinterpret_cast<std::uint8_t*>(out.data());
      const int n = swr_convert(resampler, &target, capacity, data, count);
      if (n <= 0) return;
      samples.insert(samples.end(), out.begin(), out.begin() + n);
      if (data != nullptr) return;
    }
  };
  auto receive = [&] {
    while (avcodec_receive_frame(decoder, frame) == 0) {
      convert(const_cast<const std::uint8_t**>(frame->extended_data), frame->nb_samples);
      av_frame_unref(frame);
    }
  };
  [&] {
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0) {
      error = "cannot open " + path.string();
      return;
    }
    if (avformat_find_stream_info(format, nullptr) < 0) {
      error = "no stream info in " + path.string();
      return;
    }
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (index < 0) {
      error = "no audio stream in " + path.string();
      return;
    }
    const AVCodecParameters* par = format->streams[index]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    decoder = avcodec_alloc_context3(codec);
    if (avcodec_parameters_to_context(decoder, par) < 0 || avcodec_open2(decoder, codec, nullptr) < 0) {
      error = "cannot open the decoder for " + path.string();
      return;
    }
    AVChannelLayout in{};
    if (decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in, decoder->ch_layout.nb_channels);
    } else {
      av_channel_layout_copy(&in, &decoder->ch_layout);
    }
    AVChannelLayout mono{};
    av_channel_layout_default(&mono, 1);
    swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_FLT, kDecodedRateHz, &in, decoder->sample_fmt,
                        decoder->sample_rate, 0, nullptr);
    av_channel_layout_uninit(&in);
    if (resampler == nullptr || swr_init(resampler) < 0) {
      error = "cannot set up resampling for " + path.string();
      return;
    }
    while (av_read_frame(format, packet) >= 0) {
      if (packet->stream_index == index && avcodec_send_packet(decoder, packet) >= 0) receive();
      av_packet_unref(packet);
    }
    avcodec_send_packet(decoder, nullptr);
    receive();
    convert(nullptr, 0);
  }();
  swr_free(&resampler);
  avcodec_free_context(&decoder);
  avformat_close_input(&format);
  av_frame_free(&frame);
  av_packet_free(&packet);
  if (!error.empty()) return fail(error);
  return samples;
}

// The amplitude of the `frequency_hz` component of `samples` (a sine of
// amplitude a gives about a), by correlation with a sine and a cosine.
[[nodiscard]] inline double tone_level(std::span<const float> samples, double frequency_hz,
                                       int rate_hz = kDecodedRateHz) {
  if (samples.empty()) return 0.0;
  double re = 0.0;
  double im = 0.0;
  const double step = 2.0 * std::numbers::pi * frequency_hz / rate_hz;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    re += static_cast<double>(samples[i]) * std::cos(step * static_cast<double>(i));
    im += static_cast<double>(samples[i]) * std::sin(step * static_cast<double>(i));
  }
  return 2.0 * std::hypot(re, im) / static_cast<double>(samples.size());
}

// `count` samples of a sine at 48 kHz, starting at phase 0.
[[nodiscard]] inline std::vector<float> sine(double frequency_hz, std::size_t count, double amplitude = 0.5) {
  std::vector<float> out(count);
  const double step = 2.0 * std::numbers::pi * frequency_hz / kDecodedRateHz;
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<float>(amplitude * std::sin(step * static_cast<double>(i)));
  return out;
}

}  // namespace tolvex::testing
