/*
 * Maps the process id of a microphone holder to a meeting platform by the file name of its
 * executable. `classify_mic_session_process` asks for the image path, has `lower_executable_name`
 * cut and lower-case the last path component, and then tries two constant tables through
 * `look_up`. The comparison is exact, so both the table keys and the name looked up have to be
 * lower-case. Nothing is kept between calls.
 */
#include "detection/meeting_platform.h"

#include <array>
#include <utility>

#include "base/text.h"
#include "json/record.h"

namespace tolvex::detection {

namespace {

using Row = std::pair<std::string_view, MeetingPlatform>;

// Keys are lower-case, as `look_up` folds no case. The row count is part of the type and has to
// grow with each added row.
constexpr std::array<Row, 8> kWindowsExecutables{{
    {"zoom.exe", MeetingPlatform::Zoom},
    {"teams.exe", MeetingPlatform::Teams},
    {"ms-teams.exe", MeetingPlatform::Teams},
    {"chrome.exe", MeetingPlatform::Chrome},
    {"msedge.exe", MeetingPlatform::Edge},
    {"firefox.exe", MeetingPlatform::Firefox},
    {"discord.exe", MeetingPlatform::Discord},
    {"slack.exe", MeetingPlatform::Slack},
}};

// The Windows names without ".exe", then the names Linux builds and
// distribution packages of the same clients and browsers run under.
constexpr std::array<Row, 20> kLinuxExecutables{{
    {"zoom", MeetingPlatform::Zoom},
    {"teams", MeetingPlatform::Teams},
    {"ms-teams", MeetingPlatform::Teams},
    {"chrome", MeetingPlatform::Chrome},
    {"msedge", MeetingPlatform::Edge},
    {"firefox", MeetingPlatform::Firefox},
    {"discord", MeetingPlatform::Discord},
    {"slack", MeetingPlatform::Slack},
    {"teams-for-linux", MeetingPlatform::Teams},
    {"google-chrome", MeetingPlatform::Chrome},
    {"google-chrome-stable", MeetingPlatform::Chrome},
    {"google-chrome-beta", MeetingPlatform::Chrome},
    {"chromium", MeetingPlatform::Chrome},
    {"chromium-browser", MeetingPlatform::Chrome},
    {"microsoft-edge", MeetingPlatform::Edge},
    {"microsoft-edge-stable", MeetingPlatform::Edge},
    {"firefox-esr", MeetingPlatform::Firefox},
    {"firefox-bin", MeetingPlatform::Firefox},
    {"discordcanary", MeetingPlatform::Discord},
    {"discordptb", MeetingPlatform::Discord},
}};

// Scans from the top, so the first of two equal keys would win. The size is a template parameter
// because the two tables differ in length.
template <std::size_t N>
MeetingPlatform look_up(const std::array<Row, N>& table, std::string_view name) {
  for (const auto& [executable, platform] : table) {
    if (executable == name) return platform;
  }
  return MeetingPlatform::Unknown;
}

}  // namespace

MeetingPlatform meeting_app_from_process_name(std::string_view lower_name) {
  return look_up(kWindowsExecutables, lower_name);
}

MeetingPlatform meeting_app_from_linux_executable(std::string_view lower_name) {
  return look_up(kLinuxExecutables, lower_name);
}

std::optional<std::string> lower_executable_name(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  // "C:\Apps\Zoom.exe" gives "Zoom.exe" here and "zoom.exe" on return; a path ending in a
  // separator leaves an empty name, which the next line rejects.
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.empty() || !json::is_valid_utf8(name)) return std::nullopt;
  return ascii_lower(name);
}

std::optional<MeetingPlatform> classify_mic_session_process(platform::Processes& processes, std::uint32_t pid) {
  const auto image = processes.image_path(pid);
  if (!image) return std::nullopt;
  const auto name = lower_executable_name(*image);
  // None and Unknown are different answers: none drops the process, while Unknown still passes it
  // on as a possible meeting app.
  if (!name || *name == "snippingtool.exe") return std::nullopt;
  const auto platform = meeting_app_from_process_name(*name);
  // Every Windows key ends in ".exe" and no Linux key does, so a name can match only one table and
  // the order of the two lookups does not change the result.
  if (platform != MeetingPlatform::Unknown) return platform;
  return meeting_app_from_linux_executable(*name);
}

}  // namespace tolvex::detection
