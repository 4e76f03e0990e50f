// media/detail/fragmented_aac: the two halves the writer and the merge share,
// with no library type in sight: the AAC-LC encoder of recording audio (48 kHz
// mono) and the fragmented M4A file its packets go into. Internal to media.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "media/m4a_writer.h"

namespace tolvex::media::detail {

// The samples an AAC-LC packet decodes to.
inline constexpr std::int64_t kAacFrameSamples = 1024;

// One encoded AAC packet; timestamps count samples at 48 kHz.
struct AacPacket {
  std::vector<std::uint8_t> data;
  std::int64_t pts = 0;
  std::int64_t duration = kAacFrameSamples;
};

// AAC-LC, 48 kHz, mono, kRecordingBitRate. Packets come out with timestamps
// from 0 (the encoder's priming frame included), so the first packet of a
// stream starts at 0.
class AacEncoder {
 public:
  [[nodiscard]] static Result<std::unique_ptr<AacEncoder>> open();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;
  ~AacEncoder();

  // Takes mono samples; appends every packet completed to `out`.
  [[nodiscard]] Result<void> encode(std::span<const float> samples, std::vector<AacPacket>& out);
  // Pads the last frame, drains the encoder; once only.
  [[nodiscard]] Result<void> finish(std::vector<AacPacket>& out);
  // The stream's decoder configuration (AudioSpecificConfig).
  [[nodiscard]] std::span<const std::uint8_t> decoder_config() const noexcept;

 private:
  struct Impl;
  explicit AacEncoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A fragmented M4A file of one AAC-LC 48 kHz mono stream (empty moov, moof
// based data offsets, no index at the end, 1 s fragments), created
// exclusively and written through its own file handle: each write the muxer
// makes goes to the kernel at once, and a failed one comes back as the
// system's text ("No space left on device").
class FragmentedM4aFile {
 public:
  // Creates the file (choosing " (n)" as `existing` says) and writes its
  // header; on failure no file is left.
  [[nodiscard]] static Result<std::unique_ptr<FragmentedM4aFile>> create(const std::filesystem::path& path,
                                                                         ExistingFile existing,
                                                                         std::span<const std::uint8_t> decoder_config);
  FragmentedM4aFile(const FragmentedM4aFile&) = delete;
  FragmentedM4aFile& operator=(const FragmentedM4aFile&) = delete;
  // Closes the file as it is when neither finish nor abandon came.
  ~FragmentedM4aFile();

  // Timestamps must grow; the muxer writes a fragment once it holds 1 s.
  [[nodiscard]] Result<void> write(const AacPacket& packet);
  // Writes the last fragment and closes the file.
  [[nodiscard]] Result<void> finish();
  // Closes the file with only the whole fragments already written.
  void close_as_is();

  [[nodiscard]] const std::filesystem::path& path() const noexcept;

 private:
  struct Impl;
  explicit FragmentedM4aFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The library's text for one of its error codes.
[[nodiscard]] std::string av_error_text(int code);

}  // namespace tolvex::media::detail
