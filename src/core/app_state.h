// core/app_state: the small persistent app state outside the settings
// (app_state.json) and the per-user pending desktop-session markers.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/store.h"
#include "json/value.h"

namespace tolvex::host {
class Registry;
}

namespace tolvex::core {

inline constexpr std::string_view kAppStateLogTarget = "tolvex_desktop::services::app_state";
inline constexpr std::string_view kSessionsLogTarget = "tolvex_desktop::services::sessions";
// The update flags' lines belong to the updater.
inline constexpr std::string_view kUpdaterLogTarget = "tolvex_desktop::shared::updater";
inline constexpr std::string_view kAppStateFile = "app_state.json";

// Keys of app_state.json.
inline constexpr std::string_view kApiHostKey = "api_host";
inline constexpr std::string_view kCrashDetectionStateKey = "crash_detection_state";
inline constexpr std::string_view kSuppressForegroundOnRelaunchKey = "suppress_foreground_on_relaunch";
inline constexpr std::string_view kForcedUpdateRestorePendingKey = "forced_update_restore_pending";
inline constexpr std::string_view kPendingSessionKeyPrefix = "pending_desktop_session_id_";

// Get, set and remove single keys of app_state.json, each change followed by
// a save. Keeps no store handle: every operation opens the store through
// host::Stores (which hands out the same object each time).
//
// Threading: any thread; each operation is one store call and a save under the
// store's lock.
//
//   auto state = core::PersistedDesktopAppState::init(stores);  // registered at set-up
//   (void)state->set_value(std::string(core::kApiHostKey), json::Value(host));
class PersistedDesktopAppState {
 public:
  explicit PersistedDesktopAppState(std::shared_ptr<host::Stores> stores) : stores_(std::move(stores)) {}

  // Opens the store and, when it holds no entries, saves it once so the file
  // exists (a failure of that save is ignored). An open failure is logged at
  // warning level as "app_state store init: <cause>"; the state is returned
  // in every case.
  [[nodiscard]] static std::shared_ptr<PersistedDesktopAppState> init(std::shared_ptr<host::Stores> stores);

  // The store, or the store's open error.
  [[nodiscard]] Result<std::shared_ptr<host::Store>> open() const;
  // A copy of the value under `key`; none when absent or the store does not open.
  [[nodiscard]] std::optional<json::Value> get_value(std::string_view key) const;
  // Errors: the open error or the save error's text.
  [[nodiscard]] Result<void> set_value(std::string_view key, json::Value value);
  // Removing a missing key still saves.
  [[nodiscard]] Result<void> remove_value(std::string_view key);

 private:
  std::shared_ptr<host::Stores> stores_;
};

// The initialization flag the web UI polls (get_app_initialization_state):
// false until the Ready run event was handled. Thread-safe.
class AppInitializationState {
 public:
  void set(bool value) {
    const std::lock_guard lock(mutex_);
    value_ = value;
  }
  [[nodiscard]] bool get() const {
    const std::lock_guard lock(mutex_);
    return value_;
  }

 private:
  mutable std::mutex mutex_;
  bool value_ = false;  // guarded by mutex_
};

// Takes a one-shot flag the updater sets before an install: true when `key`
// holds the JSON boolean true, which is then written back as false; false
// when it is absent, false or not a boolean. A failed write is logged at
// warning level ("failed to set flag 'K' to false: <cause>") and still
// answers true.
[[nodiscard]] bool take_update_flag(PersistedDesktopAppState& state, std::string_view key);
// The body of cmd_take_forced_update_restore: takes
// `forced_update_restore_pending`.
[[nodiscard]] bool take_forced_update_restore_pending(PersistedDesktopAppState& state);

// "pending_desktop_session_id_<user id>" for the current user (CurrentUser in
// `registry`), none without one.
[[nodiscard]] std::optional<std::string> pending_session_key(const host::Registry& registry);
// Stores `session_id` under the current user's marker key. Without a user logs
// "mark_session_pending: no authenticated user, skipping" at warning level;
// does nothing when PersistedDesktopAppState is not registered.
void mark_session_pending(const host::Registry& registry, std::string_view session_id);
// Removes the current user's marker; silent without a user.
void clear_pending_session(const host::Registry& registry);

}  // namespace tolvex::core
