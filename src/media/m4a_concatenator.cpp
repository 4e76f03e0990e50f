/*
 * Joins audio segments into one 48 kHz mono AAC file, copying packets where a stream already
 * matches the output and re-encoding where it does not. Each segment is opened with its first
 * packet already read, then handed to one of two packet loops, which write through a shared Output
 * and return the sample position where the next segment starts. The output file is created once a
 * first segment has opened, under a temporary name, and is then finished, synced and renamed in
 * that order. A segment that fails to open is skipped and reported, while an error after that ends
 * the merge.
 */
#include "media/m4a_concatenator.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libswresample/swresample.h>
}

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <span>
#include <vector>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "media/detail/fragmented_aac.h"
#include "media/detail/library_log.h"
#include "media/detail/temporary_name.h"
#include "platform/files.h"

namespace tolvex::media {
namespace {

using detail::AacEncoder;
using detail::AacPacket;
using detail::av_error_text;
using detail::FragmentedM4aFile;
using detail::folder_of;
using detail::temporary_beside;

// One tick is one output sample, so offsets, timestamps and durations in the merge are sample
// counts: 1.5 s is 72000.
constexpr AVRational kSampleTimeBase{1, static_cast<int>(kRecordingSampleRateHz)};

// Packs a box name into the same number that big_endian gives for its four bytes in a file, so
// types compare as integers: "moof" is 0x6D6F6F66. The array length of 5 counts the terminating
// zero.
std::uint32_t box_type(const char (&name)[5]) {
  return (std::uint32_t{static_cast<unsigned char>(name[0])} << 24) |
         (std::uint32_t{static_cast<unsigned char>(name[1])} << 16) |
         (std::uint32_t{static_cast<unsigned char>(name[2])} << 8) | std::uint32_t{static_cast<unsigned char>(name[3])};
}

// The first byte is the most significant: 00 00 01 10 in hex gives 272. A count above 8 would
// shift the leading bytes out of the result.
std::uint64_t big_endian(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = 0; i < count; ++i) value = (value << 8) | bytes[i];
  return value;
}

// The length of the part of a file that holds whole boxes: a file cut while
// its last fragment was being written ends, for the merge, where its last
// whole fragment (a movie fragment box and the media data box after it) ends.
// Only the top-level box headers are looked at; the demuxer reads the rest.
Result<std::int64_t> whole_fragments_length(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = static_cast<std::int64_t>(std::filesystem::file_size(path, ec));
  if (ec) return fail(ec.message());
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return fail("cannot open the file");
  std::int64_t position = 0;
  std::int64_t whole = 0;      // end of the last box that is complete on its own
  bool fragment_open = false;  // a movie fragment waits for its media data
  static const std::uint32_t kMoof = box_type("moof");
  static const std::uint32_t kMdat = box_type("mdat");
  // A box header takes at least 8 bytes, so a shorter tail cannot be a box and stays out of the
  // result.
  while (position + 8 <= size) {
    std::array<unsigned char, 16> header{};
    // A failed seek or read ends the scan without an error, and the length found so far is still
    // returned.
    if (std::fseek(file, static_cast<long>(position), SEEK_SET) != 0 || std::fread(header.data(), 1, 8, file) != 8) break;
    std::uint64_t box_size = big_endian(header.data(), 4);
    const auto type = static_cast<std::uint32_t>(big_endian(header.data() + 4, 4));
    std::uint64_t header_size = 8;
    // A size of 1 means that the real size follows the type as 8 more bytes, which makes the
    // header 16 bytes long.
    if (box_size == 1) {
      if (std::fread(header.data() + 8, 1, 8, file) != 8) break;
      box_size = big_endian(header.data() + 8, 8);
      header_size = 16;
    } else if (box_size == 0) {
      box_size = static_cast<std::uint64_t>(size - position);  // up to the end of the file
    }
    // A size below the header's own would keep the scan from moving on properly, and one beyond
    // the bytes left marks a box cut short. Comparing with the bytes left, instead of adding to
    // position first, keeps a huge size from overflowing.
    if (box_size < header_size || box_size > static_cast<std::uint64_t>(size - position)) break;
    position += static_cast<std::int64_t>(box_size);
    // A fragment box moves position but not whole, and so does any other box before its media
    // data. If the header boxes end at 1000, a moof ends at 1200 and its mdat is cut short, the
    // result stays 1000.
    if (type == kMoof) {
      fragment_open = true;
    } else if (!fragment_open || type == kMdat) {
      fragment_open = false;
      whole = position;
    }
  }
  std::fclose(file);
  return whole;
}

// One segment opened for reading: its audio stream, and for a stream that
// cannot be copied (another codec, rate or layout) the decoder and the
// resampler to 48 kHz mono.
struct Segment {
  // Owned by the segment and closed in the destructor; stream points into it and is not freed on
  // its own.
  AVFormatContext* format = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  // Null when the packets can be copied, as are resampler and frame; concatenate tests this field
  // to choose the packet loop.
  AVCodecContext* decoder = nullptr;
  SwrContext* resampler = nullptr;
  AVFrame* frame = nullptr;
  std::int64_t whole_bytes = 0;

