// The logger's file output: Tolvex.log with size-based rotation.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::log {

// The current log file in `dir`, appended to when it exists. As soon as the
// file holds at least `max_size_bytes` it is renamed to
// "<local %Y-%m-%d_%H-%M-%S>_Tolvex.log" ("<stamp>_1_Tolvex.log", "_2", ...
// when that name is taken), a new file is started and only the two most
// recently rotated files are kept. The stamp is the time of the rotation, so a
// rotated file holds only lines older than its name. Pruning goes by the order
// of rotation, never by the names (a clock or time-zone change moves stamps
// back): each rotated file's modification time is made later than every other
// rotated file's, and the file just rotated is never removed. Time comes from
// runtime::clock(). Not thread-safe: the logger serialises calls.
//
//   auto file = RotatingFile::open(dir, 50'000'000);
//   if (file) (*file)->write_line("[...] message\n");
class RotatingFile {
 public:
  [[nodiscard]] static Result<std::unique_ptr<RotatingFile>> open(const std::filesystem::path& dir,
                                                                  std::uint64_t max_size_bytes);
  ~RotatingFile();
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  // Writes `line` (with its newline) and flushes it to the file. A failed write
  // is dropped: the logger has nowhere to report it.
  void write_line(std::string_view line);
  void flush();

 private:
  RotatingFile(std::filesystem::path dir, std::uint64_t max_size_bytes);
  [[nodiscard]] bool reopen();
  void rotate_if_full();

  const std::filesystem::path dir_;
  const std::filesystem::path path_;
  const std::uint64_t max_size_bytes_;
  std::FILE* file_ = nullptr;
  std::uint64_t size_ = 0;  // bytes in the current file
};

}  // namespace tolvex::log
