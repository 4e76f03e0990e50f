// media/mp4_tags: the freeform metadata items of MP4 recording files, and the
// session tag the upload stage writes into each recording.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::media {

// The session tag: the freeform item that ties a local recording file to its
// backend session after its name has changed. Its value is the session id.
inline constexpr std::string_view kSessionTagMean = "com.tolvex.desktop";
inline constexpr std::string_view kSessionTagName = "session_id";

// Reads and writes freeform items (a mean, a name and UTF-8 text values) of
// MP4 files; every other item of a file is left as it is.
//
// Threading: any thread; every call opens the file and blocks on the disk, so
// callers run it on the blocking pool.
//
//   auto id = tags.read_freeform(path, kSessionTagMean, kSessionTagName);
//   if (id && *id == session_id) ...
class Mp4Tags {
 public:
  virtual ~Mp4Tags() = default;
  // The first text value of the item (mean, name); none when the file has no
  // such item. Fails when the file's metadata cannot be read (not an MP4
  // container, unreadable).
  [[nodiscard]] virtual Result<std::optional<std::string>> read_freeform(const std::filesystem::path& file,
                                                                         std::string_view mean,
                                                                         std::string_view name) = 0;
  // Sets the item (mean, name) to the one text `value`, replacing its earlier
  // values. Fails when the file cannot be read or written back.
  [[nodiscard]] virtual Result<void> write_freeform(const std::filesystem::path& file, std::string_view mean,
                                                    std::string_view name, std::string_view value) = 0;
};

// The freeform items of MP4 files over the file's own metadata boxes. A write
// works on a copy beside the file ("<name>.tmp-XXXXXX") that is synced to disk
// and renamed over it once saved, so a failure keeps the original as it was. A mean or name
// that is empty or holds ":" is refused.
[[nodiscard]] std::unique_ptr<Mp4Tags> make_mp4_tags();

}  // namespace tolvex::media
