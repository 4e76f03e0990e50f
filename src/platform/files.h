// Whole-file reads and crash-safe whole-file writes. Every file writer of the
// program that replaces a stored file goes through `write_file_atomic`.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// Replaces `path` with `bytes` so that a crash at any moment leaves either the
// old or the new content: a temporary file in the same folder is written,
// flushed and fsynced, renamed over `path`, and the folder is fsynced. On
// failure the temporary file is removed and `path` is untouched. The new file
// has mode 0600. Errors read "failed to write <path>: <OS error>".
// Any thread; concurrent writers of one path must be serialised by the caller
// (each write is atomic, the last rename wins).
//
//   if (auto r = platform::write_file_atomic(dir / "app_state.json", text); !r) return fail(r.error());
[[nodiscard]] Result<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// The temporary files that `write_file_atomic` leaves beside `path` when the
// process dies during a write: regular files named "<file name of path>.tmp-"
// followed by exactly six letters or digits, nothing else. Call it only while
// no write of `path` is in progress (a store does it when it is first opened).
// A folder that cannot be read has none.
//   for (const auto& stale : platform::stale_temporary_files(path)) fs::remove(stale, ec);
[[nodiscard]] std::vector<std::filesystem::path> stale_temporary_files(const std::filesystem::path& path);

// The whole content of `path`. Errors read "failed to read <path>: <OS error>".
[[nodiscard]] Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tolvex::platform
