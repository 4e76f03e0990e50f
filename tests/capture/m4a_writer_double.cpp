// A stand-in for the recording file writer while its encoder is not in this
// build: the same contract (exclusive create, " (n)" names, errors as texts,
// nothing written after a failed write), but the samples go to a 32-bit float
// WAV file, which the tests decode like any recording.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "media/m4a_writer.h"

namespace tolvex::media {

// Writes mono 32-bit float samples straight to a file descriptor behind a fixed-size header.
// Opening a writer puts down a header for zero samples, each write appends after it and raises the
// count, and finishing overwrites the header with the real sizes and closes the descriptor. The
// first write error is kept in the shared state, so later writes and the finish report it again.
// The destructor finishes too, which is harmless after an explicit finish because the first
// outcome is stored.
struct M4aWriter::Impl {
  std::filesystem::path path;
  int fd = -1;
  std::uint64_t samples = 0;
  std::optional<Error> failure;
  std::optional<Result<void>> finished;
};

namespace {

// Least significant byte first, as RIFF requires whatever the host's byte order: 0x01020304 goes
// out as 04 03 02 01.
void put32(std::vector<char>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put16(std::vector<char>& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

// Gives 44 bytes whatever the count, so finish() can replace the header without touching samples.
// For 1,000 samples the data size is 4,000 and the RIFF size 4,036.
std::vector<char> header(std::uint64_t samples) {
  const auto data = static_cast<std::uint32_t>(samples * 4);
  std::vector<char> h;
  h.insert(h.end(), {'R', 'I', 'F', 'F'});
  put32(h, 36 + data);
  h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  put32(h, 16);
  put16(h, 3);  // IEEE float
  put16(h, 1);
  put32(h, kRecordingSampleRateHz);
  put32(h, kRecordingSampleRateHz * 4);
  put16(h, 4);
  put16(h, 32);
  h.insert(h.end(), {'d', 'a', 't', 'a'});
  put32(h, data);
  return h;
}

Result<void> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    // A write may take only part of the buffer, so the loop goes on from the first byte not yet
    // written.
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace

M4aWriter::M4aWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
M4aWriter::~M4aWriter() { (void)finish(); }

Result<std::unique_ptr<M4aWriter>> M4aWriter::open(const std::filesystem::path& path, ExistingFile existing) {
  std::filesystem::path candidate = path;
  for (int n = 2;; ++n) {
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      auto impl = std::make_unique<Impl>();
      impl->path = candidate;
      impl->fd = fd;
      const auto h = header(0);
      if (auto r = write_all(fd, h.data(), h.size()); !r) {
        ::close(fd);
        ::unlink(candidate.c_str());
        return fail(r.error());
      }
      return std::unique_ptr<M4aWriter>(new M4aWriter(std::move(impl)));
    }
    if (errno != EEXIST || existing == ExistingFile::Fail) {
      return fail(candidate.string() + ": " + std::strerror(errno));
    }
    // Built from the requested path rather than the last candidate, so suffixes don't pile up:
    // "a.m4a", "a (2).m4a", "a (3).m4a".
    candidate = path.parent_path() / (path.stem().string() + " (" + std::to_string(n) + ")" + path.extension().string());
  }
}

Result<void> M4aWriter::write(std::span<const float> samples) {
  if (impl_->failure) return fail(*impl_->failure);
  auto r = write_all(impl_->fd, reinterpret_cast<const char*>(samples.data()), samples.size_bytes());
  if (!r) {
    impl_->failure = r.error();
    return r;
  }
  // Counted only once the whole span is written, so the final header never covers a span that
  // failed.
  impl_->samples += samples.size();
  return {};
}

Result<void> M4aWriter::finish() {
  if (impl_->finished) return *impl_->finished;
  Result<void> result;
  if (impl_->failure) {
    result = fail(*impl_->failure);
  } else {
    const auto h = header(impl_->samples);
    // pwrite at offset 0 replaces the placeholder header. After a failed write this is skipped,
    // and the header still says zero samples.
    if (::pwrite(impl_->fd, h.data(), h.size(), 0) != static_cast<ssize_t>(h.size())) result = fail(std::strerror(errno));
  }
  ::close(impl_->fd);
  impl_->finished = result;
  return result;
}

const std::filesystem::path& M4aWriter::path() const noexcept { return impl_->path; }
std::uint64_t M4aWriter::samples_written() const noexcept { return impl_->samples; }

}  // namespace tolvex::media
