// records/exit_state: the permission flags and the crash-detection value of
// the app state.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace tolvex::records {

// Whether the microphone and system-audio permissions are granted. The
// command answers spell the field names out; the permissions store keeps the
// short keys "microphone" and "system".
struct PermissionsState {
  bool microphone_granted = false;
  bool system_audio_granted = false;

  // Compact command answer: {"microphone_granted":..,"system_audio_granted":..}.
  [[nodiscard]] static std::string serialize(bool microphone_granted, bool system_audio_granted);
  [[nodiscard]] std::string to_json_text() const;
  // Reads one stored flag: a missing key or a value that is not a boolean is false.
  [[nodiscard]] static bool stored_flag(const json::Value* value);

  [[nodiscard]] static json::Record<PermissionsState> describe();

  static constexpr std::string_view kMicrophoneKey = "microphone";
  static constexpr std::string_view kSystemKey = "system";

  friend bool operator==(const PermissionsState&, const PermissionsState&) = default;
};

// How the last run ended (the crash-detection value of the app state).
enum class PersistedExitState { clean_shutdown, run_in_progress };
[[nodiscard]] json::Enum<PersistedExitState> json_describe(json::type_tag<PersistedExitState>);

[[nodiscard]] std::string_view exit_state_name(PersistedExitState state);
[[nodiscard]] Result<PersistedExitState> exit_state_from_value(const json::Value& value);
[[nodiscard]] Result<PersistedExitState> exit_state_from_json_text(std::string_view text);
[[nodiscard]] json::Value exit_state_to_value(PersistedExitState state);
[[nodiscard]] std::string exit_state_to_json_text(PersistedExitState state);

}  // namespace tolvex::records
