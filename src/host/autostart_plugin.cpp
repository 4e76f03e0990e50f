/*
 * Reads, writes and deletes one named string value under the current user's Run key. The manager's
 * operations go through with_run_key, which opens the key with the access they ask for and closes
 * it after their callback, so no handle outlives a call. The callbacks answer a registry status,
 * which each operation turns into a result or an error text. Nothing is cached: the registry is
 * asked afresh each time, and the configuration just supplies the value's name and data.
 */
#include "host/autostart_plugin.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "host/app_host.h"
#include "host/plugins.h"

namespace tolvex::host {
namespace {

namespace rs = platform::registry_status;

// Opens the Run key, runs `body` with it, closes it; answers body's status.
template <class Body>
platform::RegistryStatus with_run_key(platform::Registry& registry, std::uint32_t access, Body body) {
  platform::RegistryKey key;
  auto status = registry.open_key(platform::RegistryHive::current_user, platform::registry_detail::kRunKey, access, key);
  // A failed open returns before the body runs, and there is no key to close. Callers therefore
  // can't tell whether a status came from opening the key or from the body.
  if (status != rs::success) return status;
  status = body(key);
  registry.close_key(key);
  return status;
}

std::unexpected<Error> registry_failure(std::string_view what, platform::RegistryStatus status) {
  return fail(fmt::format("failed to {} autostart entry: registry status {}", what, status));
}

}  // namespace

AutostartManager::AutostartManager(std::shared_ptr<platform::Registry> registry, Config config)
    : registry_(std::move(registry)), config_(std::move(config)) {}

std::string AutostartManager::entry_data() const {
  std::string data = config_.executable;
  for (const auto& arg : config_.args) data.append(" ").append(arg);
  return data;
}

Result<bool> AutostartManager::is_enabled() const {
  auto status = with_run_key(*registry_, platform::registry_access::read, [&](platform::RegistryKey key) {
    platform::RegistryValueInfo info;
    // Passing no buffer asks about the value without fetching its data; the status alone gives the
    // answer.
    return registry_->query_value(key, config_.app_name, platform::RegistryText::ansi, std::nullopt, info);
  });
  if (status == rs::success) return true;
  // Covers a missing Run key as well as a missing value, since either status arrives here.
  if (status == rs::file_not_found) return false;
  return registry_failure("read", status);
}

Result<std::optional<std::string>> AutostartManager::stored_entry() const {
  std::optional<std::string> data;
  auto status = with_run_key(*registry_, platform::registry_access::read, [&](platform::RegistryKey key) {
    platform::RegistryValueInfo info;
    // The first query supplies the size for the buffer, the second fills it. If the value
    // disappears in between, the second status is file_not_found and the result is "no entry".
    auto found = registry_->query_value(key, config_.app_name, platform::RegistryText::ansi, std::nullopt, info);
    if (found != rs::success) return found;
    std::vector<std::byte> buffer(info.size_bytes);
    found = registry_->query_value(key, config_.app_name, platform::RegistryText::ansi, std::span<std::byte>(buffer),
                                   info);
    if (found != rs::success) return found;
    // The second query overwrites info, so the length is capped at the buffer's size in case the
    // value has grown since.
    std::string text(reinterpret_cast<const char*>(buffer.data()), std::min<std::size_t>(info.size_bytes, buffer.size()));
    // Registry strings usually include their terminator in the size; cutting at the first zero
    // byte makes the text comparable with entry_data().
    if (auto zero = text.find('\0'); zero != std::string::npos) text.resize(zero);
    data = std::move(text);
    return found;
  });
  if (status == rs::file_not_found) return std::optional<std::string>();
  if (status != rs::success) return registry_failure("read", status);
  return data;
}

Result<void> AutostartManager::enable() const {
  auto status = with_run_key(*registry_, platform::registry_access::write, [&](platform::RegistryKey key) {
    return registry_->set_string_value(key, config_.app_name, entry_data());
  });
  if (status != rs::success) return registry_failure("write", status);
  return {};
}

Result<void> AutostartManager::disable() const {
  auto status = with_run_key(*registry_, platform::registry_access::write, [&](platform::RegistryKey key) {
    return registry_->delete_value(key, config_.app_name);
  });
  if (status != rs::success && status != rs::file_not_found) return registry_failure("remove", status);
  return {};
}

Plugin autostart_plugin(std::shared_ptr<AutostartManager> manager) {
  Plugin plugin;
  plugin.name = "autostart";
  // The lambda holds its own shared_ptr, keeping the manager alive until setup runs. Setup only
  // registers the service and leaves the autostart entry as it is.
  plugin.setup = [manager](AppHost& app) -> Result<void> {
    app.manage(manager);
    return {};
  };
  return plugin;
}

}  // namespace tolvex::host
