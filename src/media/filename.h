// media: the recording media files. For now the file-name rule for
// recordings; the segment writer and concatenation come with the capture.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::media {

// The longest stem a recording file name keeps, in characters.
inline constexpr std::size_t kMaxRecordingStemChars = 120;

// A non-empty file stem that is safe as a Windows file name, made from a
// title: the title's stem (last path component without its extension); the
// characters Windows forbids (< > : " / \ | ? * and control characters)
// replaced by "_", as are the reserved names (CON, NUL, COM1) and a trailing
// run of dots and spaces; surrounding white space trimmed; a stem longer than
// 120 bytes cut to its first 120 characters and stripped of trailing "_" and
// "."; "recording" when nothing is left, and for a title of only dots and
// white space ("..", "   "). Never fails.
//
//   sanitize_recording_filename("Team: sync?")  // "Team_ sync_"
//   sanitize_recording_filename("")             // "recording"
[[nodiscard]] std::string sanitize_recording_filename(std::string_view title);

// The same rule on the whole title, without the stem step (what follows a
// dot or a slash is kept, the slash replaced), cut to `max_chars`
// characters: the title part of a recording name, to which the caller
// appends the start time.
//
//   sanitize_recording_title("v1.2 planning", 95)  // "v1.2 planning"
[[nodiscard]] std::string sanitize_recording_title(std::string_view title, std::size_t max_chars);

// Whether `file` is a recording file the program may read, merge and delete:
// an absolute path without "." or ".." parts, named ".m4a" or ".mp4", not a
// symbolic link, inside one of `folders` (or a folder below one; links in
// the folders' paths resolved). A path that names anything else (a stored
// record naming a file elsewhere) is refused. Blocks on the disk.
[[nodiscard]] bool is_recording_file_in(const std::filesystem::path& file,
                                        const std::vector<std::filesystem::path>& folders);

}  // namespace tolvex::media
