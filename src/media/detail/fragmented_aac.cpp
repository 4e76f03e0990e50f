/*
 * Turns mono float samples into AAC packets and stores such packets in a fragmented M4A file.
 * Samples are cut into encoder frames, a remainder waits for the next call, and finishing sends it
 * short and drains the codec. The file half opens its own handle, lets the muxer write through a
 * callback into it, and flushes after the header, a packet or the trailer so that a disk error
 * surfaces in the call that caused it. The encoder must be opened first, since its decoder
 * configuration goes into the file header. A failed write is remembered and stops later writes.
 */
#include "media/detail/fragmented_aac.h"
#include "media/detail/library_log.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "platform/file_io.h"

namespace tolvex::media::detail {
namespace {

// One tick is one sample, so timestamps are plain sample counts: 48000 is one second.
constexpr AVRational kSampleTimeBase{1, static_cast<int>(kRecordingSampleRateHz)};
constexpr int kIoBufferBytes = 64 * 1024;
// The largest n tried for "<stem> (n)<ext>" before giving up.
constexpr int kMaxNameSuffix = 9999;
constexpr const char* kMovFlags = "empty_moov+default_base_moof+skip_trailer";
// Options are passed as text. One second is 48000 / 1024, about 47 packets.
constexpr const char* kFragmentMicroseconds = "1000000";
constexpr const char* kAacCoder = "fast";

std::string system_text(int code) { return std::generic_category().message(code); }

// The number goes before the extension: "talk.m4a" with 2 gives "talk (2).m4a" in the same folder.
std::filesystem::path numbered(const std::filesystem::path& path, int n) {
  auto name = path.stem().string() + fmt::format(" ({})", n) + path.extension().string();
  return path.parent_path() / name;
}

// Creates `path` exclusively (never opening an existing file), or the first
// free numbered name when `existing` allows it.
Result<std::pair<std::FILE*, std::filesystem::path>> create_exclusive(const std::filesystem::path& path,
                                                                      ExistingFile existing) {
  // The first round tries the name as given, so numbering starts at 2.
  for (int n = 1; n <= kMaxNameSuffix; ++n) {
    auto candidate = n == 1 ? path : numbered(path, n);
    // Cleared so that an old value is not taken for this call's cause; a failure that sets nothing
    // is reported as EIO.
    errno = 0;
    // Meeting audio is private to the user: 0600.
    if (std::FILE* file = platform::create_private_file(candidate)) return std::pair{file, candidate};
    const int code = errno != 0 ? errno : EIO;
    // Only a taken name is worth another number; a missing folder or a full disk would fail the
    // same way for the next one.
    if (code != EEXIST || existing == ExistingFile::Fail) {
      return fail(fmt::format("failed to create {}: {}", candidate.string(), system_text(code)));
    }
  }
  return fail(fmt::format("failed to create {}: every name up to \" ({})\" is taken", path.string(), kMaxNameSuffix));
}

}  // namespace

std::string av_error_text(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  if (av_strerror(code, text, sizeof text) != 0) return fmt::format("media library error {}", code);
  return text;
}

// ---------------------------------------------------------------------------
// AacEncoder

struct AacEncoder::Impl {
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  // Carried from one encode call to the next; finish sends what is left.
  std::vector<float> pending;  // fewer samples than one encoder frame
  // Samples sent so far, which is also the timestamp of the next frame.
  std::int64_t next_pts = 0;
  // Added to packet timestamps, because the encoder dates its first output before the first
  // sample: with 1024 samples of priming, -1024 becomes 0.
  std::int64_t priming = 0;
  bool finished = false;

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() {
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&codec);
  }

  // Moves out the packets that are ready. EAGAIN means the encoder wants more input and EOF that
  // it is fully drained; both are normal ends here.
  Result<void> drain(std::vector<AacPacket>& out) {
    for (;;) {
      const int ret = avcodec_receive_packet(codec, packet);
      if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return {};
      if (ret < 0) return fail("AAC encoding failed: " + av_error_text(ret));
      AacPacket encoded;
      encoded.data.assign(packet->data, packet->data + packet->size);
      encoded.pts = packet->pts + priming;
      // A packet without a duration keeps the default of 1024 samples.
      if (packet->duration > 0) encoded.duration = packet->duration;
      out.push_back(std::move(encoded));
      av_packet_unref(packet);
    }
  }

