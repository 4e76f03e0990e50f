// platform/opener: handing URLs and files to the user's default programs, and
// showing files in the file manager.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tolvex::platform {

// Owns the hand-over of a URL or a file to the program the desktop chooses
// for it. Nothing waits for that program: an operation succeeds once the
// hand-over has started.
//
// Threading: any thread; `reveal` may block for a short bus call, so callers
// on the main thread or a runtime worker run it on the blocking pool.
//
//   if (auto r = opener.open("https://example.com/help"); !r) log::warn(target, "{}", r.error().message());
class Opener {
 public:
  virtual ~Opener() = default;

  // Opens a URL or an absolute file path with its default program.
  [[nodiscard]] virtual Result<void> open(std::string_view target) = 0;
  // Shows the files (absolute paths) selected in the file manager.
  [[nodiscard]] virtual Result<void> reveal(std::span<const std::filesystem::path> paths) = 0;
};

}  // namespace tolvex::platform
