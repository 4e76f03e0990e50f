/*
 * Answers each text query about a platform from one table indexed by the enum's numeric value, and
 * matches a platform against a key by its own key first, then by the browser rule.
 */
#include "records/meeting_platform.h"

#include <array>

namespace tolvex::records {

namespace {

struct PlatformTexts {
  std::string_view key;
  std::string_view display_name;
  std::string_view debug_name;
};

// Row order must follow the enumerators: Teams is 2 and so takes the third row. The Unknown row
// must stay last because it is also the fallback.
constexpr std::array<PlatformTexts, 12> kTexts{{
    {"zoom", "Zoom", "Zoom"},
    {"meet", "Google Meet", "Meet"},
    {"teams", "Microsoft Teams", "Teams"},
    {"chrome", "Google Chrome", "Chrome"},
    {"safari", "Safari", "Safari"},
    {"firefox", "Firefox", "Firefox"},
    {"edge", "Microsoft Edge", "Edge"},
    {"discord", "Discord", "Discord"},
    {"slack", "Slack", "Slack"},
    {"facetime", "FaceTime", "FaceTime"},
    {"other", "Meeting", "Other"},
    {"unknown", "Unknown", "Unknown"},
}};

const PlatformTexts& texts(MeetingPlatform platform) {
  auto index = static_cast<std::size_t>(platform);
  // A value cast from outside the enum, such as 12, gets the Unknown row instead of reading past
  // the array.
  return index < kTexts.size() ? kTexts[index] : kTexts.back();
}

}  // namespace

std::string_view meeting_platform_key(MeetingPlatform platform) { return texts(platform).key; }

std::string_view meeting_platform_display_name(MeetingPlatform platform) { return texts(platform).display_name; }

std::string_view debug_name(MeetingPlatform platform) { return texts(platform).debug_name; }

bool is_browser_platform(MeetingPlatform platform) {
  switch (platform) {
    case MeetingPlatform::Chrome:
    case MeetingPlatform::Safari:
    case MeetingPlatform::Firefox:
    case MeetingPlatform::Edge:
      return true;
    default:
      return false;
  }
}

bool matches_app_key(MeetingPlatform platform, std::string_view key) {
  if (key == meeting_platform_key(platform)) return true;
  // Safari thus answers to "safari" and "teams" but not to "slack".
  return is_browser_platform(platform) && (key == "zoom" || key == "meet" || key == "teams");
}

}  // namespace tolvex::records