  Result<void> send(const float* samples, int count, std::vector<AacPacket>& out) {
    // The encoder may still hold a reference to the buffer of the previous frame; this gives the
    // frame a buffer of its own before it is overwritten.
    if (const int ret = av_frame_make_writable(frame); ret < 0) return fail("AAC encoding failed: " + av_error_text(ret));
    // Equal to the frame size except for the last frame, which may be shorter. The count must not
    // exceed the frame size, the capacity the buffer was allocated with.
    frame->nb_samples = count;
    std::memcpy(frame->data[0], samples, static_cast<std::size_t>(count) * sizeof(float));
    frame->pts = next_pts;
    next_pts += count;
    if (const int ret = avcodec_send_frame(codec, frame); ret < 0) {
      return fail("AAC encoding failed: " + av_error_text(ret));
    }
    return drain(out);
  }
};

AacEncoder::AacEncoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacEncoder::~AacEncoder() = default;

Result<std::unique_ptr<AacEncoder>> AacEncoder::open() {
  const AVCodec* aac = avcodec_find_encoder_by_name("aac");
  if (aac == nullptr) return fail("no AAC encoder available");
  auto impl = std::make_unique<Impl>();
  impl->codec = avcodec_alloc_context3(aac);
  impl->frame = av_frame_alloc();
  impl->packet = av_packet_alloc();
  // Whichever allocations succeeded are freed by the destructor of Impl; the free functions accept
  // null.
  if (impl->codec == nullptr || impl->frame == nullptr || impl->packet == nullptr) return fail("out of memory");
  AVCodecContext& c = *impl->codec;
  c.sample_fmt = AV_SAMPLE_FMT_FLTP;
  c.sample_rate = static_cast<int>(kRecordingSampleRateHz);
  av_channel_layout_default(&c.ch_layout, 1);
  c.bit_rate = kRecordingBitRate;
  c.profile = FF_PROFILE_AAC_LOW;
  c.time_base = kSampleTimeBase;
  c.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;  // the decoder configuration goes into the file header
  // The fast search of the quantizers instead of the default two-loop one:
  // under a third of its CPU time (six minutes of speech in 3.5 s of one
  // core instead of 12-13 s), and its decoded round trip of speech is closer
  // to the input (32 dB SNR against 22), for about 6 % more bytes (75 kbit/s
  // against 71 over those six minutes).
  AVDictionary* options = nullptr;
  av_dict_set(&options, "aac_coder", kAacCoder, 0);
  const int opened = avcodec_open2(impl->codec, aac, &options);
  av_dict_free(&options);
  if (opened < 0) return fail("failed to open the AAC encoder: " + av_error_text(opened));
  // The padding and the frame size are known only once the codec is open, so the frame is set up
  // after it.
  impl->priming = c.initial_padding;
  AVFrame& f = *impl->frame;
  f.format = c.sample_fmt;
  f.sample_rate = c.sample_rate;
  f.nb_samples = c.frame_size;
  if (av_channel_layout_copy(&f.ch_layout, &c.ch_layout) < 0 || av_frame_get_buffer(impl->frame, 0) < 0) {
    return fail("out of memory");
  }
  impl->pending.reserve(static_cast<std::size_t>(c.frame_size));
  return std::unique_ptr<AacEncoder>(new AacEncoder(std::move(impl)));
}

// With frames of 1024, 300 samples pending and 2000 new ones, 724 complete the pending frame, 1024
// go straight from the input and 252 wait.
Result<void> AacEncoder::encode(std::span<const float> samples, std::vector<AacPacket>& out) {
  Impl& s = *impl_;
  if (s.finished) return fail("AAC encoding failed: the encoder was finished");
  const auto frame_size = static_cast<std::size_t>(s.codec->frame_size);
  // Top up a partial frame first, then send whole frames straight from the input.
  if (!s.pending.empty()) {
    const auto take = std::min(frame_size - s.pending.size(), samples.size());
    s.pending.insert(s.pending.end(), samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(take));
    samples = samples.subspan(take);
    // Still short of a frame, so the input was used up entirely.
    if (s.pending.size() < frame_size) return {};
    if (auto r = s.send(s.pending.data(), static_cast<int>(frame_size), out); !r) return r;
    s.pending.clear();
  }
  while (samples.size() >= frame_size) {
    if (auto r = s.send(samples.data(), static_cast<int>(frame_size), out); !r) return r;
    samples = samples.subspan(frame_size);
  }
  // Nothing is pending at this point, so this overwrites no samples.
  s.pending.assign(samples.begin(), samples.end());
  return {};
}

