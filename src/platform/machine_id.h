// platform: the machine's identifier, read from the system's machine-id file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tolvex::platform {

// The files tried in order: /etc/machine-id, then /var/lib/dbus/machine-id.
[[nodiscard]] std::vector<std::filesystem::path> default_machine_id_files();

// The content of the first of `files` that reads and is not empty, without
// its trailing line break and white space; nullopt when none does.
// Any thread.
//
//   auto id = platform::read_machine_id(platform::default_machine_id_files());
[[nodiscard]] std::optional<std::string> read_machine_id(const std::vector<std::filesystem::path>& files);

}  // namespace tolvex::platform
