/*
 * Encodes float samples to AAC and passes the resulting packets on to a fragmented file. write and
 * finish share one packet buffer, and the first failure of a write is kept and answered by later
 * calls. finish settles its result once, and the destructor calls it too, so a writer that is
 * simply dropped still closes its file.
 */
#include "media/m4a_writer.h"

#include <optional>
#include <utility>
#include <vector>

#include "media/detail/fragmented_aac.h"

namespace tolvex::media {

namespace {

// The writer over the encoder and the fragmented file.
class FragmentedM4aWriter final : public M4aWriter {
 public:
  FragmentedM4aWriter(std::unique_ptr<detail::AacEncoder> encoder, std::unique_ptr<detail::FragmentedM4aFile> file)
      : encoder_(std::move(encoder)), file_(std::move(file)) {}
  FragmentedM4aWriter(const FragmentedM4aWriter&) = delete;
  FragmentedM4aWriter& operator=(const FragmentedM4aWriter&) = delete;
  ~FragmentedM4aWriter() override { (void)finish(); }

  Result<void> write(std::span<const float> samples) override {
    if (failure_) return std::unexpected(*failure_);
    if (finished_) return fail("the recording file is finished");
    if (auto r = encoder_->encode(samples, packets_); !r) {
      failure_ = r.error();
      return r;
    }
    if (auto r = write_packets(); !r) return r;
    // Counted only after the packets are written, so the samples of a failed call are not
    // included.
    samples_ += samples.size();
    return {};
  }

  Result<void> finish() override {
    if (finished_) return *finished_;
    // After a failed write the encoder is not flushed: the file is closed with what it already
    // holds.
    if (failure_) {
      file_->close_as_is();
      finished_ = std::unexpected(*failure_);
      return *finished_;
    }
    Result<void> result = encoder_->finish(packets_);
    if (result) result = write_packets();
    if (result) {
      result = file_->finish();
    } else {
      file_->close_as_is();
    }
    // Kept for success and failure alike, so the destructor's call after an explicit finish does
    // nothing more.
    finished_ = result;
    return result;
  }

  const std::filesystem::path& path() const noexcept override { return file_->path(); }
  std::uint64_t samples_written() const noexcept override { return samples_; }

 private:
  Result<void> write_packets() {
    for (const auto& packet : packets_) {
      if (auto r = file_->write(packet); !r) {
        packets_.clear();
        failure_ = r.error();
        return r;
      }
    }
    packets_.clear();
    return {};
  }

  std::unique_ptr<detail::AacEncoder> encoder_;
  std::unique_ptr<detail::FragmentedM4aFile> file_;
  std::vector<detail::AacPacket> packets_;  // reused between writes
  std::optional<Error> failure_;            // the first failed write's text
  std::optional<Result<void>> finished_;
  std::uint64_t samples_ = 0;
};

}  // namespace

Result<std::unique_ptr<M4aWriter>> M4aWriter::open(const std::filesystem::path& path, ExistingFile existing) {
  // The encoder comes first because the file needs its configuration, and because a failure here
  // then leaves no file behind.
  auto encoder = detail::AacEncoder::open();
  if (!encoder) return fail(encoder.error());
  auto file = detail::FragmentedM4aFile::create(path, existing, (*encoder)->decoder_config());
  if (!file) return fail(file.error());
  return std::unique_ptr<M4aWriter>(std::make_unique<FragmentedM4aWriter>(std::move(*encoder), std::move(*file)));
}

}  // namespace tolvex::media
