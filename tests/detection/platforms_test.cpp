// Classifying a microphone holder by its executable, and the hint of which
// platform holds the microphone.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "detection/hint.h"
#include "detection/meeting_platform.h"
#include "platform/sim/detection_layers.h"

namespace tolvex::detection {
namespace {

using Kind = MeetingDetectionEvent::Kind;

// Two empty answers are kept apart: nullopt means no classification at all, Unknown means a
// readable name that matches no platform. Only the last path component counts, for both
// separators, so "/usr/bin/" has nothing to classify.
TEST(ClassifyMicSessionProcess, ByTheWindowsAndLinuxExecutableNames) {
  struct Row {
    std::string image;
    std::optional<MeetingPlatform> platform;
  };
  // Zoom.exe and zoom give the same platform, so letter case and a final .exe make no difference.
  // In zoom.exe.bak the suffix isn't final, and containing a known name is not enough: Unknown.
  // The byte \xFF is not valid UTF-8, which gives nullopt rather than Unknown.
  const Row rows[] = {
      {"C:\\Program Files\\Zoom\\bin\\Zoom.exe", MeetingPlatform::Zoom},
      {"C:\\Windows\\SnippingTool.EXE", std::nullopt},
      {"C:\\Apps\\ms-teams.exe", MeetingPlatform::Teams},
      {"C:\\Apps\\notepad.exe", MeetingPlatform::Unknown},
      {"/opt/zoom/zoom", MeetingPlatform::Zoom},
      {"/opt/google/chrome/chrome", MeetingPlatform::Chrome},
      {"/usr/lib/chromium/chromium", MeetingPlatform::Chrome},
      {"/opt/microsoft/msedge/msedge", MeetingPlatform::Edge},
      {"/usr/lib/firefox-esr/firefox-esr", MeetingPlatform::Firefox},
      {"/usr/share/discord/Discord", MeetingPlatform::Discord},
      {"/usr/lib/slack/slack", MeetingPlatform::Slack},
      {"/usr/bin/teams-for-linux", MeetingPlatform::Teams},
      {"/usr/bin/zoom.exe.bak", MeetingPlatform::Unknown},
      {"/usr/bin/", std::nullopt},
      {"/usr/bin/\xFFzoom", std::nullopt},
  };
  platform::sim::SimProcesses processes;
  std::uint32_t pid = 10;
  // Each row gets a pid of its own, 10 to 24, so an earlier row's image can't answer for a later
  // one.
  for (const auto& row : rows) {
    processes.add(pid, row.image);
    EXPECT_EQ(classify_mic_session_process(processes, pid), row.platform) << row.image;
    ++pid;
  }
  // A process that ended before it could be read.
  EXPECT_EQ(classify_mic_session_process(processes, 9999), std::nullopt);
}

// Entries are ordered by their latest gain and the last one is current. Zoom gains 10, Teams gains
// 20, then Zoom gains 11: Zoom's entry moves behind Teams and keeps both pids.
TEST(MicMeetingPlatformHint, TheLastPlatformToGainAHolderIsCurrentUntilItsLastHolderGoes) {
  MicMeetingPlatformHint hint;
  EXPECT_EQ(hint.current(), std::nullopt);
  hint.record_event({Kind::Appeared, MeetingPlatform::Zoom, 10, std::nullopt});
  hint.record_event({Kind::Appeared, MeetingPlatform::Teams, 20, std::nullopt});
  hint.record_event({Kind::Appeared, MeetingPlatform::Zoom, 11, std::nullopt});
  EXPECT_EQ(hint.entries(), (std::vector<MicHintEntry>{{MeetingPlatform::Teams, {20}},
                                                       {MeetingPlatform::Zoom, {10, 11}}}));
  EXPECT_EQ(hint.current(), MeetingPlatform::Zoom);

  // Losing pid 10 leaves Zoom's entry with {11}, so it stays current. Losing 11 as well empties
  // the entry and drops it, and Teams, still held by 20, becomes current again.
  hint.record_event({Kind::Vanished, MeetingPlatform::Zoom, 10, std::nullopt});
  EXPECT_EQ(hint.current(), MeetingPlatform::Zoom);
  hint.record_event({Kind::Vanished, MeetingPlatform::Zoom, 11, std::nullopt});
  EXPECT_EQ(hint.current(), MeetingPlatform::Teams);

  // Apps outside Zoom..Edge never get an entry; an unknown pid changes nothing.
  hint.record_event({Kind::Appeared, MeetingPlatform::Other, 5, "Obs64"});
  hint.record_event({Kind::Appeared, MeetingPlatform::Discord, 6, std::nullopt});
  hint.record_event({Kind::Vanished, MeetingPlatform::Teams, 99, std::nullopt});
  EXPECT_EQ(hint.entries(), (std::vector<MicHintEntry>{{MeetingPlatform::Teams, {20}}}));
  // Clearing drops Teams although its holder 20 never vanished.
  hint.clear();
  EXPECT_EQ(hint.current(), std::nullopt);
}

}  // namespace
}  // namespace tolvex::detection
