// platform/linux: the registry mapped onto XDG autostart entries and the
// system's machine-id file.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "platform/registry_api.h"

namespace tolvex::platform::linux_impl {

struct LinuxRegistryPaths {
  std::filesystem::path autostart_folder;               // from the folder resolver
  std::vector<std::filesystem::path> machine_id_files;  // default_machine_id_files() outside tests
};

// The registry of this system. Mapping:
//   HKCU\...\CurrentVersion\Run, value <name>
//       the Exec= line of "[Desktop Entry]" in <autostart folder>/<name>.desktop.
//       The data is read as a program (quoted with '"' or running up to " --")
//       and its arguments, and each is written into the Exec line quoted and
//       escaped as the desktop-entry rules ask, so any path is one argument of
//       a valid command line for the session's autostart. The data itself is
//       kept beside it (X-Tolvex-Run-Value) and read back verbatim while the
//       Exec line is the one made from it; an Exec line written by someone
//       else reads back as it stands ('%%' as '%'). Setting a value rewrites
//       only those two lines of an existing entry, or writes a new entry,
//       atomically;
//       deleting removes the file. A missing file or one without Exec answers
//       file_not_found; a name that is not a plain file name answers
//       file_not_found (query, delete) or invalid_parameter (set).
//   HKLM\SOFTWARE\Microsoft\Cryptography, value "MachineGuid"
//       the first machine-id file that reads, as REG_SZ; read-only (opening
//       with set rights, setting and deleting answer access_denied).
// File errors other than a missing file answer access_denied.
[[nodiscard]] std::unique_ptr<Registry> make_registry(LinuxRegistryPaths paths);

}  // namespace tolvex::platform::linux_impl
