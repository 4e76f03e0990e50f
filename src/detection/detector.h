// detection/detector: the meeting detector: once a second, which other
// processes hold a microphone and which of them are meeting apps; appeared
// and vanished events on a channel.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "detection/meeting_platform.h"
#include "platform/mic_sessions.h"
#include "platform/processes.h"
#include "platform/top_level_windows.h"
#include "runtime/channels.h"

namespace tolvex::detection {

// The host name of the web meeting app, looked for in window titles.
inline constexpr std::string_view kDefaultMeetHost = "meet.google.com";

// The OS layers the detector reads.
struct DetectorLayers {
  std::shared_ptr<platform::MicSessions> mic;
  std::shared_ptr<platform::Processes> processes;
  std::shared_ptr<platform::TopLevelWindows> windows;
};

// What the window probe looks at, built at most once per tick: the titles of
// each process's visible top-level windows (in stacking order), the parent of
// each process, and this process's id.
struct WindowProbeContext {
  std::map<std::uint32_t, std::vector<std::string>> titles;
  std::map<std::uint32_t, std::uint32_t> parents;
  std::uint32_t own_pid = 0;
};

struct WindowProbeResult {
  std::optional<std::string> name;
  bool is_meet = false;
  friend bool operator==(const WindowProbeResult&, const WindowProbeResult&) = default;
};

// Reads the windows and the parent map; failures leave the maps as far as
// they were filled.
[[nodiscard]] WindowProbeContext build_window_probe_context(platform::TopLevelWindows& windows,
                                                            platform::Processes& processes);

// Looks for a window in the process chain of `pid` (the process, its parent,
// its grandparent): none when the chain holds this program or no process of
// it has a window (or the owner is the snipping tool). Otherwise the owner's
// name (its executable's description, else its file stem with the first
// character upper-cased) and whether one of the owner's titles shows the web
// meeting app ("Meet - ", "Meet — ", "Google Meet" or `meet_host`).
[[nodiscard]] std::optional<WindowProbeResult> probe_meeting_window(const WindowProbeContext& context,
                                                                    std::uint32_t pid,
                                                                    platform::Processes& processes,
                                                                    std::string_view meet_host);

struct DetectedMeetingApp {
  MeetingPlatform platform = MeetingPlatform::Unknown;
  std::optional<std::string> name;
};

// The detector's state and its tick. The cache holds exactly the pids whose
// appeared event was sent and whose vanished event was not yet.
//
// Threading: one thread, the detector's own (`run`), or a test calling `tick`.
//
//   auto [tx, rx] = runtime::unbounded_channel<MeetingDetectionEvent>();
//   MeetingDetector detector(layers, std::string(kDefaultMeetHost), std::move(tx));
//   detector.run(stop);   // until the stop is requested
class MeetingDetector {
 public:
  MeetingDetector(DetectorLayers layers, std::string meet_host,
                  runtime::UnboundedSender<MeetingDetectionEvent> events);

  // The thread body: prepares the thread (a failure is logged and ends it),
  // ticks at once, then sleeps a second on the process clock, ends when the
  // stop was requested, ticks again, and so on.
  void run(const std::stop_token& stop);
  // One snapshot of the microphone sessions and the events it implies. A
  // failed snapshot logs one warning and leaves the cache as it was.
  void tick();
  [[nodiscard]] const std::map<std::uint32_t, DetectedMeetingApp>& cache() const { return cache_; }

 private:
  struct Entry {
    std::uint32_t pid;
    MeetingPlatform platform;
    std::optional<std::string> name;
  };
  [[nodiscard]] std::optional<std::vector<Entry>> snapshot();
  void classify_by_windows(std::vector<Entry>& entries);

  DetectorLayers layers_;
  std::string meet_host_;
  runtime::UnboundedSender<MeetingDetectionEvent> events_;
  std::map<std::uint32_t, DetectedMeetingApp> cache_;
};

}  // namespace tolvex::detection