  Segment() = default;
  // A copy would free the same library objects a second time.
  Segment(const Segment&) = delete;
  Segment& operator=(const Segment&) = delete;
  ~Segment() {
    // These calls accept members that are still null, so a segment given up halfway through
    // opening is released the same way as a complete one.
    swr_free(&resampler);
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
    av_packet_free(&packet);
    avformat_close_input(&format);
  }

  // The next packet of the audio stream into `packet`; false at the end of
  // the stream, at a read error and at the first packet past the whole
  // fragments.
  bool next_packet() {
    for (;;) {
      // av_read_frame puts a new reference into the packet, so the previous one has to be released
      // first or its data would leak.
      av_packet_unref(packet);
      if (av_read_frame(format, packet) < 0) return false;
      if (packet->stream_index != stream->index) continue;
      // A negative pos means the position is unknown, and the packet is accepted. With whole_bytes
      // at 5000, a packet of 200 bytes at 4900 would end at 5100, so reading stops there.
      if (packet->pos >= 0 && packet->pos + packet->size > whole_bytes) return false;
      return true;
    }
  }
};

// On success the first packet is already in segment->packet, and the packet loops must use it
// before they ask for the next. output_config is the decoder configuration of the output, which
// decides between copying and decoding.
Result<std::unique_ptr<Segment>> open_segment(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> output_config) {
  detail::route_library_log();
  auto whole = whole_fragments_length(path);
  if (!whole) return fail(whole.error());
  auto segment = std::make_unique<Segment>();
  segment->whole_bytes = *whole;
  // Naming the demuxer takes the place of probing, so the file is read as MP4/MOV whatever its
  // extension says.
  const AVInputFormat* mp4 = av_find_input_format("mov");
  if (int ret = avformat_open_input(&segment->format, path.c_str(), mp4, nullptr); ret < 0) {
    return fail(av_error_text(ret));
  }
  if (int ret = avformat_find_stream_info(segment->format, nullptr); ret < 0) return fail(av_error_text(ret));
  const int index = av_find_best_stream(segment->format, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
  if (index < 0) return fail("no audio stream");
  segment->stream = segment->format->streams[index];
  segment->packet = av_packet_alloc();
  if (segment->packet == nullptr) return fail("out of memory");

  const AVCodecParameters& par = *segment->stream->codecpar;
  // The output has a single decoder configuration for all its packets, so copied ones must agree
  // with it in codec, rate, channel count and every configuration byte. A stereo or 44.1 kHz AAC
  // stream therefore goes through the decoder.
  const bool copyable = par.codec_id == AV_CODEC_ID_AAC &&
                        par.sample_rate == static_cast<int>(kRecordingSampleRateHz) && par.ch_layout.nb_channels == 1 &&
                        std::ranges::equal(std::span<const std::uint8_t>(par.extradata, static_cast<std::size_t>(
                                                                                             std::max(par.extradata_size, 0))),
                                           output_config);
  if (!copyable) {
    const AVCodec* codec = avcodec_find_decoder(par.codec_id);
    if (codec == nullptr) return fail("no decoder for the audio stream");
    segment->decoder = avcodec_alloc_context3(codec);
    segment->frame = av_frame_alloc();
    if (segment->decoder == nullptr || segment->frame == nullptr) return fail("out of memory");
    if (int ret = avcodec_parameters_to_context(segment->decoder, &par); ret < 0) return fail(av_error_text(ret));
    if (int ret = avcodec_open2(segment->decoder, codec, nullptr); ret < 0) return fail(av_error_text(ret));
    AVChannelLayout in_layout{};
    // An unspecified layout carries only a channel count, so the default layout for that count is
    // used, stereo for 2, to give the resampler a definite layout to mix down from.
    if (segment->decoder->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
      av_channel_layout_default(&in_layout, segment->decoder->ch_layout.nb_channels);
    } else if (av_channel_layout_copy(&in_layout, &segment->decoder->ch_layout) < 0) {
      return fail("out of memory");
    }
    AVChannelLayout mono{};
    av_channel_layout_default(&mono, 1);
    // The output settings come first, then the input's. Mono packed float lets the result land
    // directly in a vector of floats for the encoder.
    const int ret = swr_alloc_set_opts2(&segment->resampler, &mono, AV_SAMPLE_FMT_FLT,
                                        static_cast<int>(kRecordingSampleRateHz), &in_layout,
                                        segment->decoder->sample_fmt, segment->decoder->sample_rate, 0, nullptr);
    // Released before ret is tested, so the failure path frees it too.
    av_channel_layout_uninit(&in_layout);
    if (ret < 0) return fail(av_error_text(ret));
    if (int init = swr_init(segment->resampler); init < 0) return fail(av_error_text(init));
  }
  // Reading one packet here turns a segment without whole audio into a failed open, which the
  // merge skips, and it lets both packet loops begin with a packet in hand.
  if (!segment->next_packet()) return fail("no whole audio packet");
  return segment;
}

// Writes packets into the output, each moved to start `offset` samples in.
struct Output {
  // Borrowed: the file belongs to concatenate and must outlive this object.
  FragmentedM4aFile& file;
  std::int64_t next_pts = 0;  // the earliest timestamp the next packet may have

  Result<void> write(AacPacket& packet) {
    if (packet.pts < next_pts) return {};  // out of order: the muxer takes only growing timestamps
    // Only start times are compared, not durations: after a packet at 2048, one at 2049 is taken,
    // while a second one at 2048 is dropped and still counts as success. The limit carries over
    // from one segment to the next.
    next_pts = packet.pts + 1;
    return file.write(packet);
  }
};

// Copies the segment's packets, the first one at `offset`; returns where the
// segment ends.
Result<std::int64_t> copy_packets(Segment& segment, Output& out, std::int64_t offset) {
  const AVRational time_base = segment.stream->time_base;
  std::int64_t first = AV_NOPTS_VALUE;
  std::int64_t end = offset;
  AacPacket copied;
  do {
    const AVPacket& p = *segment.packet;
    // The decoding time stands in for a missing presentation time. A packet with neither is left
    // out; continue in a do-while still runs the condition, so the next packet is read.
    const std::int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
    if (ts == AV_NOPTS_VALUE) continue;
    const std::int64_t pts = av_rescale_q(ts, time_base, kSampleTimeBase);
    if (first == AV_NOPTS_VALUE) first = pts;
    copied.data.assign(p.data, p.data + p.size);
    // Timestamps are made relative to the segment's first packet, then moved: with first at 1024
    // and offset at 48000, a packet at 2048 lands at 49024.
    copied.pts = pts - first + offset;
    copied.duration = p.duration > 0 ? av_rescale_q(p.duration, time_base, kSampleTimeBase) : detail::kAacFrameSamples;
    if (auto r = out.write(copied); !r) return fail(r.error());
    // The maximum keeps a packet that comes out of order from pulling the end back. With no timed
    // packet at all, the end stays at offset.
    end = std::max(end, copied.pts + copied.duration);
  } while (segment.next_packet());
  return end;
}

// Decodes the segment, resamples it to 48 kHz mono and encodes it afresh, the
// first packet at `offset`; returns where the segment ends. A packet the
// decoder refuses is left out.
Result<std::int64_t> reencode_packets(Segment& segment, Output& out, std::int64_t offset) {
  // A new encoder for each segment knows nothing of the earlier ones, so offset is added to its
  // timestamps when the packets are written.
  auto encoder = AacEncoder::open();
  if (!encoder) return fail(encoder.error());
  std::vector<float> mono;
  std::vector<AacPacket> packets;
  std::int64_t end = offset;
  auto write_encoded = [&]() -> Result<void> {
    for (auto& packet : packets) {
      packet.pts += offset;
      if (auto r = out.write(packet); !r) return r;
      end = std::max(end, packet.pts + packet.duration);
    }
    // Emptied after writing, so no packet gets the offset added twice.
    packets.clear();
    return {};
  };
  // Resamples `count` decoded samples (none: drains the resampler) and encodes them.
  auto convert = [&](const std::uint8_t** data, int count) -> Result<void> {
    for (;;) {
      // This is an upper bound that includes samples the resampler still holds, so the buffer is
      // sized by it and only the converted count is passed on.
      const int capacity = swr_get_out_samples(segment.resampler, count);
      if (capacity <= 0) return {};
      mono.resize(static_cast<std::size_t>(capacity));
      auto* target = reinterpret_cast<std::uint8_t*>(mono.data());
      const int converted = swr_convert(segment.resampler, &target, capacity, data, count);
      if (converted < 0) return fail("resampling failed: " + av_error_text(converted));
      if (auto r = (*encoder)->encode(std::span(mono.data(), static_cast<std::size_t>(converted)), packets); !r) return r;
      if (auto r = write_encoded(); !r) return r;
      // Decoded input is taken in one call; the drain, with null data, repeats until a call yields
      // no samples.
      if (data != nullptr || converted == 0) return {};
    }
  };
  auto receive_frames = [&]() -> Result<void> {
    // One packet may give no frame or several. Any nonzero answer ends the loop, whether the
    // decoder wants more input, has reached its end or has failed.
    while (avcodec_receive_frame(segment.decoder, segment.frame) == 0) {
      auto r = convert(const_cast<const std::uint8_t**>(segment.frame->extended_data), segment.frame->nb_samples);
      // Released before r is tested, since convert has finished with the samples either way.
      av_frame_unref(segment.frame);
      if (!r) return r;
    }
    return {};
  };
  do {
    if (avcodec_send_packet(segment.decoder, segment.packet) < 0) continue;
    if (auto r = receive_frames(); !r) return fail(r.error());
  } while (segment.next_packet());
  (void)avcodec_send_packet(segment.decoder, nullptr);
  // The null packet sent above makes the decoder hand out the frames it held back. The resampler
  // is drained next and the encoder last, because each stage feeds the one after it; another order
  // would lose the tail of the segment.
  if (auto r = receive_frames(); !r) return fail(r.error());
  if (auto r = convert(nullptr, 0); !r) return fail(r.error());
  if (auto r = (*encoder)->finish(packets); !r) return fail(r.error());
  if (auto r = write_encoded(); !r) return fail(r.error());
  return end;
}

// The first test recognises one file under two names, such as a link, but cannot match an output
// that does not exist yet. The resolved paths are compared then, and a path that cannot be
// resolved counts as different.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  const auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  const auto cb = std::filesystem::weakly_canonical(b, ec);
  return !ec && ca == cb;
}

class AvM4aConcatenator final : public M4aConcatenator {
 public:
  Result<std::vector<std::filesystem::path>> concatenate(const std::vector<std::filesystem::path>& segments,
                                                         const std::filesystem::path& output) override {
    if (segments.empty()) return fail("[M4aConcatenator] at least 1 segment required, got 0");
    // Checked before anything is created, because the final rename would replace that segment with
    // the merge.
    for (const auto& segment : segments) {
      if (same_file(segment, output)) {
        return fail(fmt::format("[M4aConcatenator] the output {} is one of the segments", output.string()));
      }
    }
    auto encoder = AacEncoder::open();  // the output's decoder configuration
    if (!encoder) return fail("[M4aConcatenator] " + encoder.error().message());
    // The same bytes go into the output file and into the test for copyable streams, which is why
    // copied and newly encoded packets can share one file.
    const auto config = (*encoder)->decoder_config();

    std::unique_ptr<FragmentedM4aFile> file;
    // May be called only once file is set. The file is closed before it is removed, and a failed
    // removal is ignored so that the caller gets the original cause.
    auto discard = [&file](std::string text) -> std::unexpected<Error> {
      const auto where = file->path();
      file->close_as_is();
      std::error_code ignored;
      std::filesystem::remove(where, ignored);
      return fail("[M4aConcatenator] " + std::move(text));
    };
    // Optional because Output holds a reference, which needs the file to exist first.
    std::optional<Output> out;
    std::int64_t offset = 0;
    std::vector<std::filesystem::path> skipped;
    for (const auto& path : segments) {
      auto segment = open_segment(path, config);
      if (!segment) {
        log::warn(kLogTarget, "[M4aConcatenator] skipping unreadable segment {}", path.string());
        log::debug(kLogTarget, "[M4aConcatenator] {}: {}", path.string(), segment.error().message());
        skipped.push_back(path);
        continue;
      }
      // Waiting for the first readable segment means that a merge without one has no temporary
      // file to clean up.
      if (!file) {
        auto created = FragmentedM4aFile::create(temporary_beside(output), ExistingFile::Fail, config);
        if (!created) return fail("[M4aConcatenator] " + created.error().message());
        file = std::move(*created);
        out.emplace(Output{*file});
      }
      auto end = (*segment)->decoder != nullptr ? reencode_packets(**segment, *out, offset)
                                                : copy_packets(**segment, *out, offset);
      if (!end) return discard(fmt::format("failed to write {}: {}", output.string(), end.error().message()));
      // A skipped segment does not move offset, so the next readable one follows without a gap:
      // after a first segment of 2 s and an unreadable one, the third starts at 96000.
      offset = *end;
    }
    if (!file) return fail(fmt::format("[M4aConcatenator] no readable segment among {}", segments.size()));
    const auto temporary = file->path();
    if (auto r = file->finish(); !r) {
      return discard(fmt::format("failed to write {}: {}", output.string(), r.error().message()));
    }
    auto remove_temporary = [&temporary] {
      std::error_code ignored;
      std::filesystem::remove(temporary, ignored);
    };
    // Synced before the rename, since a crash could otherwise leave the final name on a file whose
    // data never reached the disk.
    if (auto synced = platform::sync_to_disk(temporary); !synced) {
      remove_temporary();
      return fail("[M4aConcatenator] " + synced.error().message());
    }
    std::error_code ec;
    // The temporary file lies beside the output, so the rename stays within one file system and
    // replaces an earlier output in one step.
    std::filesystem::rename(temporary, output, ec);
    if (ec) {
      remove_temporary();
      return fail(fmt::format("[M4aConcatenator] failed to write {}: {}", output.string(), ec.message()));
    }
    // The rename itself: a crash now leaves either no output or the whole one.
    if (auto synced = platform::sync_to_disk(folder_of(output)); !synced) {
      return fail("[M4aConcatenator] " + synced.error().message());
    }
    return skipped;
  }

 private:
  static constexpr std::string_view kLogTarget = "tolvex_desktop::media::m4a_concatenator";
};

}  // namespace

std::unique_ptr<M4aConcatenator> make_m4a_concatenator() { return std::make_unique<AvM4aConcatenator>(); }

}  // namespace tolvex::media
