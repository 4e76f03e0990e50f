// records/capture_state: the recording manager's state, as sent in
// "recording-state-changed", returned by its commands and stored under
// `sleep_stopped_state`. Idle and Stopping are bare strings; the other
// variants one-member objects whose optional members are left out when none.
//   auto text = json::to_text(state);                 // "\"Idle\"" or {"Recording":{...}}
//   auto back = json::from_value<CaptureState>(v);    // the stored copy
//   json::debug_text(state)                            // Error { message: "..." }
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/record.h"
#include "records/capture_options.h"
#include "records/queue_item.h"
#include "records/start_recording_params.h"

namespace tolvex::records {

struct CaptureState {
  struct Idle {
    friend bool operator==(const Idle&, const Idle&) = default;
  };
  // Capture is running. `started_at_unix_ms`: Unix time in milliseconds.
  struct Recording {
    std::int64_t started_at_unix_ms = 0;
    std::optional<std::string> session_id;
    std::optional<std::string> offline_id;
    std::filesystem::path recording_filepath;
    StartRecordingParams params;

    [[nodiscard]] static json::Record<Recording> describe();
    friend bool operator==(const Recording&, const Recording&) = default;
  };
  struct Stopping {
    friend bool operator==(const Stopping&, const Stopping&) = default;
  };
  // Capture has ended; the files wait to be saved to the upload queue.
  struct Stopped {
    std::vector<std::filesystem::path> recording_filepaths;
    RecordingMetadata metadata;
    std::int64_t started_at_unix_ms = 0;
    std::optional<std::string> session_id;
    std::optional<std::string> offline_id;
    StartRecordingParams params;
    std::optional<StopReason> stop_reason;

    [[nodiscard]] static json::Record<Stopped> describe();
    friend bool operator==(const Stopped&, const Stopped&) = default;
  };
  struct Error {
    std::string message;
    [[nodiscard]] static json::Record<Error> describe();
    friend bool operator==(const Error&, const Error&) = default;
  };
  struct Cancelled {
    std::string reason;
    [[nodiscard]] static json::Record<Cancelled> describe();
    friend bool operator==(const Cancelled&, const Cancelled&) = default;
  };

  std::variant<Idle, Recording, Stopping, Stopped, Error, Cancelled> value;

  [[nodiscard]] static json::Tagged<CaptureState, decltype(value)> describe();
  friend bool operator==(const CaptureState&, const CaptureState&) = default;
};

}  // namespace tolvex::records
