// What /proc tells the process tests about another process.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.h"

namespace tolvex::testing {

// The command line of `pid` (program first); empty once the process is gone.
inline std::vector<std::string> command_line(pid_t pid) {
  auto text = platform::read_file(std::filesystem::path("/proc") / std::to_string(pid) / "cmdline").value_or("");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < text.size();) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    args.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace tolvex::testing