Result<void> AacEncoder::finish(std::vector<AacPacket>& out) {
  Impl& s = *impl_;
  if (s.finished) return {};
  // Set before the work, so a failed finish is not repeated either: a second call succeeds and
  // appends nothing.
  s.finished = true;
  if (!s.pending.empty()) {
    // The encoder takes a short last frame and pads it itself.
    if (auto r = s.send(s.pending.data(), static_cast<int>(s.pending.size()), out); !r) return r;
    s.pending.clear();
  }
  // A null frame tells the encoder that the input has ended; it then releases what it held back
  // and takes no more frames, which is why encode refuses from here on.
  if (const int ret = avcodec_send_frame(s.codec, nullptr); ret < 0) {
    return fail("AAC encoding failed: " + av_error_text(ret));
  }
  return s.drain(out);
}

// A view into the codec's own memory, valid only while this encoder lives. It is filled once the
// encoder is open, because of the global header flag.
std::span<const std::uint8_t> AacEncoder::decoder_config() const noexcept {
  const AVCodecContext& c = *impl_->codec;
  return {c.extradata, static_cast<std::size_t>(c.extradata_size)};
}

// ---------------------------------------------------------------------------
// FragmentedM4aFile

struct FragmentedM4aFile::Impl {
  // The name really created, which may carry a number; it stays readable after closing.
  std::filesystem::path path;
  std::FILE* file = nullptr;
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVStream* stream = nullptr;
  AVPacket* packet = nullptr;
  int write_errno = 0;         // the first failed write's cause
  std::optional<Error> failure;  // set once a write failed; nothing more is written

  Impl() = default;
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { release(); }

