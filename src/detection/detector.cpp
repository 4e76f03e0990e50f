/*
 * Polls the microphone sessions and turns the difference between a poll and the cache into
 * appeared and vanished events. Each tick takes a snapshot of the active sessions, uses window
 * titles to settle unknown processes and browsers, and compares the remaining pids with the cache.
 * A snapshot that fails as a whole ends the tick before that comparison, so an audio error is not
 * mistaken for every app letting go of the microphone.
 */
#include "detection/detector.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/text.h"
#include "json/record.h"
#include "log/log.h"
#include "platform/paths.h"
#include "runtime/timers.h"

namespace tolvex::detection {

namespace {

constexpr std::size_t kChainLength = 3;

// The diagnostics are written when MEETING_DEBUG is set to any UTF-8 value
// ("" and "0" included); the variable is read anew each time.
template <class... Args>
void diagnostic(fmt::format_string<Args...> format, Args&&... args) {
  const auto value = platform::environment_variable("MEETING_DEBUG");
  if (!value || !json::is_valid_utf8(*value)) return;
  log::info(kDetectorLogTarget, "[meeting_detector] {}", fmt::format(format, std::forward<Args>(args)...));
}

std::string_view shown_name(const std::optional<std::string>& name, MeetingPlatform platform) {
  return name ? std::string_view(*name) : meeting_platform_display_name(platform);
}

// The file stem (the name without its last extension) with its first
// character upper-cased; none when empty or not UTF-8.
std::optional<std::string> capitalised_stem(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // Only the last extension goes, and a leading dot is no extension: "my.app.exe" gives "my.app",
  // while ".tool" stays whole.
  if (const auto dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
  if (name.empty() || !json::is_valid_utf8(name)) return std::nullopt;
  std::string stem(name);
  // Only an ASCII letter is changed, so the first byte of a longer UTF-8 character is left intact.
  if (stem[0] >= 'a' && stem[0] <= 'z') stem[0] = static_cast<char>(stem[0] - 'a' + 'A');
  return stem;
}

// Matching is case-sensitive. The check for an empty `meet_host` is needed because an empty string
// is found in every title, which would make every window count as Meet.
bool shows_meet(const std::vector<std::string>& titles, std::string_view meet_host) {
  return std::ranges::any_of(titles, [&](const std::string& title) {
    return title.starts_with("Meet - ") || title.starts_with("Meet \u2014 ") ||
           title.find("Google Meet") != std::string::npos ||
           (!meet_host.empty() && title.find(meet_host) != std::string::npos);
  });
}

}  // namespace

WindowProbeContext build_window_probe_context(platform::TopLevelWindows& windows, platform::Processes& processes) {
  WindowProbeContext context;
  if (auto list = windows.top_level_windows()) {
    for (const auto& window : *list) {
      // Skipping untitled windows means a pid is a key of `titles` only when it has at least one
      // title; the probe takes the presence of the key as "has a window".
      if (!window.visible || window.pid == 0 || window.title.empty()) continue;
      context.titles[window.pid].push_back(window.title);
    }
  }
  context.parents = processes.parent_map();
  context.own_pid = processes.own_pid();
  return context;
}

std::optional<WindowProbeResult> probe_meeting_window(const WindowProbeContext& context, std::uint32_t pid,
                                                      platform::Processes& processes, std::string_view meet_host) {
  std::vector<std::uint32_t> chain;
  std::uint32_t current = pid;
  // Pids 0 and 4 are the idle and system processes of Windows, where a chain ends. The search in
  // `chain` stops a loop in the parent map, which reused pids can produce. With parents 900 -> 500
  // -> 4 the chain is {900, 500}.
  while (current != 0 && current != 4 && std::ranges::find(chain, current) == chain.end()) {
    chain.push_back(current);
    if (chain.size() == kChainLength) break;
    auto parent = context.parents.find(current);
    if (parent == context.parents.end()) break;
    current = parent->second;
  }
  // The whole chain is checked, not just the window's owner, so a helper process started by this
  // program is left out even if it has a window of its own.
  if (std::ranges::find(chain, context.own_pid) != chain.end()) return std::nullopt;
  // The nearest process with a window wins: if 900 has none and its parent 500 has one, 500 gives
  // both the name and the titles.
  auto owner = std::ranges::find_if(chain, [&](std::uint32_t p) { return context.titles.contains(p); });
  if (owner == chain.end()) return std::nullopt;
  const auto image = processes.image_path(*owner);
  if (image) {
    if (auto lower = lower_executable_name(*image); lower && *lower == "snippingtool.exe") return std::nullopt;
  }
  WindowProbeResult result;
  if (image) {
    if (auto description = processes.file_description(*image)) {
      auto trimmed = ascii_trim(*description);
      // A blank description counts as missing, so the file stem below is used instead.
      if (!trimmed.empty()) result.name = std::string(trimmed);
    }
    if (!result.name) result.name = capitalised_stem(*image);
  }
  result.is_meet = shows_meet(context.titles.at(*owner), meet_host);
  return result;
}

MeetingDetector::MeetingDetector(DetectorLayers layers, std::string meet_host,
                                 runtime::UnboundedSender<MeetingDetectionEvent> events)
    : layers_(std::move(layers)), meet_host_(std::move(meet_host)), events_(std::move(events)) {}

void MeetingDetector::run(const std::stop_token& stop) {
  using namespace std::chrono_literals;
  log::info(kDetectorLogTarget, "Meeting detector thread started on Windows.");
  // COM is initialised per thread, so this has to happen on the thread that ticks, before the
  // first tick.
  if (auto init = layers_.mic->thread_init(); !init) {
    log::error(kDetectorLogTarget, "Failed to initialize COM");
    return;
  }
  tick();
  for (;;) {
    runtime::thread_sleep(1s);
    // The stop is looked at only after the sleep, so ending can take about a second.
    if (stop.stop_requested()) break;
    tick();
  }
  log::info(kDetectorLogTarget, "WindowsMeetingDetector shutting down.");
}

// None means the holders are unknown, while an empty list means nobody holds a microphone. `tick`
// keeps the cache for the first and reports every cached pid as vanished for the second.
std::optional<std::vector<MeetingDetector::Entry>> MeetingDetector::snapshot() {
  auto endpoints = layers_.mic->capture_endpoints();
  if (!endpoints) {
    diagnostic("capture-device enumeration failed: {}", endpoints.error().message());
    return std::nullopt;
  }
  const std::uint32_t own_pid = layers_.processes->own_pid();
  std::vector<Entry> entries;
  std::size_t failed = 0;
  for (const auto& endpoint : *endpoints) {
    auto sessions = layers_.mic->endpoint_sessions(endpoint);
    if (!sessions) {
      diagnostic("skipping a capture device after error: {}", sessions.error().message());
      ++failed;
      continue;
    }
    for (const auto& session : *sessions) {
      if (session.state != platform::MicSessionState::Active || session.pid == own_pid) continue;
      if (auto platform = classify_mic_session_process(*layers_.processes, session.pid)) {
        entries.push_back({session.pid, *platform, std::nullopt});
      }
    }
  }
  // One failed device out of two still gives a snapshot from the other. The check for an empty
  // list matters because 0 failures of 0 devices would otherwise read as a total failure, and the
  // cache would never empty once the last microphone is unplugged.
  if (!endpoints->empty() && failed == endpoints->size()) {
    diagnostic("all {} capture devices failed to enumerate; preserving cache", endpoints->size());
    return std::nullopt;
  }
  std::set<std::uint32_t> seen;
  // A process can have sessions on several devices; the first entry stays, so pids 10, 20, 10
  // become 10, 20.
  std::erase_if(entries, [&](const Entry& e) { return !seen.insert(e.pid).second; });
  return entries;
}

void MeetingDetector::classify_by_windows(std::vector<Entry>& entries) {
  // The windows and the parent map are read only when an entry needs them.
  const bool needs_probe = std::ranges::any_of(entries, [](const Entry& e) {
    return e.platform == MeetingPlatform::Unknown || records::is_browser_platform(e.platform);
  });
  if (!needs_probe) return;
  const auto context = build_window_probe_context(*layers_.windows, *layers_.processes);
  // Unknown processes first: Meet, Other with their name, or dropped.
  std::vector<Entry> kept;
  for (auto& entry : entries) {
    if (entry.platform != MeetingPlatform::Unknown) {
      kept.push_back(std::move(entry));
      continue;
    }
    auto result = probe_meeting_window(context, entry.pid, *layers_.processes, meet_host_);
    // A dropped process never enters the cache, so it is probed again on the next tick and can
    // still appear once it opens a window.
    if (!result) continue;
    if (result->is_meet) {
      entry.platform = MeetingPlatform::Meet;
    } else if (result->name) {
      entry.platform = MeetingPlatform::Other;
      entry.name = std::move(result->name);
    } else {
      continue;
    }
    kept.push_back(std::move(entry));
  }
  entries = std::move(kept);
  // Then the browsers: a Meet title makes the tab's meeting Meet.
  for (auto& entry : entries) {
    // Browsers are not dropped here: without a Meet title, or without any probe result, the entry
    // keeps its browser platform.
    if (!records::is_browser_platform(entry.platform)) continue;
    auto result = probe_meeting_window(context, entry.pid, *layers_.processes, meet_host_);
    if (result && result->is_meet) entry.platform = MeetingPlatform::Meet;
  }
}

void MeetingDetector::tick() {
  std::vector<std::uint32_t> cached;
  for (const auto& [pid, app] : cache_) cached.push_back(pid);
  diagnostic("Polling for active meetings (cached pids = [{}])", fmt::join(cached, ", "));

  auto entries = snapshot();
  if (!entries) {
    log::warn(kDetectorLogTarget, "[meeting_detector] WASAPI snapshot failed; preserving cache for this tick.");
    return;
  }
  classify_by_windows(*entries);

  std::set<std::uint32_t> current;
  for (const auto& entry : *entries) current.insert(entry.pid);
  for (auto& entry : *entries) {
    // The platform is fixed when a pid first appears. A browser that shows a Meet title only
    // later, while still holding the microphone, sends no second event.
    if (cache_.contains(entry.pid)) continue;
    log::info(kDetectorLogTarget, "Microphone in use by {} (pid={}).", shown_name(entry.name, entry.platform),
              entry.pid);
    (void)events_.send({MeetingDetectionEvent::Kind::Appeared, entry.platform, entry.pid, entry.name});
    // The name is moved only now, after the log line and the event have used it.
    cache_.emplace(entry.pid, DetectedMeetingApp{entry.platform, std::move(entry.name)});
  }
  // Gone pids are reported after new ones: with 10 cached and only 20 in the snapshot, 20 appears
  // first, then 10 vanishes. The event takes its platform and name from the cache, so it matches
  // the appeared event.
  for (auto it = cache_.begin(); it != cache_.end();) {
    if (current.contains(it->first)) {
      ++it;
      continue;
    }
    log::info(kDetectorLogTarget, "Microphone released by {} (pid={}).", shown_name(it->second.name, it->second.platform),
              it->first);
    (void)events_.send({MeetingDetectionEvent::Kind::Vanished, it->second.platform, it->first, it->second.name});
    it = cache_.erase(it);
  }
}

}  // namespace tolvex::detection
