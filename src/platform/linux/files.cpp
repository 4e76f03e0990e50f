/*
 * Reads whole files, replaces files atomically and finds the temporaries that an interrupted
 * replacement left behind. The atomic write and the search share the same infix and suffix length,
 * so a change to the naming has to reach both. The free functions do the work with raw descriptors
 * and name the action and path in their errors; the class at the end is a stateless adapter that
 * forwards to them or to the standard file system calls.
 */
#include "platform/linux/files.h"

#include "platform/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/errno_text.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;

// mkstemp replaces the six X with letters and digits.
constexpr std::string_view kTemporaryInfix = ".tmp-";
// Must equal the number of X in the mkstemp template, or the search for stale files would match
// nothing.
constexpr std::size_t kTemporarySuffixLength = 6;


Error os_error(std::string_view action, const fs::path& path, int error) {
  return Error(fmt::format("failed to {} {}: {}", action, path.string(), errno_text(error)));
}

// Closes a descriptor once; the close result is checked explicitly where it matters.
class Fd {
 public:
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const noexcept { return fd_; }
  // Gives up ownership: the destructor then does nothing, and the caller has to close the
  // descriptor.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Writes all of `bytes`; false with errno set on failure.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// The order carries the guarantee: write, sync, close, rename, then sync the folder. Renaming
// before the data is synced could leave an empty or partial file under the final name after a
// crash.
Result<void> write_file_atomic(const fs::path& path, std::string_view bytes) {
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::string temp = path.string() + std::string(kTemporaryInfix) + "XXXXXX";
  // mkstemp writes the chosen name back into `temp`, which the later unlink and rename rely on.
  Fd fd(::mkstemp(temp.data()));
  if (fd.get() < 0) return std::unexpected(os_error("write", path, errno));

  // Takes errno by value, so the unlink cannot change the error that is reported. It serves only
  // the steps up to the rename; afterwards the temporary name is gone.
  const auto abandon = [&](int error) {
    ::unlink(temp.c_str());
    return std::unexpected(os_error("write", path, error));
  };
  if (!write_all(fd.get(), bytes)) return abandon(errno);
  if (::fsync(fd.get()) != 0) return abandon(errno);
  // Releasing first keeps the destructor from closing the same number again. The result is checked
  // because close can report a late write error.
  if (::close(fd.release()) != 0) return abandon(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return abandon(errno);

  // The rename is durable only once the folder entry is on disk.
  Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // From here on an error means that durability is unknown, while the new content is already in
  // place.
  if (dir.get() < 0) return std::unexpected(os_error("write", path, errno));
  if (::fsync(dir.get()) != 0) return std::unexpected(os_error("write", path, errno));
  return {};
}

namespace {

// For "state.json" the prefix is "state.json.tmp-" with 15 characters, so only names of exactly 21
// characters that end in six letters or digits qualify.
std::vector<fs::path> stale_temporary_files(const fs::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTemporaryInfix);
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::vector<fs::path> stale;
  std::error_code ec;
  // A folder that cannot be opened gives an empty result, and an error midway ends the search with
  // what was found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + kTemporarySuffixLength || !name.starts_with(prefix)) continue;
    const std::string_view suffix = std::string_view(name).substr(prefix.size());
    const bool generated = std::all_of(suffix.begin(), suffix.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
    std::error_code type_ec;
    // symlink_status does not follow links, so a link or folder with a matching name is not
    // listed.
    if (generated && it->symlink_status(type_ec).type() == fs::file_type::regular) stale.push_back(it->path());
  }
  return stale;
}

}  // namespace

Result<void> sync_to_disk(const fs::path& path) {
  // fsync works on a read-only descriptor, so this needs no write permission and also serves for
  // folders.
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error("sync", path, errno));
  if (::fsync(fd.get()) != 0) return std::unexpected(os_error("sync", path, errno));
  return {};
}

Result<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(os_error("read", path, errno));
  std::string content;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(os_error("read", path, errno));
    }
    // Reading to the end instead of asking for the size first also works for files that report
    // size 0, such as those under /proc.
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

namespace linux_impl {
namespace {

class PosixFiles final : public Files {
 public:
  Result<std::string> read(const fs::path& path) override { return read_file(path); }

  Result<void> write_atomic(const fs::path& path, std::string_view bytes) override {
    return write_file_atomic(path, bytes);
  }

  Result<bool> exists(const fs::path& path) override {
    std::error_code ec;
    // Links are not followed, so a dangling link counts as existing.
    const fs::file_status status = fs::symlink_status(path, ec);
    // Tested before `ec`, which may be set for a missing path too; that case is an answer, not an
    // error.
    if (status.type() == fs::file_type::not_found) return false;
    if (ec) return fail(ec.message());
    return true;
  }

  Result<void> create_folders(const fs::path& folder) override {
    // The program's folders are private to the user: 0700.
    if (auto ec = create_private_folders(folder)) return fail(ec.message());
    return {};
  }

  Result<void> rename(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    // Plain rename: an existing target file is replaced and, unlike in write_atomic, nothing is
    // synced.
    fs::rename(from, to, ec);
    if (ec) return fail(ec.message());
    return {};
  }

  Result<bool> remove(const fs::path& path) override {
    std::error_code ec;
    // A path that does not exist gives false without an error; a folder can be removed only when
    // it is empty.
    const bool removed = fs::remove(path, ec);
    if (ec) return fail(ec.message());
    return removed;
  }

  std::vector<fs::path> stale_temporaries(const fs::path& path) override { return stale_temporary_files(path); }
};

}  // namespace

std::shared_ptr<Files> posix_files() { return std::make_shared<PosixFiles>(); }

}  // namespace linux_impl
}  // namespace tolvex::platform