  // Frees the muxer and closes the file; returns the close's cause, 0 when fine.
  int release() {
    av_packet_free(&packet);
    if (format != nullptr) {
      avformat_free_context(format);  // custom I/O: leaves `io` to us
      format = nullptr;
    }
    if (io != nullptr) {
      // Freed through the context, since the library may have replaced the buffer it was given.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    int cause = 0;
    if (file != nullptr) {
      errno = 0;
      if (std::fclose(file) != 0) cause = errno != 0 ? errno : EIO;
      file = nullptr;
    }
    return cause;
  }

  // The muxer's output callback. After one failure it refuses further bytes, so nothing lands
  // behind a gap, and it repeats the first cause.
  static int write_to_file(void* opaque, std::uint8_t* bytes, int size) {
    auto& self = *static_cast<Impl*>(opaque);
    if (self.write_errno != 0) return AVERROR(self.write_errno);
    errno = 0;
    const auto written = std::fwrite(bytes, 1, static_cast<std::size_t>(size), self.file);
    if (written != static_cast<std::size_t>(size)) {
      self.write_errno = errno != 0 ? errno : EIO;
      std::clearerr(self.file);
      return AVERROR(self.write_errno);
    }
    return size;
  }

  // Hands what the muxer buffered to the kernel; the failure, if any.
  Result<void> flush(int muxer_result) {
    // Must come before the checks, as the flush itself can run the callback and set the write
    // error. The system's cause is reported ahead of the muxer's result, which is less direct.
    if (io != nullptr) avio_flush(io);
    if (write_errno != 0) return remember(system_text(write_errno));
    if (muxer_result < 0) return remember(av_error_text(muxer_result));
    if (io != nullptr && io->error < 0) return remember(av_error_text(io->error));
    return {};
  }

  // Keeps the cause for later calls and returns it in a form the caller can pass on.
  std::unexpected<Error> remember(std::string cause) {
    failure = Error(std::move(cause));
    return std::unexpected(*failure);
  }
};

FragmentedM4aFile::FragmentedM4aFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FragmentedM4aFile::~FragmentedM4aFile() {
  if (impl_ != nullptr && impl_->file != nullptr) close_as_is();
}

Result<std::unique_ptr<FragmentedM4aFile>> FragmentedM4aFile::create(const std::filesystem::path& path,
                                                                     ExistingFile existing,
                                                                     std::span<const std::uint8_t> decoder_config) {
  auto created = create_exclusive(path, existing);
  if (!created) return fail(created.error());
  auto impl = std::make_unique<Impl>();
  impl->file = created->first;
  impl->path = std::move(created->second);
  // Unbuffered: every write the muxer makes is one write to the kernel.
  std::setvbuf(impl->file, nullptr, _IONBF, 0);

  // Everything below that fails removes the file created above.
  auto abandon = [&impl](std::string cause) -> std::unexpected<Error> {
    // The file is closed before it is removed, and an error of the removal does not hide the
    // original cause.
    auto where = impl->path;
    impl->release();
    std::error_code ignored;
    std::filesystem::remove(where, ignored);
    return fail(fmt::format("failed to write {}: {}", where.string(), cause));
  };

  route_library_log();
  if (const int ret = avformat_alloc_output_context2(&impl->format, nullptr, "ipod", impl->path.c_str()); ret < 0) {
    return abandon(av_error_text(ret));
  }
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return abandon("out of memory");
  // The callback gets the address of Impl, which stays the same when the unique_ptr moves. There
  // is no seek callback, so the muxer can only append.
  impl->io = avio_alloc_context(buffer, kIoBufferBytes, 1, impl.get(), nullptr, &Impl::write_to_file, nullptr);
  if (impl->io == nullptr) {
    // The context never took the buffer, so it is still ours to free.
    av_free(buffer);
    return abandon("out of memory");
  }
  impl->format->pb = impl->io;
  impl->format->flags |= AVFMT_FLAG_CUSTOM_IO;
  impl->packet = av_packet_alloc();
  impl->stream = avformat_new_stream(impl->format, nullptr);
  if (impl->packet == nullptr || impl->stream == nullptr) return abandon("out of memory");

  AVCodecParameters& par = *impl->stream->codecpar;
  par.codec_type = AVMEDIA_TYPE_AUDIO;
  par.codec_id = AV_CODEC_ID_AAC;
  par.profile = FF_PROFILE_AAC_LOW;
  par.sample_rate = static_cast<int>(kRecordingSampleRateHz);
  av_channel_layout_default(&par.ch_layout, 1);
  par.frame_size = static_cast<int>(kAacFrameSamples);
  par.bit_rate = kRecordingBitRate;
  // The libraries may read a little past the end, hence the zeroed padding. The stream parameters
  // own this memory and free it with the muxer.
  par.extradata = static_cast<std::uint8_t*>(av_mallocz(decoder_config.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par.extradata == nullptr) return abandon("out of memory");
  std::memcpy(par.extradata, decoder_config.data(), decoder_config.size());
  par.extradata_size = static_cast<int>(decoder_config.size());
  impl->stream->time_base = kSampleTimeBase;

  AVDictionary* options = nullptr;
  av_dict_set(&options, "movflags", kMovFlags, 0);
  av_dict_set(&options, "frag_duration", kFragmentMicroseconds, 0);
  const int ret = avformat_write_header(impl->format, &options);
  // The muxer removes the options it recognizes; a leftover means the file would not be fragmented
  // as asked.
  const bool all_taken = av_dict_count(options) == 0;
  av_dict_free(&options);
  if (auto flushed = impl->flush(ret); !flushed) return abandon(flushed.error().message());
  if (!all_taken) return abandon("the muxer does not take the fragmented-file options");
  return std::unique_ptr<FragmentedM4aFile>(new FragmentedM4aFile(std::move(impl)));
}

Result<void> FragmentedM4aFile::write(const AacPacket& packet) {
  Impl& s = *impl_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.file == nullptr) return fail("the file is closed");
  AVPacket& p = *s.packet;
  if (const int ret = av_new_packet(&p, static_cast<int>(packet.data.size())); ret < 0) {
    return s.remember(av_error_text(ret));
  }
  std::memcpy(p.data, packet.data.data(), packet.data.size());
  p.pts = packet.pts;
  // AAC packets are not reordered, so decoding and presentation times are equal.
  p.dts = packet.pts;
  p.duration = packet.duration;
  p.stream_index = 0;
  // Writing the header may have changed the stream's time base, so it is read here and not
  // assumed.
  av_packet_rescale_ts(&p, kSampleTimeBase, s.stream->time_base);
  const int ret = av_write_frame(s.format, &p);
  // av_write_frame leaves the packet with the caller, so its data is released on failure too.
  av_packet_unref(&p);
  return s.flush(ret);
}

Result<void> FragmentedM4aFile::finish() {
  Impl& s = *impl_;
  if (s.failure) {
    close_as_is();
    return std::unexpected(*s.failure);
  }
  if (s.file == nullptr) return fail("the file is closed");
  const int ret = av_write_trailer(s.format);  // the last fragment
  auto flushed = s.flush(ret);
  // Closes before looking at the flush result, so the handle is released either way. A write
  // failure takes precedence over one of the close.
  const int close_cause = s.release();
  if (!flushed) return flushed;
  if (close_cause != 0) return s.remember(system_text(close_cause));
  return {};
}

// Without the trailer call, packets the muxer still gathers for an unfinished fragment are
// dropped.
void FragmentedM4aFile::close_as_is() { (void)impl_->release(); }

const std::filesystem::path& FragmentedM4aFile::path() const noexcept { return impl_->path; }

}  // namespace tolvex::media::detail
