/*
 * Stores and restores the recording preferences and builds the microphone list. Writers and the
 * ranking's reader open the store with logging and reporting, while the readers that restore a
 * recording open it silently. Both kept recordings are written as capture-state JSON with the
 * owner added to the variant's object afterwards, so reading one back takes the typed state and
 * the raw JSON. Composing the microphone list touches no store; the caller passes the ranking in.
 */
#include "recording/prefs.h"

#include <algorithm>
#include <utility>

#include "core/error_reporter.h"
#include "host/store.h"
#include "json/record.h"
#include "log/log.h"

namespace tolvex::recording {
namespace {

// Applied both when writing and when reading, so a stored Stopped state without a reason is not
// restored either.
bool is_stopped_with_reason(const records::CaptureState& state) {
  const auto* stopped = std::get_if<records::CaptureState::Stopped>(&state.value);
  return stopped != nullptr && stopped->stop_reason.has_value();
}

// The store without any log line: for the constructor's silent read.
std::shared_ptr<host::Store> open_quietly(const RecordingPrefs& prefs) {
  auto store = prefs.stores->open(kPrefsFile);
  return store ? *store : nullptr;
}

// The member of a stored state's variant object that names the recording's
// owner (the state's reader skips it).
constexpr std::string_view kOwnerMember = "owner";

// The object inside a stored {"<variant>": {...}}; null for any other shape.
json::Object* variant_object(json::Value& value, std::string_view variant) {
  // The result points into `value`, so it is good only while that value lives and is not replaced.
  // For {"Stopped": {...}} and "Stopped" it is the inner object.
  auto* outer = value.as_object();
  auto* inner = outer ? outer->find(variant) : nullptr;
  return inner ? inner->as_object() : nullptr;
}
json::Object* stopped_object(json::Value& value) { return variant_object(value, "Stopped"); }

// Accepts null, so callers can pass the result of variant_object unchecked. An owner that is not a
// text counts as none.
std::optional<std::string> stored_owner(json::Object* object) {
  const auto* owner = object ? object->find(kOwnerMember) : nullptr;
  const auto* text = owner ? owner->as_string() : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

}  // namespace

std::shared_ptr<host::Store> open_prefs_store(const RecordingPrefs& prefs) {
  auto store = prefs.stores->open(kPrefsFile);
  if (store) return *store;
  const auto text = "failed to open recording prefs store: " + store.error().message();
  log::error(kManagerLogTarget, "{}", text);
  core::report_error(prefs.errors, text);
  return nullptr;
}

// The result of the reload is ignored; the read goes on with what the store gives.
std::vector<std::string> load_audio_mic_rank(const RecordingPrefs& prefs) {
  auto store = open_prefs_store(prefs);
  if (!store) return {};
  (void)store->reload();
  auto value = store->get(kAudioMicRankKey);
  if (!value) return {};
  auto rank = json::from_value<std::vector<std::string>>(*value);
  if (!rank) return {};
  return std::move(*rank);
}

// With a stored ranking a, b, a, c, promoting b erases it (a, a, c), puts it in front (b, a, a, c)
// and drops the repeat, which leaves b, a, c. A stored value that does not read counts as empty
// and is replaced by a list of this one id.
void promote_audio_input(const RecordingPrefs& prefs, std::string_view device_id) {
  auto rank = load_audio_mic_rank(prefs);
  std::erase(rank, device_id);
  rank.insert(rank.begin(), std::string(device_id));
  // Removes repeats that were already stored. The first occurrence stays, so an id keeps its best
  // rank.
  std::vector<std::string> unique;
  for (auto& id : rank) {
    if (std::find(unique.begin(), unique.end(), id) == unique.end()) unique.push_back(std::move(id));
  }
  auto store = open_prefs_store(prefs);
  if (!store) return;
  json::Array array;
  for (auto& id : unique) array.emplace_back(std::move(id));
  store->set(std::string(kAudioMicRankKey), json::Value(std::move(array)));
  (void)store->save();
}

void persist_sleep_stopped_state(const RecordingPrefs& prefs, const records::CaptureState& state,
                                 const std::optional<std::string>& owner) {
  // Clearing keeps an earlier stopped state from being restored after the recording has moved on.
  if (!is_stopped_with_reason(state)) {
    clear_sleep_stopped_state(prefs);
    return;
  }
  auto store = open_prefs_store(prefs);
  if (!store) return;
  auto value = json::to_value(state);
  // A state that cannot be converted leaves the entry stored before in place.
  if (!value) return;
  if (owner) {
    // Set on the JSON after the conversion, because the owner is not part of the state itself.
    if (auto* stopped = stopped_object(*value)) stopped->set(std::string(kOwnerMember), json::Value(*owner));
  }
  store->set(std::string(kSleepStoppedStateKey), std::move(*value));
  (void)store->save();
}

void clear_sleep_stopped_state(const RecordingPrefs& prefs) {
  auto store = open_prefs_store(prefs);
  if (!store) return;
  (void)store->reload();
  if (store->remove(kSleepStoppedStateKey)) (void)store->save();
}

records::CaptureState load_sleep_stopped_state(const RecordingPrefs& prefs) {
  auto store = open_quietly(prefs);
  if (!store) return {};
  (void)store->reload();
  auto value = store->get(kSleepStoppedStateKey);
  if (!value) return {};
  auto state = json::from_value<records::CaptureState>(*value);
  // A readable state of another variant, or one without a reason, also ends as Idle.
  if (!state || !is_stopped_with_reason(*state)) return {};
  return std::move(*state);
}

std::optional<std::string> load_sleep_stopped_owner(const RecordingPrefs& prefs) {
  // Runs the state's own reader first, so an owner is returned only if its state would be
  // restored. That call also does the reload; there is none below.
  if (!is_stopped_with_reason(load_sleep_stopped_state(prefs))) return std::nullopt;
  auto store = open_quietly(prefs);
  if (!store) return std::nullopt;
  auto value = store->get(kSleepStoppedStateKey);
  return stored_owner(value ? stopped_object(*value) : nullptr);
}

void persist_unsaved_recording(const RecordingPrefs& prefs, const RunningRecording& running) {
  auto store = open_prefs_store(prefs);
  if (!store) return;
  // Wrapped in a CaptureState so that the entry has the form {"Recording": {...}}, which
  // load_unsaved_recording expects.
  auto value = json::to_value(records::CaptureState{running.recording});
  if (!value) return;
  if (running.owner) {
    if (auto* object = variant_object(*value, "Recording")) {
      object->set(std::string(kOwnerMember), json::Value(*running.owner));
    }
  }
  store->set(std::string(kUnsavedRecordingKey), std::move(*value));
  (void)store->save();
}

void clear_unsaved_recording(const RecordingPrefs& prefs) {
  auto store = open_prefs_store(prefs);
  if (!store) return;
  (void)store->reload();
  if (store->remove(kUnsavedRecordingKey)) (void)store->save();
}

std::optional<RunningRecording> load_unsaved_recording(const RecordingPrefs& prefs) {
  auto store = open_quietly(prefs);
  if (!store) return std::nullopt;
  (void)store->reload();
  auto value = store->get(kUnsavedRecordingKey);
  if (!value) return std::nullopt;
  auto state = json::from_value<records::CaptureState>(*value);
  if (!state) return std::nullopt;
  auto* recording = std::get_if<records::CaptureState::Recording>(&state->value);
  if (recording == nullptr) return std::nullopt;
  // The owner comes from the raw value, since the typed state has dropped it. The recording is
  // moved out of the local state.
  return RunningRecording{.recording = std::move(*recording), .owner = stored_owner(variant_object(*value, "Recording"))};
}

// Take devices a and b, a settings default x that is not listed and a ranking that starts with b.
// Without a running recording, x finds nothing, the ranking yields b, and b is selected while
// "DEFAULT" is not.
std::vector<records::AudioDevice> compose_audio_inputs(std::vector<records::AudioDevice> devices,
                                                       const std::optional<records::AudioDevice>& recording_microphone,
                                                       const std::optional<std::string>& settings_default,
                                                       const std::vector<std::string>& rank) {
  // Yields an id only if a listed device has it, so a preference for an unplugged device falls
  // through to the next rule.
  auto find_id = [&](std::string_view id) -> std::optional<std::string> {
    auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.id == id; });
    if (it == devices.end()) return std::nullopt;
    return it->id;
  };
  std::optional<std::string> chosen;
  // Taken without a lookup. If this microphone is not listed, no entry of the result is selected,
  // not even "DEFAULT".
  if (recording_microphone) chosen = recording_microphone->id;
  if (!chosen && settings_default) chosen = find_id(*settings_default);
  if (!chosen) chosen = find_id(rank.empty() ? std::string_view() : std::string_view(rank.front()));
  if (!chosen) {
    auto it = std::find_if(devices.begin(), devices.end(), [](const auto& d) { return d.is_default; });
    if (it != devices.end()) chosen = it->id;
  }
  if (chosen) {
    // Overwrites the recorder's flags on each device, which clears a selection that differs from
    // the chosen one.
    for (auto& d : devices) d.is_selected = d.id == *chosen;
  }
  std::vector<records::AudioDevice> out;
  // One place more than the devices, for the "DEFAULT" entry.
  out.reserve(devices.size() + 1);
  out.push_back(records::AudioDevice{.id = std::string(kDefaultDeviceId),
                                     .name = std::string(kDefaultDeviceName),
                                     .is_selected = !chosen.has_value(),
                                     .is_default = false});
  for (auto& d : devices) out.push_back(std::move(d));
  return out;
}

}  // namespace tolvex::recording
