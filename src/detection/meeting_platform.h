// detection/meeting_platform: the meeting-platform vocabulary (kept in
// records, where the notification service's interface takes it), the tables
// that classify a microphone-holding process by its executable, and the
// detection event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/processes.h"
#include "records/meeting_platform.h"

namespace tolvex::detection {

using records::meeting_platform_display_name;
using records::meeting_platform_key;
using records::MeetingPlatform;

inline constexpr std::string_view kDetectorLogTarget = "tolvex_desktop::detection::meeting_detector";

// One change the detector reports. A vanished event repeats the platform and
// name of the appeared event of the same pid; `name` is only ever present for
// `Other` (the app's own name).
struct MeetingDetectionEvent {
  enum class Kind : std::uint8_t { Appeared = 0, Vanished = 1 };
  Kind kind = Kind::Appeared;
  MeetingPlatform platform = MeetingPlatform::Unknown;
  std::uint32_t pid = 0;
  std::optional<std::string> name;
  friend bool operator==(const MeetingDetectionEvent&, const MeetingDetectionEvent&) = default;
};

// The Windows executable table: "zoom.exe" -> Zoom, "teams.exe" and
// "ms-teams.exe" -> Teams, "chrome.exe" -> Chrome, "msedge.exe" -> Edge,
// "firefox.exe" -> Firefox, "discord.exe" -> Discord, "slack.exe" -> Slack;
// anything else Unknown. `lower_name` is already lower-cased.
[[nodiscard]] MeetingPlatform meeting_app_from_process_name(std::string_view lower_name);
// The Linux executable names of the same apps (see src/detection/README.md);
// anything else Unknown. `lower_name` is already lower-cased.
[[nodiscard]] MeetingPlatform meeting_app_from_linux_executable(std::string_view lower_name);

// The file-name part of a path (after the last "/" or "\"), lower-cased;
// none when it is empty or not UTF-8.
[[nodiscard]] std::optional<std::string> lower_executable_name(std::string_view path);

// The platform of a process found holding the microphone: none when its
// image cannot be read, its file name is unusable, or it is the screen
// snipping tool; otherwise the Windows table, then the Linux table, which
// may give Unknown (sent to the window probe).
[[nodiscard]] std::optional<MeetingPlatform> classify_mic_session_process(platform::Processes& processes,
                                                                         std::uint32_t pid);

// Which meeting platforms hold the microphone right now (detection/hint.h).
class MicMeetingPlatformHint;

}  // namespace tolvex::detection
