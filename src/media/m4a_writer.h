// media/m4a_writer: writes one recording's audio as a fragmented M4A file
// (AAC-LC, 48 kHz, mono), fragment by fragment, so that a file cut short by a
// crash or a full disk still plays up to its last whole fragment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>

#include "base/error.h"

namespace tolvex::media {

// The sample rate of every recording file and of the samples the writer takes.
inline constexpr std::uint32_t kRecordingSampleRateHz = 48'000;
// The AAC bit rate of recording files: 64 kbit/s for one channel, which keeps
// speech and meeting audio clear at under 30 MB an hour.
inline constexpr std::int64_t kRecordingBitRate = 64'000;

// What `M4aWriter::open` does when a file already exists at the path: fail,
// or take the first free name among "<stem> (2)<ext>", "<stem> (3)<ext>", ...
// in the same folder. An existing file is never overwritten.
enum class ExistingFile { Fail, NextFreeName };

// One open recording file. The file is created exclusively and written through
// the writer's own file handle; each fragment (1 s of audio) goes to the kernel
// as soon as the muxer completes it.
//
// Errors are texts. A failed write (a full disk) returns the system's cause,
// e.g. "No space left on device"; after it the writer writes nothing more and
// the file keeps every whole fragment written before.
//
// Threading: one thread at a time; every call may block on the disk, so the
// caller runs it on a thread of its own or on the blocking pool.
//
//   auto writer = M4aWriter::open(dir / "recording_1.m4a", ExistingFile::NextFreeName);
//   if (!writer) return fail(writer.error());
//   if (auto r = (*writer)->write(samples); !r) ...   // mono float samples at 48 kHz
//   auto done = (*writer)->finish();
class M4aWriter {
 public:
  // Creates the file and writes its header. Fails, leaving no file behind, when
  // the file exists (with ExistingFile::Fail), the folder is missing or not
  // writable, or the encoder cannot be set up. The program reaches it through
  // media::open_m4a_writer (media/loader.h), which loads the media libraries
  // first.
  [[nodiscard]] static Result<std::unique_ptr<M4aWriter>> open(const std::filesystem::path& path,
                                                               ExistingFile existing = ExistingFile::Fail);

  M4aWriter() = default;
  M4aWriter(const M4aWriter&) = delete;
  M4aWriter& operator=(const M4aWriter&) = delete;
  // Finishes the file if `finish` was not called, ignoring its result.
  virtual ~M4aWriter() = default;

  // Appends mono samples at 48 kHz (nominal range -1..1; outside it they are
  // clipped by the encoder). Any count, including 0. After a failed write
  // every later call returns that same failure.
  [[nodiscard]] virtual Result<void> write(std::span<const float> samples) = 0;

  // Encodes what is buffered, writes the last fragment and closes the file.
  // Once only; later calls return the first call's result. After a failed
  // write it closes the file and returns that failure.
  [[nodiscard]] virtual Result<void> finish() = 0;

  // The path of the file, with the " (n)" a taken name led to.
  [[nodiscard]] virtual const std::filesystem::path& path() const noexcept = 0;
  // Samples accepted by `write` so far.
  [[nodiscard]] virtual std::uint64_t samples_written() const noexcept = 0;
};

}  // namespace tolvex::media
