/*
 * Keeps the gathered permission flags in the permissions store, runs the recorder's permission
 * prompts and opens the sound settings. A request awaits the recorder, passes a successful outcome
 * to track, which picks the matching tracker event, and returns the recorder's result unchanged.
 * The requests leave the stored flags alone, so a caller that wants an answer kept calls
 * save_permissions_state as a separate step.
 */
#include "recording/permissions.h"

#include <utility>

#include "core/analytics.h"
#include "host/store.h"
#include "platform/sound_settings.h"

namespace tolvex::recording {
namespace {

// Loading and saving share these two keys; after a rename, flags saved under the old key would
// read false.
constexpr std::string_view kMicrophoneKey = "microphone";
constexpr std::string_view kSystemKey = "system";

// An accepted or denied prompt carries the type alone. For example, (true, true) gives
// permission_type "system_audio" and reason "os_dialog_timeout".
json::Value prompt_properties(bool system_audio, bool abandoned) {
  json::Object properties;
  properties.set("permission_type", json::Value(system_audio ? "system_audio" : "microphone"));
  if (abandoned) properties.set("reason", json::Value("os_dialog_timeout"));
  return json::Value(std::move(properties));
}

// Two fallbacks lead to false: an absent key returns early, and a value that is not a boolean
// makes as_bool empty.
bool flag(const host::Store& store, std::string_view key) {
  auto value = store.get(key);
  if (!value) return false;
  return value->as_bool().value_or(false);
}

}  // namespace

void PermissionModalTracker::track_accepted(bool system_audio) const {
  core::track_event(analytics_, "permission_modal_accepted", prompt_properties(system_audio, false));
}
void PermissionModalTracker::track_denied(bool system_audio) const {
  core::track_event(analytics_, "permission_modal_denied", prompt_properties(system_audio, false));
}
void PermissionModalTracker::track_abandoned(bool system_audio) const {
  core::track_event(analytics_, "permission_modal_abandoned", prompt_properties(system_audio, true));
}

PermissionsService::PermissionsService(std::shared_ptr<host::Stores> stores,
                                       std::shared_ptr<capture::PlatformRecorder> recorder,
                                       PermissionModalTracker tracker)
    : stores_(std::move(stores)), recorder_(std::move(recorder)), tracker_(std::move(tracker)) {}

core::PermissionsGatheredState PermissionsService::load_permissions_state() {
  auto store = stores_->open(kPermissionsFile);
  if (!store) return {};
  return {.microphone = flag(**store, kMicrophoneKey), .system = flag(**store, kSystemKey)};
}

Result<void> PermissionsService::save_permissions_state(core::PermissionsGatheredState state) {
  auto store = stores_->open(kPermissionsFile);
  if (!store) return fail("failed to open permissions store: " + store.error().message());
  // Both flags are set within a single update, and the callback touches no other entry of the
  // store.
  auto saved = (*store)->update([&](json::Object& entries) {
    entries.set(std::string(kMicrophoneKey), json::Value(state.microphone));
    entries.set(std::string(kSystemKey), json::Value(state.system));
  });
  if (!saved) return fail("failed to save permissions state: " + saved.error().message());
  return {};
}

// NotShown sends no event, so the events count prompts that had an outcome. The switch has no
// default, which lets the compiler's enum warning point here when an outcome is added.
void PermissionsService::track(capture::PermissionRequestOutcome outcome, bool system_audio) const {
  switch (outcome) {
    case capture::PermissionRequestOutcome::Accepted:
      tracker_.track_accepted(system_audio);
      break;
    case capture::PermissionRequestOutcome::Denied:
      tracker_.track_denied(system_audio);
      break;
    case capture::PermissionRequestOutcome::Abandoned:
      tracker_.track_abandoned(system_audio);
      break;
    case capture::PermissionRequestOutcome::NotShown:
      break;
  }
}

runtime::Awaitable<core::RecordingResult<capture::PermissionRequestOutcome>>
PermissionsService::request_microphone_permission() {
  auto outcome = co_await recorder_->request_microphone_permission();
  // A failed request has no outcome to track; its error reaches the caller through the same
  // result.
  if (outcome) track(*outcome, false);
  co_return outcome;
}

runtime::Awaitable<core::RecordingResult<capture::PermissionRequestOutcome>>
PermissionsService::request_system_audio_permission() {
  auto outcome = co_await recorder_->request_system_audio_permission();
  if (outcome) track(*outcome, true);
  co_return outcome;
}

// A new pane needs an entry here and a case in display_text. It also needs a decision in
// open_permission_settings, which sends each pane but Accessibility to the sound settings.
json::Enum<PermissionPane> json_describe(json::type_tag<PermissionPane>) {
  using P = PermissionPane;
  return json::enumeration<P>("PermissionPane", {
                                                    {"microphone", P::Microphone, "Microphone"},
                                                    {"system_audio", P::SystemAudio, "SystemAudio"},
                                                    {"accessibility", P::Accessibility, "Accessibility"},
                                                });
}

std::string_view display_text(PermissionPane pane) {
  switch (pane) {
    case PermissionPane::Microphone:
      return "Microphone";
    case PermissionPane::SystemAudio:
      return "SystemAudio";
    case PermissionPane::Accessibility:
      return "Accessibility";
  }
  // Reached just for a value outside the enumerators, such as one made by a cast.
  return "Accessibility";
}

Result<void> open_permission_settings(PermissionPane pane, platform::SoundSettings& settings) {
  // Refused before the settings object is touched, so this failure opens nothing.
  if (pane == PermissionPane::Accessibility) return fail("no settings page for Accessibility on this platform");
  return settings.open();
}

}  // namespace tolvex::recording
