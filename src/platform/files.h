// Whole-file reads, crash-safe whole-file writes and the few folder operations
// the key/value store needs, behind one small interface (`Files`), so that a
// test can put a simulated file layer beneath the stores. The real one is
// `linux_impl::posix_files()` (platform/linux/files.h), the simulated one
// `sim::SimFiles` (platform/sim/files.h). Every file writer of the program
// that replaces a stored file writes atomically: through a `Files`, or
// `write_file_atomic` where no file layer is handed in.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// A file layer. `write_atomic` replaces a file so that a crash at any moment
// leaves either the old or the new content; the other operations are the
// plain ones of the file system.
//
// Threading: every operation may be called from any thread and may block on
// the disk (keep it off the runtime workers). Concurrent writers of one path
// must be serialised by the caller (each write is atomic, the last one wins).
//
//   auto files = platform::linux_impl::posix_files();
//   if (auto r = files->write_atomic(dir / "app_state.json", text); !r) return fail(r.error());
class Files {
 public:
  virtual ~Files() = default;

  // The whole content of `path`. Errors read "failed to read <path>: <cause>".
  [[nodiscard]] virtual Result<std::string> read(const std::filesystem::path& path) = 0;
  // Replaces `path` with `bytes` (a new file has mode 0600); on failure `path`
  // is untouched and no temporary file is left. Errors read "failed to write
  // <path>: <cause>".
  [[nodiscard]] virtual Result<void> write_atomic(const std::filesystem::path& path, std::string_view bytes) = 0;
  // Whether anything (a symbolic link too) is at `path`; an error when that
  // cannot be told (a folder on the way that cannot be searched).
  [[nodiscard]] virtual Result<bool> exists(const std::filesystem::path& path) = 0;
  // Creates `folder` and the folders above it that are missing.
  [[nodiscard]] virtual Result<void> create_folders(const std::filesystem::path& folder) = 0;
  // Renames `from` to `to` (replacing a file at `to`).
  [[nodiscard]] virtual Result<void> rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Removes the file at `path`: true when one was removed, false when nothing
  // was there.
  [[nodiscard]] virtual Result<bool> remove(const std::filesystem::path& path) = 0;
  // The texts of `exists`, `create_folders`, `rename` and `remove` errors are
  // the operating system's description of the cause alone ("Permission
  // denied"), for the caller to put in its own context.

  // The temporary files that `write_atomic` leaves beside `path` when the
  // process dies during a write: regular files named "<file name of
  // path>.tmp-" followed by exactly six letters or digits, nothing else. Call
  // it only while no write of `path` is in progress (a store does it when it
  // is first opened). A folder that cannot be read has none.
  //   for (const auto& stale : files->stale_temporaries(path)) (void)files->remove(stale);
  [[nodiscard]] virtual std::vector<std::filesystem::path> stale_temporaries(const std::filesystem::path& path) = 0;
};

// The real file system's write and read for callers that are handed no file
// layer: the same as `linux_impl::posix_files()`'s `write_atomic` (a temporary
// file in the same folder, written, fsynced, renamed over `path`, the folder
// fsynced) and `read`.
//
//   if (auto r = platform::write_file_atomic(dir / "ports.json", text); !r) return fail(r.error());
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

// Makes what was written to `path` durable: the data of a file written in
// another way, or a folder's entries after a rename into it (fsync). Errors
// read "failed to sync <path>: <cause>".
//
//   if (auto r = platform::sync_to_disk(copy); !r) return fail(r.error());
[[nodiscard]] Result<void> sync_to_disk(const std::filesystem::path& path);

}  // namespace tolvex::platform
