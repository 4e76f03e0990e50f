// core/app_settings: the per-user settings service, the one reader and writer
// of app_settings.json for the whole program.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "host/store.h"
#include "json/value.h"
#include "records/settings.h"

namespace tolvex::host {
class Events;
}

namespace tolvex::core {

class AutostartEntry;
class CurrentUser;
class ErrorReporter;

inline constexpr std::string_view kSettingsLogTarget = "tolvex_desktop::shared::app_settings";
inline constexpr std::string_view kSettingsFile = "app_settings.json";
// The legacy object, and the key used while no user is known.
inline constexpr std::string_view kLegacySettingsKey = "appSettings";
inline constexpr std::string_view kUserSettingsKeyPrefix = "user_settings:";
inline constexpr std::string_view kSettingsChangedEvent = "app-settings-changed";

// The settings service, registered in the host registry in both instance
// modes. Every operation fetches the user's object from the store afresh;
// each read-modify-write of the object runs as one Store::update, so
// concurrent writers never lose each other's change.
//
// Built with what it calls (`Neighbours`): the stores, the autostart entry,
// the events, and the current user and the error reporter (both optional).
// Error-level lines are also sent to the ErrorReporter.
//
// Lock order: the current user is taken (and its lock released) before a store
// is touched; "app-settings-changed" is emitted, and `get_app_settings` called
// for it, only after the store's lock is released.
//
// Threading: any thread, including command tasks; no lock of its own besides
// the store-handle cache.
//
//   auto settings = std::make_shared<core::AppSettingsService>(core::AppSettingsService::Neighbours{
//       .events = app.events(), .stores = stores, .autostart = entry, .user = auth, .reporter = reporter});
//   if (auto r = settings->set_app_setting("show_toolbar", json::Value(false)); !r) log::warn(...);
class AppSettingsService {
 public:
  struct Neighbours {
    host::Events& events;  // "app-settings-changed"
    std::shared_ptr<host::Stores> stores;
    std::shared_ptr<const AutostartEntry> autostart;
    // May be null: no user is known, the legacy key is used.
    std::shared_ptr<const CurrentUser> user;
    // May be null.
    std::shared_ptr<ErrorReporter> reporter;
  };

  explicit AppSettingsService(Neighbours neighbours) : n_(std::move(neighbours)) {}

  // The store of app_settings.json, cached once opened. Fails with
  // "failed to open store: <cause>" (also logged at error level and reported).
  [[nodiscard]] Result<std::shared_ptr<host::Store>> open_store();

  // "user_settings:<id>" for the current user, "appSettings" without one.
  // Moves a non-empty legacy object to the user's key when the user has none.
  [[nodiscard]] std::string resolve_key(host::Store& store);

  // The record under `key`: field defaults for a missing object, the fallback
  // record for one that does not decode. Never fails.
  [[nodiscard]] static records::PersistedAppSettings load_record(const host::Store& store, std::string_view key);
  // The same, but an object that does not decode is the reader's error.
  [[nodiscard]] static Result<records::PersistedAppSettings> decode_record(const host::Store& store,
                                                                          std::string_view key);

  // The live autostart flag and the user's settings.
  [[nodiscard]] Result<records::AppSettings> get_app_settings();

  // Sets one member of the user's object. For "autostart" (a boolean) the
  // entry is switched and `intended_autostart` stored, without an event. For
  // any other key the value is stored as given and "app-settings-changed" is
  // emitted, also when the save failed. A value of the wrong type for one of
  // the named settings is refused with "invalid value for setting `K`: <reader
  // message>" and nothing is written.
  [[nodiscard]] Result<void> set_app_setting(std::string_view key, const json::Value& value);

  [[nodiscard]] Result<records::PersistedAppSettings> get_persisted_settings();
  // Replaces the user's whole object with `settings`, without the extra keys
  // that AppSettings writes itself (a page's stale "autostart"); no event.
  // A record that cannot be written (a location that is not UTF-8) fails with
  // "failed to save settings: <writer error>" and the stored object stays.
  [[nodiscard]] Result<void> set_persisted_settings(const records::PersistedAppSettings& settings);

  // Emits "app-settings-changed" with the settings. When they cannot be
  // obtained: with `log_failure`, logs "failed to get app settings" at error
  // level and reports it; otherwise skips silently. Must be called without
  // any store lock held.
  void emit_changed(bool log_failure);

  // Logs `message` at error level under the settings target and reports it.
  void log_error(const std::string& message) const;

 private:
  Neighbours n_;
  std::mutex mutex_;                    // guards store_
  std::shared_ptr<host::Store> store_;  // set once the first open succeeds
};

// The stored object under `key` of `entries`, or an empty object when it is
// absent or not an object.
[[nodiscard]] json::Object settings_object(const json::Object& entries, std::string_view key);

// Merges the members of `record` into `object`, in the record's order.
void merge_record_into(json::Object& object, const records::PersistedAppSettings& record);

// Sets `intended_autostart` in `object` (the stored object of the key being
// changed): through the decoded record when the object decodes (every member
// of the record merged in), otherwise only that member, so the fallback record
// is never written over a stored object. False in the second case; the caller
// then logs `warn_undecodable` once the store's lock is released.
[[nodiscard]] bool set_intended_autostart(json::Object& object, bool intended);
void warn_undecodable(std::string_view key);

}  // namespace tolvex::core
