/*
 * Takes the machine identifier from the first file in the given order that can be read and holds
 * more than trailing whitespace, or gives nothing when none does.
 */
#include "platform/machine_id.h"

#include "platform/files.h"

namespace tolvex::platform {

std::vector<std::filesystem::path> default_machine_id_files() {
  return {"/etc/machine-id", "/var/lib/dbus/machine-id"};
}

std::optional<std::string> read_machine_id(const std::vector<std::filesystem::path>& files) {
  for (const auto& file : files) {
    auto content = read_file(file);
    if (!content) continue;
    std::string id = std::move(*content);
    // Only the end is trimmed: "ab12\r\n" becomes "ab12".
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' ' || id.back() == '\t')) {
      id.pop_back();
    }
    if (!id.empty()) return id;
  }
  return std::nullopt;
}

}  // namespace tolvex::platform
