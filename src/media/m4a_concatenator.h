// media/m4a_concatenator: joins the segment files of one recording into a
// single audio-only M4A file.
#pragma once

#include <filesystem>
#include <vector>

#include "base/error.h"

namespace tolvex::media {

// Reads the audio of each segment in order and writes it all into one
// audio-only M4A file at `output`; a segment that cannot be read is skipped
// (logged "[M4aConcatenator] skipping unreadable segment " + its path).
// Errors begin "[M4aConcatenator] "; an empty list fails with
// "[M4aConcatenator] at least 1 segment required, got 0".
//
// Threading: any thread; a call blocks the calling thread for the whole
// merge, so callers run it on the blocking pool.
//
//   auto merged = co_await rt.spawn_blocking([&] { return concatenator.concatenate(segments, target); });
class M4aConcatenator {
 public:
  virtual ~M4aConcatenator() = default;
  [[nodiscard]] virtual Result<void> concatenate(const std::vector<std::filesystem::path>& segments,
                                                 const std::filesystem::path& output) = 0;
};

}  // namespace tolvex::media
