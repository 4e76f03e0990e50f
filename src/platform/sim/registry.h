// platform/sim: an in-memory registry holding the same keys as the real one.
#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/registry_api.h"

namespace tolvex::platform::sim {

// Holds the Run key and the Cryptography key (see Registry), both empty at
// first; value names compare case-insensitively. The Cryptography key is
// read-only through the interface and filled by tests with put_string or
// put_raw. Fault injection: fail_open_with makes every open_key answer the
// given status, fail_set_with every set_string_value and delete_value.
class SimRegistry final : public Registry {
 public:
  [[nodiscard]] RegistryStatus open_key(RegistryHive hive, std::string_view subkey, std::uint32_t access,
                                        RegistryKey& key) override;
  [[nodiscard]] RegistryStatus query_value(RegistryKey key, std::string_view name, RegistryText form,
                                           std::optional<std::span<std::byte>> buffer,
                                           RegistryValueInfo& info) override;
  [[nodiscard]] RegistryStatus set_string_value(RegistryKey key, std::string_view name,
                                                std::string_view text) override;
  [[nodiscard]] RegistryStatus delete_value(RegistryKey key, std::string_view name) override;
  RegistryStatus close_key(RegistryKey key) override;

  // Test set-up, bypassing access rules. `subkey` must be one of the two keys.
  void put_string(RegistryHive hive, std::string_view subkey, std::string_view name, std::string text);
  // A value returned byte for byte in both text forms, with any type.
  void put_raw(RegistryHive hive, std::string_view subkey, std::string_view name, std::uint32_t type,
               std::vector<std::byte> bytes);
  // The stored text of a string value, nullopt when absent or raw.
  [[nodiscard]] std::optional<std::string> string_value(RegistryHive hive, std::string_view subkey,
                                                        std::string_view name) const;
  void fail_open_with(RegistryStatus status);
  void fail_set_with(RegistryStatus status);
  // Keys opened and not closed yet.
  [[nodiscard]] std::size_t open_key_count() const;

 private:
  struct Value {
    std::uint32_t type = registry_type::sz;
    std::string text;                            // string values
    std::optional<std::vector<std::byte>> raw;  // raw values
  };
  struct OpenKey {
    registry_detail::MappedKey mapped;
    std::uint32_t access;
  };
  using Values = std::map<std::string, Value>;  // by lower-case name

  [[nodiscard]] Values& values_of(registry_detail::MappedKey mapped);
  [[nodiscard]] const Values* values_at(RegistryHive hive, std::string_view subkey) const;

  mutable std::mutex mutex_;
  Values run_;
  Values cryptography_;
  std::map<std::uint64_t, OpenKey> open_;
  std::uint64_t next_id_ = 1;
  RegistryStatus open_failure_ = registry_status::success;
  RegistryStatus set_failure_ = registry_status::success;
};

}  // namespace tolvex::platform::sim
