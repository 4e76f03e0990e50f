/*
 * Keeps each user's settings as one object in a shared store file and announces changes to the
 * rest of the program. An operation opens the cached store, resolves the key for the current user,
 * which may first move the legacy object there, and then reads or updates that object. Writes of a
 * single setting read the object inside the Store::update callback, so concurrent changes to
 * different settings both survive. Warnings, events and error reports come after the update has
 * returned, outside the store's lock.
 */
#include "core/app_settings.h"

#include <fmt/format.h>

#include "core/current_user.h"
#include "core/error_reporter.h"
#include "core/autostart.h"
#include "host/events.h"
#include "log/log.h"

namespace tolvex::core {
namespace {

// Checks `value` against the type of the named setting `key` by reading it
// as that one member of a record.
Result<void> check_setting_type(std::string_view key, const json::Value& value) {
  // Only settings the record names are checked; another key passes with whatever value it has.
  if (records::match_persisted_settings_field(key) == records::PersistedSettingsField::other) return {};
  json::Object single;
  single.set(std::string(key), value);
  auto decoded = records::PersistedAppSettings::from_value(json::Value(std::move(single)));
  if (!decoded) return fail(fmt::format("invalid value for setting `{}`: {}", key, decoded.error().message()));
  return {};
}

}  // namespace

// Returns a copy, so a caller inside Store::update has to set the changed object back into the
// entries for the change to be stored.
json::Object settings_object(const json::Object& entries, std::string_view key) {
  if (const json::Value* stored = entries.find(key)) {
    if (const json::Object* object = stored->as_object()) return *object;
  }
  return {};
}

void merge_record_into(json::Object& object, const records::PersistedAppSettings& record) {
  auto written = records::settings_to_object(record);
  if (!written || !written->is_object()) return;
  // Members of `object` that the record does not write stay as they are.
  for (auto& [member, value] : *written->as_object()) object.set(member, value);
}

bool set_intended_autostart(json::Object& object, bool intended) {
  auto record = records::PersistedAppSettings::from_value(json::Value(object));
  if (!record) {
    object.set("intended_autostart", json::Value(intended));
    return false;
  }
  record->intended_autostart = intended;
  merge_record_into(object, *record);
  return true;
}

void warn_undecodable(std::string_view key) {
  log::warn(kSettingsLogTarget,
            "[app_settings] stored settings under {} do not decode; writing only the changed keys", key);
}

void AppSettingsService::log_error(const std::string& message) const {
  log::error(kSettingsLogTarget, "{}", message);
  if (n_.reporter) n_.reporter->capture_error(message);
}

Result<std::shared_ptr<host::Store>> AppSettingsService::open_store() {
  {
    std::lock_guard lock(mutex_);
    if (store_) return store_;
  }
  // Opens without holding mutex_, so two threads may both get here; the check under the second
  // lock keeps the handle stored first, and both callers return that one. A failure is not cached,
  // so the next call tries again.
  auto opened = n_.stores->open(kSettingsFile);
  if (!opened) {
    log_error(fmt::format("[app_settings] failed to open store: {}", opened.error().message()));
    return fail(fmt::format("failed to open store: {}", opened.error().message()));
  }
  std::lock_guard lock(mutex_);
  if (!store_) store_ = std::move(*opened);
  return store_;
}

std::string AppSettingsService::resolve_key(host::Store& store) {
  std::optional<records::ApiUser> user;
  if (n_.user) user = n_.user->current_user();
  if (!user) return std::string(kLegacySettingsKey);
  std::string key = std::string(kUserSettingsKeyPrefix) + user->id;
  if (store.get(key)) return key;

  bool migrated = false;
  auto outcome = store.update([&](json::Object& entries) {
    // Checked again inside the update, because another thread may have written the key since the
    // get above. The paths that return false leave the entries unchanged.
    if (entries.contains(key)) return false;
    const json::Value* legacy = entries.find(kLegacySettingsKey);
    if (legacy == nullptr || !legacy->is_object() || legacy->as_object()->empty()) return false;
    // `legacy` points into `entries`, so its value is copied before the entries are changed.
    // Erasing the legacy key afterwards means that the first user resolved inherits those settings
    // and the next one starts without a stored object.
    json::Value copy = *legacy;
    entries.set(key, std::move(copy));
    entries.erase(kLegacySettingsKey);
    migrated = true;
    return true;
  });
  // A failed save of the migration is ignored: the moved object is in memory
  // and the next save writes it.
  (void)outcome;
  if (migrated) log::info(kSettingsLogTarget, "Migrating legacy settings from {} to {}", kLegacySettingsKey, key);
  return key;
}

Result<records::PersistedAppSettings> AppSettingsService::decode_record(const host::Store& store,
                                                                        std::string_view key) {
  return records::PersistedAppSettings::from_value(store.get(key).value_or(json::Value(json::Object{})));
}

records::PersistedAppSettings AppSettingsService::load_record(const host::Store& store, std::string_view key) {
  auto record = decode_record(store, key);
  if (!record) return records::PersistedAppSettings::fallback();
  return std::move(*record);
}

Result<records::AppSettings> AppSettingsService::get_app_settings() {
  auto store = open_store();
  if (!store) return fail(store.error());
  std::string key = resolve_key(**store);
  records::AppSettings settings{.autostart = false, .settings = load_record(**store, key)};
  // Asked of the autostart entry, not taken from the stored intended_autostart, so the two can
  // differ.
  settings.autostart = n_.autostart->enabled();
  return settings;
}

void AppSettingsService::emit_changed(bool log_failure) {
  std::optional<json::Value> payload;
  if (auto settings = get_app_settings()) {
    if (auto value = settings->to_value()) payload = std::move(*value);
  }
  if (!payload) {
    if (log_failure) log_error("failed to get app settings");
    return;
  }
  (void)n_.events.emit(kSettingsChangedEvent, *payload);
}

Result<void> AppSettingsService::set_app_setting(std::string_view key, const json::Value& value) {
  if (key == "autostart") {
    const auto wanted = value.as_bool();
    if (!wanted) return fail("autostart must be a boolean");
    // Switches the entry before anything is stored, so a refused switch leaves intended_autostart
    // as it was.
    if (auto r = n_.autostart->switch_to(*wanted); !r) return r;
    auto store = open_store();
    if (!store) return fail(store.error());
    std::string user_key = resolve_key(**store);
    bool decoded = true;
    auto saved = (*store)->update([&](json::Object& entries) {
      json::Object object = settings_object(entries, user_key);
      // The result leaves the callback through `decoded`, so that the warning can be logged once
      // the update has released the store.
      decoded = set_intended_autostart(object, *wanted);
      entries.set(user_key, json::Value(std::move(object)));
    });
    if (!decoded) warn_undecodable(user_key);
    if (!saved) return fail(fmt::format("failed to save intended autostart: {}", saved.error().message()));
    return {};
  }

  // Runs before the store is opened, so a refused value causes neither a write nor an event.
  if (auto checked = check_setting_type(key, value); !checked) return checked;
  auto store = open_store();
  if (!store) return fail(store.error());
  std::string user_key = resolve_key(**store);
  auto saved = (*store)->update([&](json::Object& entries) {
    json::Object object = settings_object(entries, user_key);
    object.set(std::string(key), value);
    entries.set(user_key, json::Value(std::move(object)));
  });
  // The save's result is held back so that the event goes out first, whether or not the save
  // worked.
  Result<void> outcome;
  if (!saved) outcome = fail(fmt::format("failed to save settings: {}", saved.error().message()));
  emit_changed(true);
  return outcome;
}

Result<records::PersistedAppSettings> AppSettingsService::get_persisted_settings() {
  auto store = open_store();
  if (!store) return fail(store.error());
  std::string key = resolve_key(**store);
  return load_record(**store, key);
}

Result<void> AppSettingsService::set_persisted_settings(const records::PersistedAppSettings& given) {
  auto store = open_store();
  if (!store) return fail(store.error());
  std::string key = resolve_key(**store);
  // Works on a copy because `given` is const and the keys are dropped in place. The result
  // replaces the whole object, so stored members that the record does not write disappear.
  records::PersistedAppSettings settings = given;
  records::drop_app_settings_keys(settings);
  // A record that cannot be written leaves the stored settings as they are.
  auto written = records::settings_to_object(settings);
  if (!written) return fail(written.error().with_context("failed to save settings"));
  auto saved = (*store)->update([&](json::Object& entries) { entries.set(key, std::move(*written)); });
  if (!saved) return fail(fmt::format("failed to save settings: {}", saved.error().message()));
  return {};
}

}  // namespace tolvex::core
