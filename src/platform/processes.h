// platform/processes: what the program may learn of other processes: the
// executable image, the parent of each process, an executable's own
// description.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tolvex::platform {

// Threading: any thread; every call reads the system anew.
//
//   auto path = processes->image_path(pid);          // "/usr/bin/zoom"
//   auto parents = processes->parent_map();          // pid -> parent pid
class Processes {
 public:
  virtual ~Processes() = default;
  // The full path of the process's executable; none when the process is gone
  // or may not be read (another user's).
  [[nodiscard]] virtual std::optional<std::string> image_path(std::uint32_t pid) = 0;
  // Every process's parent, as far as it could be read.
  [[nodiscard]] virtual std::map<std::uint32_t, std::uint32_t> parent_map() = 0;
  // The description an executable file carries about itself (its product's
  // name); none when it carries none.
  [[nodiscard]] virtual std::optional<std::string> file_description(const std::string& path) = 0;
  // This process's id.
  [[nodiscard]] virtual std::uint32_t own_pid() = 0;
};

}  // namespace tolvex::platform
