// records/meeting_platform: the meeting application of a detection, its
// settings and analytics key, its display name and the rule that matches it
// against a key (one of the backend's meeting-platform words or one of ours).
//   meeting_platform_key(MeetingPlatform::Chrome) == "chrome"
//   matches_app_key(MeetingPlatform::Chrome, "teams") == true
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvex::records {

// A meeting application, in its fixed numeric order. Chrome, Safari, Firefox
// and Edge are the browser platforms; Other is an app found through its
// window with a name of its own; Unknown never leaves the detector.
enum class MeetingPlatform : std::uint8_t {
  Zoom,
  Meet,
  Teams,
  Chrome,
  Safari,
  Firefox,
  Edge,
  Discord,
  Slack,
  FaceTime,
  Other,
  Unknown,
};

// The settings and analytics key: "zoom", "meet", ..., "other", "unknown".
[[nodiscard]] std::string_view meeting_platform_key(MeetingPlatform platform);
// "Zoom", "Google Meet", "Microsoft Teams", ..., "Meeting" (Other), "Unknown".
[[nodiscard]] std::string_view meeting_platform_display_name(MeetingPlatform platform);
// The variant name ("Zoom", "FaceTime", "Other"): the platform's debug text.
[[nodiscard]] std::string_view debug_name(MeetingPlatform platform);
// True for Chrome, Safari, Firefox and Edge.
[[nodiscard]] bool is_browser_platform(MeetingPlatform platform);
// Whether the platform answers to `key`: its own key, and for a browser also
// "zoom", "meet" and "teams" (a web meeting in a tab). Byte-exact.
[[nodiscard]] bool matches_app_key(MeetingPlatform platform, std::string_view key);

}  // namespace tolvex::records
