// Test support: a temporary folder removed with everything in it when the
// fixture goes out of scope.
#pragma once

#include <filesystem>

namespace tolvex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tolvex::testing
