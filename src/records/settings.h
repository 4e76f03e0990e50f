// records/settings: the per-user settings record and the profile folder its
// default recording location is built from.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace tolvex::records {

// Where the profile folder comes from. The application sets it once at
// start-up, before any settings are read; tests set their own. Unset, the
// profile folder is the empty path.
//
//   records::set_profile_folder_provider([] { return platform::profile_folder(); });
using ProfileFolderProvider = std::filesystem::path (*)();
void set_profile_folder_provider(ProfileFolderProvider provider);

// profile folder / "Documents" / "Tolvex": the folder saved recordings go to
// unless the user chose another one.
[[nodiscard]] std::filesystem::path default_recording_location();

// One user's settings as stored in the settings file. Members whose key is
// none of the fifteen named keys are kept in `extra_settings` and written
// back as top-level members after the named ones, in the order read.
// Described once (describe()); json::from_text / from_value / to_text work on
// it directly. Only an object is accepted (no positional form).
//
// Plain value; copy freely.
//   auto s = PersistedAppSettings::from_value(stored);   // defaults for missing keys
//   auto text = s->to_json_text();
struct PersistedAppSettings {
  std::optional<std::string> default_audio_input;
  bool save_recordings_to_computer = false;
  // Reading fills in default_recording_location() when the key is missing
  // (and only then); a record built in code starts with the empty path.
  std::filesystem::path recording_location;
  bool show_recording_consent_modal = true;
  bool issue_adding_tolvex_notifications = true;
  bool meeting_detected_notifications = true;
  std::vector<std::string> meeting_detected_disabled_apps;
  bool report_ready_notifications = true;
  bool join_and_start_meeting_notifications = true;
  bool join_and_start_meeting_notifications_with_no_attendees = true;
  bool recording_reminder_notifications = true;
  bool meeting_end_detected_notifications = true;
  bool mixpanel_enabled = true;
  std::optional<std::string> theme;
  bool intended_autostart = true;
  // Keys outside the named fields, with their values unchanged. Written in
  // this object's order, after `intended_autostart`.
  json::Object extra_settings;

  [[nodiscard]] static json::Record<PersistedAppSettings> describe();

  // The record used when a stored object cannot be read: every boolean
  // false, empty location, no extra keys. Only readers fall back to it;
  // nothing writes it over a stored object.
  [[nodiscard]] static PersistedAppSettings fallback();

  // Reads a stored object or a command argument; missing keys take their
  // defaults (the default recording folder only when `recording_location`
  // is missing).
  [[nodiscard]] static Result<PersistedAppSettings> from_value(const json::Value& value);
  [[nodiscard]] static Result<PersistedAppSettings> from_json_text(std::string_view text);

  // Compact JSON text; fails only for a location that is not UTF-8.
  [[nodiscard]] Result<std::string> to_json_text() const;
  // The same members as a JSON object value.
  [[nodiscard]] Result<json::Value> to_value() const;

  friend bool operator==(const PersistedAppSettings&, const PersistedAppSettings&) = default;
};

// The store's object form of the settings (same members, same order).
[[nodiscard]] Result<json::Value> settings_to_object(const PersistedAppSettings& settings);

// Which named field a settings key is, or `other` for an extra key.
enum class PersistedSettingsField {
  default_audio_input,
  save_recordings_to_computer,
  recording_location,
  show_recording_consent_modal,
  issue_adding_tolvex_notifications,
  meeting_detected_notifications,
  meeting_detected_disabled_apps,
  report_ready_notifications,
  join_and_start_meeting_notifications,
  join_and_start_meeting_notifications_with_no_attendees,
  recording_reminder_notifications,
  meeting_end_detected_notifications,
  mixpanel_enabled,
  theme,
  intended_autostart,
  other,
};
[[nodiscard]] PersistedSettingsField match_persisted_settings_field(std::string_view key);

// The live autostart flag followed by every member of the user's settings,
// as one flat object ("autostart" first). Only written; an extra key that the
// record writes itself (a stale "autostart") is left out, so the live value
// is the only one.
struct AppSettings {
  bool autostart = false;
  PersistedAppSettings settings;

  [[nodiscard]] static json::Record<AppSettings> describe();

  [[nodiscard]] Result<std::string> to_json_text() const;
  [[nodiscard]] Result<json::Value> to_value() const;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// Removes the extra keys that AppSettings writes itself ("autostart", or a
// named key put among the extras by code): they are not settings of their
// own, and a page that stores the object it was given sends them back.
void drop_app_settings_keys(PersistedAppSettings& settings);

}  // namespace tolvex::records
