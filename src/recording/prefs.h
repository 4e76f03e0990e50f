// recording: recording control. The recording manager and its neighbours:
// the preferences it stores, the step helpers of the recording flow and (with
// the manager) the state, start, stop, save and delete of a recording.
//
// recording/prefs: the recording preferences in "recording_prefs.dat": the
// microphone ranking, the sleep-stopped state and the running recording, and
// the composition of the microphone list from the recorder's devices.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/audio_device.h"
#include "records/capture_state.h"

namespace tolvex::core {
class ErrorReporter;
}
namespace tolvex::host {
class Store;
class Stores;
}  // namespace tolvex::host

namespace tolvex::recording {

inline constexpr std::string_view kManagerLogTarget = "tolvex_desktop::recording::manager";
inline constexpr std::string_view kPrefsFile = "recording_prefs.dat";
inline constexpr std::string_view kAudioMicRankKey = "audio_mic_rank";
inline constexpr std::string_view kSleepStoppedStateKey = "sleep_stopped_state";
inline constexpr std::string_view kUnsavedRecordingKey = "unsaved_recording";
// The id and name of the synthetic first entry of the microphone list.
inline constexpr std::string_view kDefaultDeviceId = "DEFAULT";
inline constexpr std::string_view kDefaultDeviceName = "Default";

// Where the preferences are kept: the store collection whose folder holds
// "recording_prefs.dat" (never null) and where a store that cannot be opened
// is reported (null: only logged).
struct RecordingPrefs {
  std::shared_ptr<host::Stores> stores;
  std::shared_ptr<core::ErrorReporter> errors;
};

// Every function here opens the store anew through `prefs.stores`, runs
// synchronously on the caller's thread and takes no lock of the recording
// manager. None reports a failure to its caller; save failures are ignored.
//
//   const RecordingPrefs prefs{stores, reporter};
//   promote_audio_input(prefs, "mic-2");
//   auto rank = load_audio_mic_rank(prefs);            // {"mic-2", ...}
//   persist_sleep_stopped_state(prefs, stopped_state);  // kept only for Stopped with a reason

// The store of "recording_prefs.dat", or null: then "failed to open recording
// prefs store: <cause>" is logged at error level and reported.
[[nodiscard]] std::shared_ptr<host::Store> open_prefs_store(const RecordingPrefs& prefs);

// The stored ranking, most recently chosen first; empty when the store cannot
// be opened, the key is absent or the value is not an array of texts.
[[nodiscard]] std::vector<std::string> load_audio_mic_rank(const RecordingPrefs& prefs);

// Moves `device_id` to the front of the ranking (each id kept once).
void promote_audio_input(const RecordingPrefs& prefs, std::string_view device_id);

// Stores a Stopped state that has a stop reason under "sleep_stopped_state";
// any other state clears the key. `owner`, the id of the user who made the
// recording, is kept with it (the member "owner" of the stored variant's
// object, which the state's reader skips), so the next run queues the
// recording under that user.
void persist_sleep_stopped_state(const RecordingPrefs& prefs, const records::CaptureState& state,
                                 const std::optional<std::string>& owner);

// Removes "sleep_stopped_state" (saving only when it was there).
void clear_sleep_stopped_state(const RecordingPrefs& prefs);

// The state the manager starts from: the stored sleep-stopped state when it
// is a Stopped state with a stop reason, Idle for anything else (no store, no
// key, a value that does not read, another variant). Silent: nothing is
// logged or reported.
[[nodiscard]] records::CaptureState load_sleep_stopped_state(const RecordingPrefs& prefs);

// The owner stored with that state; none when no state is restored or it
// was stored without one (by an earlier version). Silent.
[[nodiscard]] std::optional<std::string> load_sleep_stopped_owner(const RecordingPrefs& prefs);

// A recording that was running, with its owner: what the next run knows of a
// file a kill cut off.
struct RunningRecording {
  records::CaptureState::Recording recording;
  std::optional<std::string> owner;
  friend bool operator==(const RunningRecording&, const RunningRecording&) = default;
};

// Stores a recording under "unsaved_recording" (the `Recording` state's
// stored form, `owner` as the member "owner" of its object). The manager
// keeps it there from the recording's start until the recording is saved,
// deleted, cancelled or reset, so that the next run queues a file an exit
// cut off with its session, start and owner.
void persist_unsaved_recording(const RecordingPrefs& prefs, const RunningRecording& running);
// Removes "unsaved_recording" (saving only when it was there).
void clear_unsaved_recording(const RecordingPrefs& prefs);
// The stored unsaved recording; none when absent or unreadable. Silent.
[[nodiscard]] std::optional<RunningRecording> load_unsaved_recording(const RecordingPrefs& prefs);

// The microphone list as the recording service answers it: a synthetic
// "DEFAULT" entry, then `devices` in their order. The selected device is, by
// the first rule that yields one: `recording_microphone` (the running
// recording's, which need not be listed), the listed device whose id is
// `settings_default`, the listed device whose id is the ranking's first entry
// (an empty ranking counts as the empty id), the first listed device flagged
// default. With a selection, each listed device's `is_selected` says whether
// its id is the selected one's; "DEFAULT" is selected exactly when there is no
// selection, and then the devices keep the recorder's flags.
[[nodiscard]] std::vector<records::AudioDevice> compose_audio_inputs(
    std::vector<records::AudioDevice> devices, const std::optional<records::AudioDevice>& recording_microphone,
    const std::optional<std::string>& settings_default, const std::vector<std::string>& rank);

}  // namespace tolvex::recording
