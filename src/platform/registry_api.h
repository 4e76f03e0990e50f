// platform: the registry operations the program's settings and device-id code
// call (open key, query value, set string value, delete value, close), with
// the registry's own status codes and size rules, so that code reads the same
// whichever implementation sits behind it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvex::platform {

// Status codes of registry calls (0 is success).
using RegistryStatus = std::uint32_t;
namespace registry_status {
inline constexpr RegistryStatus success = 0;
inline constexpr RegistryStatus file_not_found = 2;  // ERROR_FILE_NOT_FOUND
inline constexpr RegistryStatus access_denied = 5;   // ERROR_ACCESS_DENIED
inline constexpr RegistryStatus invalid_handle = 6;  // ERROR_INVALID_HANDLE
inline constexpr RegistryStatus invalid_parameter = 87;  // ERROR_INVALID_PARAMETER
inline constexpr RegistryStatus more_data = 234;     // ERROR_MORE_DATA
}  // namespace registry_status

// Value types.
namespace registry_type {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t sz = 1;         // REG_SZ
inline constexpr std::uint32_t expand_sz = 2;  // REG_EXPAND_SZ
inline constexpr std::uint32_t binary = 3;     // REG_BINARY
inline constexpr std::uint32_t dword = 4;      // REG_DWORD
}  // namespace registry_type

// Access rights for open_key.
namespace registry_access {
inline constexpr std::uint32_t query_value = 0x0001;  // KEY_QUERY_VALUE
inline constexpr std::uint32_t set_value = 0x0002;    // KEY_SET_VALUE
inline constexpr std::uint32_t read = 0x20019;        // KEY_READ
inline constexpr std::uint32_t write = 0x20006;       // KEY_WRITE
}  // namespace registry_access

enum class RegistryHive { current_user, local_machine };

// How string data is returned by query_value: 8-bit text (the program's text,
// UTF-8) or UTF-16LE code units; either ends with a terminating zero (one byte
// or one unit) that the size counts.
enum class RegistryText { ansi, wide };

// An open key; valid until close_key.
struct RegistryKey {
  std::uint64_t id = 0;
};

struct RegistryValueInfo {
  std::uint32_t type = registry_type::none;
  std::uint32_t size_bytes = 0;  // the data's size, or the bytes written into the buffer
};

// The keys behind the registry on this system:
//   HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run
//       one REG_SZ value per autostart entry (value name = entry name)
//   HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\Cryptography
//       "MachineGuid", REG_SZ, read-only
// Key paths and "MachineGuid" compare case-insensitively (ASCII); how
// autostart entry names compare is the implementation's (file names on
// Linux). Every other key answers file_not_found.
//
// Threading: all operations may be called from any thread; a key handle may
// be used from several threads. Every call is short blocking work.
//
//   platform::RegistryKey key;
//   if (reg.open_key(RegistryHive::local_machine, "SOFTWARE\\Microsoft\\Cryptography",
//                    registry_access::read, key) != registry_status::success) { ... }
//   RegistryValueInfo info;
//   auto status = reg.query_value(key, "MachineGuid", RegistryText::wide, std::nullopt, info);  // size only
//   reg.close_key(key);
class Registry {
 public:
  virtual ~Registry() = default;

  // Opens `subkey` of `hive` with `access` rights. A read-only key opened
  // with set_value rights answers access_denied.
  [[nodiscard]] virtual RegistryStatus open_key(RegistryHive hive, std::string_view subkey, std::uint32_t access,
                                                RegistryKey& key) = 0;

  // Without `buffer`: sets info.type and info.size_bytes to the data's size
  // and answers success. With `buffer`: when it is smaller than the data,
  // answers more_data with info.size_bytes set to the size needed; otherwise
  // copies the data and sets info.size_bytes to the bytes written. A missing
  // value answers file_not_found.
  [[nodiscard]] virtual RegistryStatus query_value(RegistryKey key, std::string_view name, RegistryText form,
                                                   std::optional<std::span<std::byte>> buffer,
                                                   RegistryValueInfo& info) = 0;

  // Stores `text` (8-bit text without zero bytes) as a REG_SZ value.
  [[nodiscard]] virtual RegistryStatus set_string_value(RegistryKey key, std::string_view name,
                                                        std::string_view text) = 0;

  // Removes a value; a missing one answers file_not_found.
  [[nodiscard]] virtual RegistryStatus delete_value(RegistryKey key, std::string_view name) = 0;

  virtual RegistryStatus close_key(RegistryKey key) = 0;
};

// Helpers shared by the implementations.
namespace registry_detail {

enum class MappedKey { run, cryptography };

inline constexpr std::string_view kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kCryptographyKey = "SOFTWARE\\Microsoft\\Cryptography";
inline constexpr std::string_view kMachineGuid = "MachineGuid";

[[nodiscard]] std::optional<MappedKey> mapped_key(RegistryHive hive, std::string_view subkey);

// String data as query_value returns it, terminating zero included. Invalid
// UTF-8 becomes U+FFFD in the wide form.
[[nodiscard]] std::vector<std::byte> text_bytes(RegistryText form, std::string_view text);

// The buffer rules of query_value over the value's bytes.
[[nodiscard]] RegistryStatus copy_out(std::uint32_t type, std::span<const std::byte> data,
                                      std::optional<std::span<std::byte>> buffer, RegistryValueInfo& info);

}  // namespace registry_detail

}  // namespace tolvex::platform
