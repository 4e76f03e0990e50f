/*
 * Describes the app's settings and supplies the values used when stored ones are missing. Reading
 * goes through one field table, whose order also serves to match a key to its
 * PersistedSettingsField. Keys outside the table are kept in extra_settings, and AppSettings
 * writes everything beside "autostart" in one flat object, which is why clashing extra keys have
 * to be dropped first. The only shared state is the profile folder provider, which must be set
 * before a default recording location is asked for.
 */
#include "records/settings.h"

#include <atomic>

namespace tolvex::records {

namespace {

// Atomic so that it can be set on one thread while another computes a default; null until
// set_profile_folder_provider is called.
std::atomic<ProfileFolderProvider> g_profile_provider{nullptr};

}  // namespace

json::Record<PersistedAppSettings> PersistedAppSettings::describe() {
  using S = PersistedAppSettings;
  // Every named key may be missing (the member keeps its default). The named
  // fields stay in PersistedSettingsField's order: match_persisted_settings_field
  // reads a key's field from its position here.
  return json::record<S>(
             "PersistedAppSettings",
             {
                 json::field<&S::default_audio_input>("default_audio_input").with_default(),
                 json::field<&S::save_recordings_to_computer>("save_recordings_to_computer").with_default(),
                 json::field<&S::recording_location>("recording_location").with_default(&default_recording_location),
                 json::field<&S::show_recording_consent_modal>("show_recording_consent_modal").with_default(),
                 json::field<&S::issue_adding_tolvex_notifications>("issue_adding_tolvex_notifications").with_default(),
                 json::field<&S::meeting_detected_notifications>("meeting_detected_notifications").with_default(),
                 json::field<&S::meeting_detected_disabled_apps>("meeting_detected_disabled_apps").with_default(),
                 json::field<&S::report_ready_notifications>("report_ready_notifications").with_default(),
                 json::field<&S::join_and_start_meeting_notifications>("join_and_start_meeting_notifications")
                     .with_default(),
                 json::field<&S::join_and_start_meeting_notifications_with_no_attendees>(
                     "join_and_start_meeting_notifications_with_no_attendees")
                     .with_default(),
                 json::field<&S::recording_reminder_notifications>("recording_reminder_notifications").with_default(),
                 json::field<&S::meeting_end_detected_notifications>("meeting_end_detected_notifications")
                     .with_default(),
                 json::field<&S::mixpanel_enabled>("mixpanel_enabled").with_default(),
                 json::field<&S::theme>("theme").with_default(),
                 json::field<&S::intended_autostart>("intended_autostart").with_default(),
                 json::flatten<&S::extra_settings>(),
             });
}

json::Record<AppSettings> AppSettings::describe() {
  // The settings' own members follow "autostart" in the same object.
  return json::record<AppSettings>("AppSettings", {
                                                      json::field<&AppSettings::autostart>("autostart"),
                                                      json::flatten<&AppSettings::settings>("settings"),
                                                  });
}

void set_profile_folder_provider(ProfileFolderProvider provider) { g_profile_provider.store(provider); }

std::filesystem::path default_recording_location() {
  // Loaded once, so the null check and the call see the same pointer even if another thread stores
  // a new one in between.
  auto provider = g_profile_provider.load();
  // Without a provider the profile is empty and the result is the relative path Documents/Tolvex;
  // with profile P it is P/Documents/Tolvex.
  std::filesystem::path profile = provider ? provider() : std::filesystem::path();
  return profile / "Documents" / "Tolvex";
}

PersistedSettingsField match_persisted_settings_field(std::string_view key) {
  // find() gives the key's position in the field table, or size_t's -1 when there is none.
  // "save_recordings_to_computer" is at position 1, so it becomes the enumerator with value 1.
  const std::size_t i = json::description_of<PersistedAppSettings>().find(key);
  if (i == static_cast<std::size_t>(-1)) return PersistedSettingsField::other;
  return static_cast<PersistedSettingsField>(i);
}

// Not the same as reading an empty object: that takes the per-key defaults, including the computed
// recording folder, while this leaves the folder empty and turns the listed switches off. Members
// not assigned here, such as theme and save_recordings_to_computer, keep their initial values, so
// a new switch that should be off in the fallback needs its own line.
PersistedAppSettings PersistedAppSettings::fallback() {
  PersistedAppSettings s;
  s.recording_location.clear();
  s.show_recording_consent_modal = false;
  s.issue_adding_tolvex_notifications = false;
  s.meeting_detected_notifications = false;
  s.report_ready_notifications = false;
  s.join_and_start_meeting_notifications = false;
  s.join_and_start_meeting_notifications_with_no_attendees = false;
  s.recording_reminder_notifications = false;
  s.meeting_end_detected_notifications = false;
  s.mixpanel_enabled = false;
  s.intended_autostart = false;
  return s;
}

Result<PersistedAppSettings> PersistedAppSettings::from_value(const json::Value& value) {
  return json::from_value<PersistedAppSettings>(value);
}

Result<PersistedAppSettings> PersistedAppSettings::from_json_text(std::string_view text) {
  return json::from_text<PersistedAppSettings>(text);
}

Result<std::string> PersistedAppSettings::to_json_text() const { return json::to_text(*this); }

Result<json::Value> PersistedAppSettings::to_value() const { return json::to_value(*this); }

Result<json::Value> settings_to_object(const PersistedAppSettings& settings) { return settings.to_value(); }

// Removes the extra settings whose keys AppSettings writes itself. With "autostart" and an
// unrelated "foo" in extra_settings, only "foo" remains.
void drop_app_settings_keys(PersistedAppSettings& settings) {
  const auto& written = json::description_of<AppSettings>();
  // Keys are copied out first and erased afterwards: erasing inside the loop would invalidate the
  // iterator it stands on, and a reference to an erased member's key would dangle.
  std::vector<std::string> dropped;
  for (const auto& member : settings.extra_settings) {
    if (written.writes_key(member.first)) dropped.push_back(member.first);
  }
  for (const auto& key : dropped) settings.extra_settings.erase(key);
}

Result<std::string> AppSettings::to_json_text() const { return json::to_text(*this); }

Result<json::Value> AppSettings::to_value() const { return json::to_value(*this); }

}  // namespace tolvex::records
