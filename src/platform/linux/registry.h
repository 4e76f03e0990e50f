// platform/linux: the registry mapped onto XDG autostart entries and the
// system's machine-id file.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "platform/registry.h"

namespace tolvex::platform::linux_impl {

struct LinuxRegistryPaths {
  std::filesystem::path autostart_folder;               // from the folder resolver
  std::vector<std::filesystem::path> machine_id_files;  // default_machine_id_files() outside tests
};

// Mapping:
//   HKCU\...\CurrentVersion\Run, value <name>
//       the Exec= line of "[Desktop Entry]" in <autostart folder>/<name>.desktop.
//       The data is kept verbatim in the line (desktop-entry string escaping,
//       '%' doubled), so a quoted path with arguments is also a valid command
//       line for the session's autostart. Setting a value rewrites only the
//       Exec line of an existing entry, or writes a new entry, atomically;
//       deleting removes the file. A missing file or one without Exec answers
//       file_not_found; a name that is not a plain file name answers
//       file_not_found (query, delete) or invalid_parameter (set).
//   HKLM\SOFTWARE\Microsoft\Cryptography, value "MachineGuid"
//       the first machine-id file that reads, as REG_SZ; read-only (opening
//       with set rights, setting and deleting answer access_denied).
// File errors other than a missing file answer access_denied.
class LinuxRegistry final : public Registry {
 public:
  explicit LinuxRegistry(LinuxRegistryPaths paths);

  [[nodiscard]] RegistryStatus open_key(RegistryHive hive, std::string_view subkey, std::uint32_t access,
                                        RegistryKey& key) override;
  [[nodiscard]] RegistryStatus query_value(RegistryKey key, std::string_view name, RegistryText form,
                                           std::optional<std::span<std::byte>> buffer,
                                           RegistryValueInfo& info) override;
  [[nodiscard]] RegistryStatus set_string_value(RegistryKey key, std::string_view name,
                                                std::string_view text) override;
  [[nodiscard]] RegistryStatus delete_value(RegistryKey key, std::string_view name) override;
  RegistryStatus close_key(RegistryKey key) override;

 private:
  struct OpenKey {
    registry_detail::MappedKey mapped;
    std::uint32_t access;
  };
  [[nodiscard]] std::optional<OpenKey> find(RegistryKey key) const;
  [[nodiscard]] std::filesystem::path entry_path(std::string_view name) const;

  LinuxRegistryPaths paths_;
  mutable std::mutex mutex_;  // the handle table, and read-modify-write of entries
  std::map<std::uint64_t, OpenKey> open_;
  std::uint64_t next_id_ = 1;
};

}  // namespace tolvex::platform::linux_impl
