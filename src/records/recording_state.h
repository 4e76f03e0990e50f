// records/recording_state: the orchestrator's per-flow state, the step backup
// it stores under "recording_state_backup", and what the web UI sees of the
// current flow. Every member is written (null when none), in declaration order.
//   auto v = json::to_value(backup);                        // the stored value
//   auto b = json::from_value<RecordingStateBackup>(v);
//   json::enum_text(RecordingStepKey::SessionCreation)      // "SessionCreation"
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "records/audio_device.h"
#include "records/backend_session.h"

namespace tolvex::records {

// Where the recording's session lives: on the backend (its id) or offline.
struct Session {
  struct Offline {
    friend bool operator==(const Offline&, const Offline&) = default;
  };
  std::variant<std::string, Offline> value;

  [[nodiscard]] static Session online(std::string id) { return Session{std::move(id)}; }
  [[nodiscard]] static Session offline() { return Session{Offline{}}; }
  [[nodiscard]] static json::Tagged<Session, decltype(value)> describe();
  friend bool operator==(const Session&, const Session&) = default;
};

// One step of the orchestrator, in running order.
enum class RecordingStepKey { RequestPermissions, SessionCreation, StartRecording, Recording, SaveRecording };
[[nodiscard]] json::Enum<RecordingStepKey> json_describe(json::type_tag<RecordingStepKey>);
// The step's name as log lines show it.
[[nodiscard]] std::string_view display_text(RecordingStepKey step);

// `recording_start_time`: Unix time in milliseconds (UTC). The debug text
// shows only the id of `associated_event`.
struct RecordingState {
  std::optional<Session> session;
  std::optional<AudioDevice> microphone_input_device;
  std::optional<std::int64_t> recording_start_time;
  std::optional<UserEventGroup> associated_event;
  std::vector<std::filesystem::path> recording_file_paths;
  std::optional<std::string> detected_platform;

  [[nodiscard]] static json::Record<RecordingState> describe();
  friend bool operator==(const RecordingState&, const RecordingState&) = default;
};

// `saved_at`: Unix time in seconds (UTC).
struct RecordingStateBackup {
  RecordingStepKey current_step = RecordingStepKey::RequestPermissions;
  std::int64_t saved_at = 0;
  std::uint64_t recovery_attempts_count = 0;
  RecordingState recording_state;

  [[nodiscard]] static json::Record<RecordingStateBackup> describe();
  friend bool operator==(const RecordingStateBackup&, const RecordingStateBackup&) = default;
};

// The result of `cmd_get_orchestrator_recording_state` while a flow is current.
struct CurrentRecording {
  RecordingStepKey current_step = RecordingStepKey::RequestPermissions;
  RecordingState recording_state;

  [[nodiscard]] static json::Record<CurrentRecording> describe();
  friend bool operator==(const CurrentRecording&, const CurrentRecording&) = default;
};

// The command's answer text: the record, or "null" when no flow is current.
[[nodiscard]] Result<std::string> current_recording_to_json_text(const std::optional<CurrentRecording>& current);

}  // namespace tolvex::records
