// Helpers of the frame store's tests: the worked example's time, the frame
// folders of a group and a file's text.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"
#include "runtime/clock.h"

namespace tolvex::uploads::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 2025-03-04T10:00:05.250Z.
inline runtime::SystemTime worked_example_time() {
  return std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + 10h + 5s + 250ms;
}

// The frame folders of `group` (visible ones), sorted by name.
inline std::vector<fs::path> frame_folders(const fs::path& group) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory()) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string file_text(const fs::path& path) {
  auto text = platform::read_file(path);
  return text ? *text : std::string("<missing>");
}

}  // namespace tolvex::uploads::testing
