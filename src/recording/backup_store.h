// recording/backup_store: the recording flow's step backup in
// "recording_state_backup.dat", under the key "recording_state_backup".
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "json/value.h"
#include "records/recording_state.h"
#include "recording/step_helpers.h"

namespace tolvex::host {
class Store;
class Stores;
}  // namespace tolvex::host

namespace tolvex::recording {

inline constexpr std::string_view kBackupFile = "recording_state_backup.dat";
inline constexpr std::string_view kBackupKey = "recording_state_backup";

// What a load found: nothing, a value that does not read as a backup, or
// the backup.
struct LoadedBackup {
  struct None {};
  struct Unreadable {
    std::string error;
  };
  std::variant<None, Unreadable, records::RecordingStateBackup> value;
  // The value as stored (null for None), which the conditional writes below
  // compare with.
  json::Value stored;
};

// Each write is one `Store::update` (fetch, change, save under the store's
// lock), so a save, a mark and a clear never lose each other.
//
// Threading: any thread; synchronous (the store may block on the disk, so
// tasks call it on the blocking pool).
//
//   auto backup = BackupStore::open(*stores);   // "failed to open recording state backup store: ..."
//   (void)(*backup)->save(records::RecordingStateBackup{...});
class BackupStore final : public RecordingStateBackupStore {
 public:
  [[nodiscard]] static Result<std::shared_ptr<BackupStore>> open(host::Stores& stores);
  explicit BackupStore(std::shared_ptr<host::Store> store) : store_(std::move(store)) {}

  // Replaces the stored backup. Fails with the writer's error ("path
  // contains invalid UTF-8 characters") or the store's.
  [[nodiscard]] Result<void> save(const records::RecordingStateBackup& backup);
  [[nodiscard]] LoadedBackup load();
  // Adds one to the stored backup's recovery attempts; "No backup found to
  // mark as recovery attempted" without a readable one. Given `expected`,
  // only while the stored value is still that (a flow of this run may have
  // replaced it): "the recording state backup was replaced" otherwise.
  [[nodiscard]] Result<void> mark_recovery_attempted(const std::optional<json::Value>& expected = std::nullopt);
  [[nodiscard]] Result<void> clear() override;
  // Removes the backup only while the stored value is still `expected`; a
  // backup that another flow wrote since stays.
  [[nodiscard]] Result<void> clear_if_stored(const json::Value& expected);

 private:
  std::shared_ptr<host::Store> store_;
};

}  // namespace tolvex::recording
