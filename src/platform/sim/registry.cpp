/*
 * Models two registry keys as maps and tracks open handles in a third. open_key turns a hive and
 * subkey into a handle that remembers the key and the granted access; later calls look that handle
 * up, check access and then reach the values. The put functions and string_value skip handles and
 * address the key directly. One mutex serialises all of it, and names are lower-cased before every
 * lookup or store.
 */
#include "platform/sim/registry.h"


#include "base/text.h"

namespace tolvex::platform::sim {
namespace {
namespace status = registry_status;
using registry_detail::MappedKey;
}  // namespace

// Takes no lock itself; callers already hold mutex_, which is not recursive.
SimRegistry::Values& SimRegistry::values_of(MappedKey mapped) {
  return mapped == MappedKey::run ? run_ : cryptography_;
}

// Null means the hive and subkey match neither key. The caller must hold mutex_ for as long as it
// uses the pointer.
const SimRegistry::Values* SimRegistry::values_at(RegistryHive hive, std::string_view subkey) const {
  auto mapped = registry_detail::mapped_key(hive, subkey);
  if (!mapped) return nullptr;
  return *mapped == MappedKey::run ? &run_ : &cryptography_;
}

RegistryStatus SimRegistry::open_key(RegistryHive hive, std::string_view subkey, std::uint32_t access,
                                     RegistryKey& key) {
  std::lock_guard lock(mutex_);
  // The injected failure comes first, so it wins even for a subkey that does not exist.
  if (open_failure_ != status::success) return open_failure_;
  auto mapped = registry_detail::mapped_key(hive, subkey);
  if (!mapped) return status::file_not_found;
  // Tests the one bit, so a mask that combines set_value with read access is refused too.
  if (*mapped == MappedKey::cryptography && (access & registry_access::set_value) != 0) return status::access_denied;
  // Ids are not reused: after handle 1 is closed the next open gets 2, and a stale 1 still answers
  // invalid_handle.
  key.id = next_id_++;
  open_.emplace(key.id, OpenKey{*mapped, access});
  return status::success;
}

RegistryStatus SimRegistry::query_value(RegistryKey key, std::string_view name, RegistryText form,
                                        std::optional<std::span<std::byte>> buffer, RegistryValueInfo& info) {
  std::lock_guard lock(mutex_);
  auto open = open_.find(key.id);
  if (open == open_.end()) return status::invalid_handle;
  if ((open->second.access & registry_access::query_value) == 0) return status::access_denied;
  const auto& values = values_of(open->second.mapped);
  auto found = values.find(ascii_lower(name));
  if (found == values.end()) return status::file_not_found;
  const Value& value = found->second;
  // Raw bytes go out unchanged whatever form was asked for; only string values are encoded to suit
  // the form.
  if (value.raw) return registry_detail::copy_out(value.type, *value.raw, buffer, info);
  return registry_detail::copy_out(value.type, registry_detail::text_bytes(form, value.text), buffer, info);
}

RegistryStatus SimRegistry::set_string_value(RegistryKey key, std::string_view name, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto open = open_.find(key.id);
  if (open == open_.end()) return status::invalid_handle;
  if (open->second.mapped == MappedKey::cryptography || (open->second.access & registry_access::set_value) == 0) {
    return status::access_denied;
  }
  // Follows the handle and access checks, so an injected failure does not hide a bad handle or
  // missing rights.
  if (set_failure_ != status::success) return set_failure_;
  if (name.empty() || text.find('\0') != std::string_view::npos) return status::invalid_parameter;
  // Replaces the whole entry: writing over a raw value turns it into a string, and "App" and "APP"
  // share one slot.
  values_of(open->second.mapped)[ascii_lower(name)] = Value{registry_type::sz, std::string(text), std::nullopt};
  return status::success;
}

RegistryStatus SimRegistry::delete_value(RegistryKey key, std::string_view name) {
  std::lock_guard lock(mutex_);
  auto open = open_.find(key.id);
  if (open == open_.end()) return status::invalid_handle;
  if (open->second.mapped == MappedKey::cryptography || (open->second.access & registry_access::set_value) == 0) {
    return status::access_denied;
  }
  if (set_failure_ != status::success) return set_failure_;
  // Erasing by key from a map removes 0 or 1 entries, so 1 means the value existed.
  return values_of(open->second.mapped).erase(ascii_lower(name)) == 1 ? status::success : status::file_not_found;
}

RegistryStatus SimRegistry::close_key(RegistryKey key) {
  std::lock_guard lock(mutex_);
  return open_.erase(key.id) == 1 ? status::success : status::invalid_handle;
}

void SimRegistry::put_string(RegistryHive hive, std::string_view subkey, std::string_view name, std::string text) {
  std::lock_guard lock(mutex_);
  auto mapped = registry_detail::mapped_key(hive, subkey);
  // An unknown subkey is dropped silently, so a mistyped one shows up only as a missing value
  // later.
  if (!mapped) return;
  values_of(*mapped)[ascii_lower(name)] = Value{registry_type::sz, std::move(text), std::nullopt};
}

void SimRegistry::put_raw(RegistryHive hive, std::string_view subkey, std::string_view name, std::uint32_t type,
                          std::vector<std::byte> bytes) {
  std::lock_guard lock(mutex_);
  auto mapped = registry_detail::mapped_key(hive, subkey);
  if (!mapped) return;
  // An empty byte list still counts as raw, because the optional is engaged; query_value then
  // returns zero bytes instead of encoding text.
  values_of(*mapped)[ascii_lower(name)] = Value{type, {}, std::move(bytes)};
}

std::optional<std::string> SimRegistry::string_value(RegistryHive hive, std::string_view subkey,
                                                     std::string_view name) const {
  std::lock_guard lock(mutex_);
  const Values* values = values_at(hive, subkey);
  if (values == nullptr) return std::nullopt;
  auto found = values->find(ascii_lower(name));
  // A raw entry gives nullopt even when its type is sz, since its text field was never filled.
  if (found == values->end() || found->second.raw) return std::nullopt;
  return found->second.text;
}

void SimRegistry::fail_open_with(RegistryStatus failure) {
  std::lock_guard lock(mutex_);
  open_failure_ = failure;
}

void SimRegistry::fail_set_with(RegistryStatus failure) {
  std::lock_guard lock(mutex_);
  set_failure_ = failure;
}

std::size_t SimRegistry::open_key_count() const {
  std::lock_guard lock(mutex_);
  return open_.size();
}

}  // namespace tolvex::platform::sim
