#include "media/m4a_writer.h"

#include <optional>
#include <utility>
#include <vector>

#include "media/detail/fragmented_aac.h"

namespace tolvex::media {

struct M4aWriter::Impl {
  std::unique_ptr<detail::AacEncoder> encoder;
  std::unique_ptr<detail::FragmentedM4aFile> file;
  std::vector<detail::AacPacket> packets;  // reused between writes
  std::optional<Error> failure;            // the first failed write's text
  std::optional<Result<void>> finished;
  std::uint64_t samples = 0;

  Result<void> write_packets() {
    for (const auto& packet : packets) {
      if (auto r = file->write(packet); !r) {
        packets.clear();
        failure = r.error();
        return r;
      }
    }
    packets.clear();
    return {};
  }
};

M4aWriter::M4aWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

M4aWriter::~M4aWriter() {
  if (impl_ != nullptr) (void)finish();
}

Result<std::unique_ptr<M4aWriter>> M4aWriter::open(const std::filesystem::path& path, ExistingFile existing) {
  auto encoder = detail::AacEncoder::open();
  if (!encoder) return fail(encoder.error());
  auto file = detail::FragmentedM4aFile::create(path, existing, (*encoder)->decoder_config());
  if (!file) return fail(file.error());
  auto impl = std::make_unique<Impl>();
  impl->encoder = std::move(*encoder);
  impl->file = std::move(*file);
  return std::unique_ptr<M4aWriter>(new M4aWriter(std::move(impl)));
}

Result<void> M4aWriter::write(std::span<const float> samples) {
  Impl& s = *impl_;
  if (s.failure) return std::unexpected(*s.failure);
  if (s.finished) return fail("the recording file is finished");
  if (auto r = s.encoder->encode(samples, s.packets); !r) {
    s.failure = r.error();
    return r;
  }
  if (auto r = s.write_packets(); !r) return r;
  s.samples += samples.size();
  return {};
}

Result<void> M4aWriter::finish() {
  Impl& s = *impl_;
  if (s.finished) return *s.finished;
  if (s.failure) {
    s.file->close_as_is();
    s.finished = std::unexpected(*s.failure);
    return *s.finished;
  }
  Result<void> result = s.encoder->finish(s.packets);
  if (result) result = s.write_packets();
  if (result) {
    result = s.file->finish();
  } else {
    s.file->close_as_is();
  }
  s.finished = result;
  return result;
}

const std::filesystem::path& M4aWriter::path() const noexcept { return impl_->file->path(); }

std::uint64_t M4aWriter::samples_written() const noexcept { return impl_->samples; }

}  // namespace tolvex::media
