/*
 * Vets folder names, computes the next sequence number, and lists, moves and clears the folders of
 * stored frames. Moving and clearing frames both start from visible_subfolders, so a frame whose
 * name still starts with a dot is left alone. File errors are collected in error_code objects, and
 * a frame that fails to move or delete does not stop the others. Move the frames out of a group
 * first, then call remove_group_when_empty, which keeps a group that still holds a folder.
 */
#include "uploads/frame_files.h"

#include <limits>
#include <system_error>

#include "base/text.h"

namespace tolvex::uploads {

namespace fs = std::filesystem;

bool is_plain_folder_name(std::string_view id) noexcept {
  if (id.empty() || id.front() == '.') return false;
  // The length 4 is spelled out because the set ends in a NUL; built from the bare literal, the
  // view would stop before it and NUL would pass.
  return id.find_first_of(std::string_view("/\\:\0", 4)) == std::string_view::npos;
}

bool is_hidden_name(const fs::path& name) noexcept {
  const auto& text = name.native();
  return !text.empty() && text.front() == '.';
}

std::vector<fs::path> visible_subfolders(const fs::path& folder, bool* listed) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (listed != nullptr) *listed = !ec;
  if (ec) return out;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path name = it->path().filename();
    if (is_hidden_name(name)) continue;
    std::error_code type_error;
    if (it->is_directory(type_error) && !type_error) out.push_back(it->path());
  }
  return out;
}

std::uint64_t next_sequence_number(std::optional<std::string_view> stored) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t last = 0;
  if (stored) {
    std::string_view digits = ascii_trim(*stored);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    bool valid = !digits.empty();
    for (const char c : digits) {
      if (c < '0' || c > '9') {
        valid = false;
        break;
      }
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, since unsigned overflow would wrap silently. With last at
      // 1844674407370955161, a next digit 5 gives exactly the maximum and passes, while 6 is
      // refused and the whole text counts as 0.
      if (last > (kMax - digit) / 10) {
        valid = false;
        break;
      }
      last = last * 10 + digit;
    }
    if (!valid) last = 0;
  }
  return last == kMax ? kMax : last + 1;
}

std::size_t move_frame_folders(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  std::size_t moved = 0;
  for (const auto& frame : visible_subfolders(from)) {
    std::error_code rename_error;
    fs::rename(frame, to / frame.filename(), rename_error);
    if (!rename_error) ++moved;
  }
  return moved;
}

void remove_group_when_empty(const fs::path& group) {
  std::error_code ec;
  fs::directory_iterator it(group, ec);
  if (ec) return;
  std::vector<fs::path> files;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    if (!it->is_directory(type_error) && !type_error) files.push_back(it->path());
  }
  // Deletion waits until the listing is finished, so the iterator does not walk a folder that is
  // changing under it.
  for (const auto& file : files) fs::remove(file, ec);
  // Only an empty folder is removed: anything still in it stays with it.
  fs::remove(group, ec);
}

std::optional<std::string> remove_frame_folders(const fs::path& group) {
  std::optional<std::string> first_error;
  for (const auto& frame : visible_subfolders(group)) {
    std::error_code ec;
    fs::remove_all(frame, ec);
    if (ec && !first_error) first_error = ec.message();
  }
  return first_error;
}

}  // namespace tolvex::uploads
