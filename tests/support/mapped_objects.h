// The shared objects a process has mapped, for tests of what a process loads.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/files.h"

namespace tolvex::testing {

// The file names of the shared objects `pid` has mapped.
inline std::set<std::string> mapped_objects(pid_t pid) {
  std::istringstream maps(platform::read_file("/proc/" + std::to_string(pid) + "/maps").value_or(""));
  std::set<std::string> names;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string name = std::filesystem::path(line.substr(slash)).filename().string();
    if (name.find(".so") != std::string::npos) names.insert(name);
  }
  return names;
}

// Those of `names` that `pid` has mapped (a name matches an object whose file
// name starts with it), as one text for a failure message; empty when none.
inline std::string mapped_of(pid_t pid, std::span<const std::string_view> names) {
  std::string found;
  for (const auto& object : mapped_objects(pid)) {
    for (auto name : names) {
      if (object.starts_with(name)) found += object + " ";
    }
  }
  return found;
}

}  // namespace tolvex::testing
