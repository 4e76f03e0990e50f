/*
 * Decodes one audio stream of a file into interleaved float samples, keeping the stream's own rate
 * and channel count. Packets go from the demuxer to the decoder, and the drain step converts the
 * resulting frames and appends them to the output. An error found along the way returns a failure
 * that names the file, without the samples decoded so far.
 */
#include "media/audio_file.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <string>

namespace tolvex::media {

namespace {

std::string av_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace

Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path) {
  const std::string where = "audio file " + path.string();
  AVFormatContext* format = nullptr;
  if (int rc = avformat_open_input(&format, path.c_str(), nullptr, nullptr); rc < 0) {
    return fail(where + ": " + av_text(rc));
  }
  // Frees the FFmpeg objects on every return from here on. The free functions accept null, so a
  // return before some of them are allocated is fine.
  struct Owned {
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    ~Owned() {
      av_frame_free(&frame);
      av_packet_free(&packet);
      swr_free(&swr);
      avcodec_free_context(&codec);
      avformat_close_input(&format);
    }
  } owned{.format = format};
  if (int rc = avformat_find_stream_info(format, nullptr); rc < 0) return fail(where + ": " + av_text(rc));
  const AVCodec* decoder = nullptr;
  const int stream = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (stream < 0) return fail(where + ": no audio stream");
  owned.codec = avcodec_alloc_context3(decoder);
  if (owned.codec == nullptr) return fail(where + ": out of memory");
  avcodec_parameters_to_context(owned.codec, format->streams[stream]->codecpar);
  if (int rc = avcodec_open2(owned.codec, decoder, nullptr); rc < 0) return fail(where + ": " + av_text(rc));

  DecodedAudio out;
  out.sample_rate_hz = static_cast<std::uint32_t>(owned.codec->sample_rate);
  out.channels = static_cast<std::uint32_t>(owned.codec->ch_layout.nb_channels);
  if (out.sample_rate_hz == 0 || out.channels == 0) return fail(where + ": no sample rate or channels");
  AVChannelLayout layout = owned.codec->ch_layout;
  // Layout and rate are the same on both sides, so only the sample format changes, to packed
  // float, and a frame yields no more samples than it holds.
  if (int rc = swr_alloc_set_opts2(&owned.swr, &layout, AV_SAMPLE_FMT_FLT, owned.codec->sample_rate, &layout,
                                   owned.codec->sample_fmt, owned.codec->sample_rate, 0, nullptr);
      rc < 0 || swr_init(owned.swr) < 0) {
    return fail(where + ": cannot convert its samples");
  }
  owned.packet = av_packet_alloc();
  owned.frame = av_frame_alloc();
  if (owned.packet == nullptr || owned.frame == nullptr) return fail(where + ": out of memory");

  auto drain = [&]() -> Result<void> {
    for (;;) {
      int rc = avcodec_receive_frame(owned.codec, owned.frame);
      // EAGAIN means the decoder wants another packet, EOF that it is fully flushed; both end the
      // drain normally.
      if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return {};
      if (rc < 0) return fail(where + ": " + av_text(rc));
      const std::size_t at = out.samples.size();
      // nb_samples counts per channel: a stereo frame of 1024 adds 2048 floats. The destination
      // pointer is taken after this resize, which may move the buffer.
      out.samples.resize(at + static_cast<std::size_t>(owned.frame->nb_samples) * out.channels);
      auto* dst = reinterpret_cast<std::uint8_t*>(out.samples.data() + at);
      int got = swr_convert(owned.swr, &dst, owned.frame->nb_samples,
                            const_cast<const std::uint8_t**>(owned.frame->extended_data), owned.frame->nb_samples);
      if (got < 0) return fail(where + ": " + av_text(got));
      out.samples.resize(at + static_cast<std::size_t>(got) * out.channels);
      av_frame_unref(owned.frame);
    }
  };
  while (av_read_frame(format, owned.packet) >= 0) {
    if (owned.packet->stream_index == stream) {
      int rc = avcodec_send_packet(owned.codec, owned.packet);
      // The decoder holds its own reference, so the packet is released before the result is
      // checked.
      av_packet_unref(owned.packet);
      if (rc < 0 && rc != AVERROR(EAGAIN)) return fail(where + ": " + av_text(rc));
      if (auto r = drain(); !r) return fail(r.error());
    } else {
      av_packet_unref(owned.packet);
    }
  }
  // A null packet starts the flush; without it, frames the decoder still holds back would be
  // missing from the end.
  avcodec_send_packet(owned.codec, nullptr);
  if (auto r = drain(); !r) return fail(r.error());
  return out;
}

}  // namespace tolvex::media
