// media/m4a_concatenator: joins the segment files of one recording into a
// single audio-only M4A file.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "base/error.h"

namespace tolvex::media {

// Reads the audio of each segment in order and writes it all into one
// audio-only M4A file at `output`; a segment that cannot be read is skipped
// (logged "[M4aConcatenator] skipping unreadable segment " + its path). Answers
// the segments it skipped, in order: their audio is not in the output.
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
  [[nodiscard]] virtual Result<std::vector<std::filesystem::path>> concatenate(
      const std::vector<std::filesystem::path>& segments, const std::filesystem::path& output) = 0;
};

// The concatenator of recording segments: a segment that is AAC-LC at 48 kHz
// mono like the output has its packets copied, timestamps moved on to follow
// the segment before; any other audio is decoded, resampled and encoded
// afresh. A segment cut short by a crash is read up to its last whole
// fragment. The output, a fragmented M4A file like the recorder's, is written
// under a temporary name beside `output` ("<name>.tmp-XXXXXX"), synced to
// disk and renamed over it only when complete: a failed merge leaves no output (an earlier
// file at `output` stays), and no segment is ever changed or removed. Fails
// with "[M4aConcatenator] no readable segment among <n>" when every segment
// is skipped, and when `output` is one of the segments.
[[nodiscard]] std::unique_ptr<M4aConcatenator> make_m4a_concatenator();

}  // namespace tolvex::media
