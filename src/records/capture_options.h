// records/capture_options: why a recording stopped, which picture it captures
// and which sound. Read, written and shown through json::Codec:
//   json::to_text(StopReason::SystemSleep)          -> "\"SystemSleep\""
//   json::from_value<VideoTarget>(v)                 // {"Window":{"id":42}}
//   json::debug_text(AudioSources::Both)             -> "Both"
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>

#include "json/record.h"

namespace tolvex::records {

enum class StopReason { SystemSleep, MaxRecordingMinutesExceeded, UserLogOut, RecordingOptedOutOf };

enum class AudioSources { System, Microphone, Both };

[[nodiscard]] json::Enum<StopReason> json_describe(json::type_tag<StopReason>);
[[nodiscard]] json::Enum<AudioSources> json_describe(json::type_tag<AudioSources>);

// The picture a recording captures: a display (32-bit id) or a window (64-bit id).
struct VideoTarget {
  // No member initialisers: the variant below needs the alternatives to be
  // default-constructible while VideoTarget is still incomplete. Value-
  // initialise them (`Screen{}`, `Screen{.id = 1}`).
  struct Screen {
    std::uint32_t id;
    [[nodiscard]] static json::Record<Screen> describe();
    friend bool operator==(const Screen&, const Screen&) = default;
  };
  struct Window {
    std::uint64_t id;
    [[nodiscard]] static json::Record<Window> describe();
    friend bool operator==(const Window&, const Window&) = default;
  };

  std::variant<Screen, Window> value;

  [[nodiscard]] static json::Tagged<VideoTarget, decltype(value)> describe();
  friend bool operator==(const VideoTarget&, const VideoTarget&) = default;
};

// The variant name (log lines, analytics properties).
[[nodiscard]] std::string_view stop_reason_name(StopReason reason);

}  // namespace tolvex::records
