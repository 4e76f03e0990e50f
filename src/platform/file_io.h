// platform/file_io: streamed reads and writes of large files and moves that
// never replace a file. Error texts of the calls below name the operating
// system's cause in the form "<description> (os error <number>)", e.g.
// "Permission denied (os error 13)", unless said otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tolvex::platform {

// One file open for reading. Move-only; closed with the object.
//
// Threading: one thread at a time; every call may block on the disk.
//
//   auto in = platform::InputFile::open(path);
//   auto size = in->size();
//   auto got = in->read(buffer);   // 0 at the end
class InputFile {
 public:
  [[nodiscard]] static Result<InputFile> open(const std::filesystem::path& path);
  InputFile(InputFile&& other) noexcept;
  InputFile& operator=(InputFile&& other) noexcept;
  InputFile(const InputFile&) = delete;
  InputFile& operator=(const InputFile&) = delete;
  ~InputFile();

  [[nodiscard]] Result<std::uint64_t> size() const;
  // Up to `buffer.size()` bytes from the current position; 0 at the end.
  [[nodiscard]] Result<std::size_t> read(std::span<char> buffer);

 private:
  explicit InputFile(int fd) noexcept : fd_(fd) {}
  int fd_ = -1;
};

// A new file, created exclusively (never over an existing one), written in
// order. Move-only; an object that goes without `close` closes the file.
//
// Threading: one thread at a time; every call may block on the disk.
//
//   auto out = platform::OutputFile::create_hidden(folder, "clip.mp4");
//   (void)out->write(chunk);  (void)out->sync();  (void)out->close();
class OutputFile {
 public:
  // A file "." + `name` + ".part-" + six letters or digits in `folder`: hidden,
  // and beside the place it will be moved to.
  [[nodiscard]] static Result<OutputFile> create_hidden(const std::filesystem::path& folder, std::string_view name);
  OutputFile(OutputFile&& other) noexcept;
  OutputFile& operator=(OutputFile&& other) noexcept;
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;
  ~OutputFile();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  // All of `bytes`, repeating partial writes; a write that takes no byte fails.
  [[nodiscard]] Result<void> write(std::string_view bytes);
  // The file's data on the disk.
  [[nodiscard]] Result<void> sync();
  [[nodiscard]] Result<void> close();

 private:
  OutputFile(int fd, std::filesystem::path path) noexcept : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

enum class MoveOutcome { moved, target_exists };

// Moves the file `from` to `to` unless something is already at `to` (then
// nothing changes: `target_exists`). Within one file system it is a rename
// that cannot replace; across file systems the file is copied to a hidden
// temporary file beside `to`, synced, put in place without replacing, and only
// then is `from` removed. The folder of `to` is synced afterwards. Errors read
// "failed to move <from> to <to>: <cause>".
[[nodiscard]] Result<MoveOutcome> move_file_no_replace(const std::filesystem::path& from,
                                                      const std::filesystem::path& to);

// Creates `path` for writing, exclusively (never an existing file: errno
// EEXIST), private to the user (mode 0600) and closed on exec. Null with
// errno set on failure. For writers that work on a C stream.
[[nodiscard]] std::FILE* create_private_file(const std::filesystem::path& path);

// Creates `folder` and its missing parents, each one private to the user
// (mode 0700), as std::filesystem::create_directories does otherwise;
// folders already there are left as they are. The error, or none.
[[nodiscard]] std::error_code create_private_folders(const std::filesystem::path& folder);

// Renames `from` over `to` (replacing a file there) and syncs the folder.
// Errors read "failed to rename <from> to <to>: <cause>".
[[nodiscard]] Result<void> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace tolvex::platform
