/*
 * Checks the names attached to each meeting platform and the rule that decides whether a platform
 * answers to an app key. One table ties the enumerators to their numeric values, keys, display
 * names and debug names; the other lists platform and key pairs with the expected match.
 */
#include "records/meeting_platform.h"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvex::records {
namespace {

TEST(MeetingPlatformTest, KeysDisplayNamesAndDebugNamesFollowTheNumericOrder) {
  struct Row {
    MeetingPlatform platform;
    std::string_view key, display, debug;
  };
  // Rows must stand in numeric order, because the loop counts up from 0 and compares each platform
  // with its position. A platform added in the middle shifts the values after it. Display names
  // can differ from both other names: `Other` is shown as "Meeting".
  const Row rows[] = {
      {MeetingPlatform::Zoom, "zoom", "Zoom", "Zoom"},
      {MeetingPlatform::Meet, "meet", "Google Meet", "Meet"},
      {MeetingPlatform::Teams, "teams", "Microsoft Teams", "Teams"},
      {MeetingPlatform::Chrome, "chrome", "Google Chrome", "Chrome"},
      {MeetingPlatform::Safari, "safari", "Safari", "Safari"},
      {MeetingPlatform::Firefox, "firefox", "Firefox", "Firefox"},
      {MeetingPlatform::Edge, "edge", "Microsoft Edge", "Edge"},
      {MeetingPlatform::Discord, "discord", "Discord", "Discord"},
      {MeetingPlatform::Slack, "slack", "Slack", "Slack"},
      {MeetingPlatform::FaceTime, "facetime", "FaceTime", "FaceTime"},
      {MeetingPlatform::Other, "other", "Meeting", "Other"},
      {MeetingPlatform::Unknown, "unknown", "Unknown", "Unknown"},
  };
  int value = 0;
  for (const auto& row : rows) {
    EXPECT_EQ(static_cast<int>(row.platform), value++);
    EXPECT_EQ(meeting_platform_key(row.platform), row.key);
    EXPECT_EQ(meeting_platform_display_name(row.platform), row.display);
    EXPECT_EQ(debug_name(row.platform), row.debug);
  }
}

TEST(MeetingPlatformTest, BrowsersAnswerToTheWebMeetingKeysAndAppsOnlyToTheirOwn) {
  struct Row {
    MeetingPlatform platform;
    std::string_view key;
    bool matches;
  };
  // The match runs one way: Chrome answers to "teams", since such meetings can run in a browser,
  // but Teams does not answer to "chrome". A browser also answers to its own key, yet not to
  // another browser's or to "discord". Keys are compared by exact case, so "Zoom" does not match.
  const Row rows[] = {
      {MeetingPlatform::Chrome, "teams", true},   {MeetingPlatform::Chrome, "zoom", true},
      {MeetingPlatform::Edge, "meet", true},      {MeetingPlatform::Safari, "safari", true},
      {MeetingPlatform::Firefox, "chrome", false}, {MeetingPlatform::Chrome, "discord", false},
      {MeetingPlatform::Teams, "chrome", false},  {MeetingPlatform::Teams, "teams", true},
      {MeetingPlatform::Zoom, "Zoom", false},     {MeetingPlatform::Zoom, "zoom", true},
      {MeetingPlatform::Other, "other", true},    {MeetingPlatform::Unknown, "unknown", true},
      {MeetingPlatform::Meet, "zoom", false},     {MeetingPlatform::Discord, "", false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(matches_app_key(row.platform, row.key), row.matches)
        << debug_name(row.platform) << " / " << row.key;
  }
}

}  // namespace
}  // namespace tolvex::records
