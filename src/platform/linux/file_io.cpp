/*
 * Provides descriptor-based reading and writing, private files and folders, and moves that either
 * refuse or replace an existing target. Helpers hand back errno values as plain integers, and the
 * public functions turn them into error texts or outcomes. New data goes to a hidden file in the
 * target's folder first and gets its final name by a rename, so an unfinished copy never appears
 * under the target name. The moves sync the target's folder last, because the rename itself is not
 * durable before that.
 */
#include "platform/file_io.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;

std::string cause(int error) {
  return fmt::format("{} (os error {})", std::error_code(error, std::generic_category()).message(), error);
}

Error os_error(int error) { return Error(cause(error)); }

// A bare name such as "a.txt" has no parent path, and opening an empty path would fail, so "."
// stands for the current folder.
fs::path folder_of(const fs::path& path) { return path.has_parent_path() ? path.parent_path() : fs::path("."); }

int sync_folder(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return errno;
  // The result is taken before close, which could overwrite errno.
  const int rc = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  return rc;
}

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 generator{std::random_device{}()};
  // sizeof counts the terminating zero: 37 for the 36 characters, so the last valid index is 35.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kChars[pick(generator)]);
  return out;
}

// A new hidden file "." + name + ".part-XXXXXX" in `folder`; -1 with errno.
int create_hidden_file(const fs::path& folder, std::string_view name, fs::path& out) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    out = folder / ("." + std::string(name) + ".part-" + random_suffix());
    // O_EXCL makes the call fail if the name exists, even as a symbolic link, so no existing file
    // is opened or truncated.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is worth another try; any other error would come back with a new
    // suffix too.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return -1;
}

// A write may accept fewer bytes than asked, so the view shrinks by what was taken until it is
// empty. On failure some of the bytes may already be in the file.
bool write_all(int fd, std::string_view bytes, int& error) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      return false;
    }
    // No progress on a non-empty buffer would loop forever, so it counts as an I/O error.
    if (n == 0) {
      error = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Puts `from` at `to` without replacing: 0, EEXIST, EXDEV or another errno.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // Only these two say that the flag or the call is unsupported. Others, such as EEXIST and EXDEV,
  // are real answers that the callers act on.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // A file system without the flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  // Until this succeeds the file has both names; a failure here is reported although `to` already
  // exists.
  if (::unlink(from.c_str()) != 0) return errno;
  return 0;
}

// Copies `from` into a hidden file beside `to`, syncs it and puts it at `to`
// without replacing; 0, EEXIST or another errno. The source stays.
int copy_no_replace(const fs::path& from, const fs::path& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return errno;
  fs::path temp;
  // The temporary is created beside `to`, so the closing rename stays within one file system.
  const int out = create_hidden_file(folder_of(to), to.filename().string(), temp);
  if (out < 0) {
    const int error = errno;
    ::close(in);
    return error;
  }
  int error = 0;
  std::string buffer(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      error = errno;
      break;
    }
    if (n == 0) break;
    if (!write_all(out, std::string_view(buffer.data(), static_cast<std::size_t>(n)), error)) break;
  }
  ::close(in);
  // The data must be on disk before the file gets its final name. From here on the first error is
  // kept and later ones do not replace it.
  if (error == 0 && ::fsync(out) != 0) error = errno;
  // Close can report a delayed write error, so its result counts, but the descriptor is closed in
  // either case.
  if (::close(out) != 0 && error == 0) error = errno;
  if (error == 0) error = rename_no_replace(temp, to);
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

}  // namespace

Result<InputFile> InputFile::open(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_error(errno));
  return InputFile(fd);
}

// The moved-from object holds -1, which keeps its destructor from closing the descriptor that now
// belongs here.
InputFile::InputFile(InputFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InputFile& InputFile::operator=(InputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InputFile::~InputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint64_t> InputFile::size() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(os_error(errno));
  // For pipes and devices st_size does not tell how much can be read, so they are refused.
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return static_cast<std::uint64_t>(st.st_size);
}

// May return fewer bytes than the buffer holds; 0 for a non-empty buffer means the end of the
// file. Callers loop until then.
Result<std::size_t> InputFile::read(std::span<char> buffer) {
  for (;;) {
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return std::unexpected(os_error(errno));
  }
}

Result<OutputFile> OutputFile::create_hidden(const fs::path& folder, std::string_view name) {
  fs::path path;
  const int fd = create_hidden_file(folder, name, path);
  if (fd < 0) return std::unexpected(os_error(errno));
  return OutputFile(fd, std::move(path));
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

// Closes without syncing and leaves the hidden file on disk; whoever made it has to rename or
// remove it.
OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> OutputFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  int error = 0;
  if (!write_all(fd_, bytes, error)) return std::unexpected(os_error(error));
  return {};
}

Result<void> OutputFile::sync() {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  if (::fsync(fd_) != 0) return std::unexpected(os_error(errno));
  return {};
}

Result<void> OutputFile::close() {
  if (fd_ < 0) return std::unexpected(os_error(EBADF));
  // The descriptor is forgotten before the result is known, so a failed close is not repeated by
  // the destructor, when the number might already belong to another file.
  if (::close(std::exchange(fd_, -1)) != 0) return std::unexpected(os_error(errno));
  return {};
}

std::FILE* create_private_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  std::FILE* file = ::fdopen(fd, "wb");
  if (file == nullptr) {
    // Close and unlink may change errno, and the caller reads the reason for the null result from
    // it.
    const int error = errno;
    ::close(fd);
    ::unlink(path.c_str());
    errno = error;
  }
  return file;
}

std::error_code create_private_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  // Missing parents are created first, from the top down. The root is its own parent, which ends
  // the recursion.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto parent = create_private_folders(folder.parent_path())) return parent;
  }
  // EEXIST is accepted because another process may have made the folder since the check; the next
  // test makes sure that it is a folder.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return {errno, std::generic_category()};
  if (!fs::is_directory(folder, ec)) return ec ? ec : std::make_error_code(std::errc::not_a_directory);
  return {};
}

Result<MoveOutcome> move_file_no_replace(const fs::path& from, const fs::path& to) {
  const auto failed = [&](int error) {
    return std::unexpected(Error(fmt::format("failed to move {} to {}: {}", from.string(), to.string(), cause(error))));
  };
  int error = rename_no_replace(from, to);
  // A rename cannot cross file systems, so the file is copied, and the source is removed only
  // after the copy is synced and in place.
  if (error == EXDEV) {
    error = copy_no_replace(from, to);
    if (error == 0 && ::unlink(from.c_str()) != 0) error = errno;
  }
  // An existing target is an ordinary outcome for the caller to handle, not an error.
  if (error == EEXIST) return MoveOutcome::target_exists;
  if (error != 0) return failed(error);
  // An error from this point on does not undo the move: the file is already at `to`.
  if (const int synced = sync_folder(folder_of(to)); synced != 0) return failed(synced);
  return MoveOutcome::moved;
}

Result<void> replace_file(const fs::path& from, const fs::path& to) {
  const auto failed = [&](int error) {
    return std::unexpected(
        Error(fmt::format("failed to rename {} to {}: {}", from.string(), to.string(), cause(error))));
  };
  // Rename replaces an existing target in one step, so a reader sees either the old file or the
  // new one. Both paths must be on the same file system.
  if (::rename(from.c_str(), to.c_str()) != 0) return failed(errno);
  if (const int synced = sync_folder(folder_of(to)); synced != 0) return failed(synced);
  return {};
}

}  // namespace tolvex::platform
