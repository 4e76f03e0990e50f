#include "detection/meeting_platform.h"

namespace tolvex::detection {

std::string_view meeting_platform_key(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::Zoom:
      return "zoom";
    case MeetingPlatform::Meet:
      return "meet";
    case MeetingPlatform::Teams:
      return "teams";
    case MeetingPlatform::Chrome:
      return "chrome";
    case MeetingPlatform::Safari:
      return "safari";
    case MeetingPlatform::Firefox:
      return "firefox";
    case MeetingPlatform::Edge:
      return "edge";
    case MeetingPlatform::Discord:
      return "discord";
    case MeetingPlatform::Slack:
      return "slack";
    case MeetingPlatform::FaceTime:
      return "facetime";
    case MeetingPlatform::Other:
      return "other";
    case MeetingPlatform::Unknown:
      return "unknown";
  }
  return "unknown";
}

}  // namespace tolvex::detection
