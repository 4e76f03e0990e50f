/*
 * Keeps one backup record under a single key and converts it to and from JSON on the way. A load
 * returns the record together with the JSON it was read from. The later conditional mark and clear
 * compare that JSON with the entry inside the store's update, which is how they notice that
 * another flow has replaced it.
 */
#include "recording/backup_store.h"

#include <utility>

#include "host/store.h"
#include "json/record.h"

namespace tolvex::recording {

Result<std::shared_ptr<BackupStore>> BackupStore::open(host::Stores& stores) {
  auto store = stores.open(kBackupFile);
  if (!store) return fail(store.error().with_context("failed to open recording state backup store").message());
  return std::make_shared<BackupStore>(std::move(*store));
}

Result<void> BackupStore::save(const records::RecordingStateBackup& backup) {
  // Converted before the update starts, so a record that cannot be written leaves the stored one
  // untouched.
  auto value = json::to_value(backup);
  if (!value) return std::unexpected(value.error());
  return store_->update([&](json::Object& entries) { entries.set(std::string(kBackupKey), std::move(*value)); });
}

LoadedBackup BackupStore::load() {
  auto value = store_->get(kBackupKey);
  if (!value) return {LoadedBackup::None{}, json::Value()};
  auto backup = json::from_value<records::RecordingStateBackup>(*value);
  if (!backup) return {LoadedBackup::Unreadable{backup.error().message()}, *value};
  return {std::move(*backup), *value};
}

Result<void> BackupStore::mark_recovery_attempted(const std::optional<json::Value>& expected) {
  return store_->update([&expected](json::Object& entries) -> Result<void> {
    auto* value = entries.find(kBackupKey);
    // Tested before the plain missing-entry case, so with `expected` given an entry that was
    // cleared meanwhile also counts as replaced.
    if (expected && (value == nullptr || !(*value == *expected))) return fail("the recording state backup was replaced");
    if (value == nullptr) return fail("No backup found to mark as recovery attempted");
    auto backup = json::from_value<records::RecordingStateBackup>(*value);
    if (!backup) return fail("No backup found to mark as recovery attempted");
    // Counts up from the value found inside this update: 0 becomes 1, which the next recovery
    // refuses.
    ++backup->recovery_attempts_count;
    auto written = json::to_value(*backup);
    if (!written) return std::unexpected(written.error());
    *value = std::move(*written);
    return {};
  });
}

Result<void> BackupStore::clear() {
  return store_->update([](json::Object& entries) { return entries.erase(kBackupKey); });
}

Result<void> BackupStore::clear_if_stored(const json::Value& expected) {
  return store_->update([&expected](json::Object& entries) {
    const auto* value = entries.find(kBackupKey);
    if (value == nullptr || !(*value == expected)) return false;
    return entries.erase(kBackupKey);
  });
}

}  // namespace tolvex::recording
