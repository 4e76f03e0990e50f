// detection: meeting detection as the rest of the program sees it. For now
// the meeting-platform vocabulary, the microphone-platform hint (declared
// only) and the mic-detach tracker interface.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvex::detection {

// A meeting application, in its fixed numeric order.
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

// The settings and analytics key: "zoom", "meet", ..., "unknown".
[[nodiscard]] std::string_view meeting_platform_key(MeetingPlatform platform);

// Which meeting platforms hold the microphone right now; built and kept up to
// date by the meeting detector. The recording manager only hands it on.
class MicMeetingPlatformHint;

}  // namespace tolvex::detection
