// detection/hint: which meeting platforms hold the microphone right now and
// which of them took it last.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "detection/meeting_platform.h"

namespace tolvex::detection {

struct MicHintEntry {
  MeetingPlatform platform = MeetingPlatform::Unknown;
  std::set<std::uint32_t> pids;
  friend bool operator==(const MicHintEntry&, const MicHintEntry&) = default;
};

// An ordered list of entries, at most one per platform, none empty; only Zoom
// to Edge get one; the last entry is the platform that most recently gained a
// microphone-holding process. One per application, changed only by the
// meeting detector manager, one event at a time.
//
// Threading: any thread; every operation takes the hint's own lock for its
// whole duration.
//
//   hint->record_event(event);
//   if (auto platform = hint->current()) ...
class MicMeetingPlatformHint {
 public:
  // Appeared (Zoom to Edge): the platform's entry gains the pid and moves to
  // the end. Vanished: the pid leaves its platform's entry; empty entries go.
  void record_event(const MeetingDetectionEvent& event);
  // The platform of the last entry; none when there is none.
  [[nodiscard]] std::optional<MeetingPlatform> current() const;
  [[nodiscard]] std::vector<MicHintEntry> entries() const;
  // Empties the list (a detector starts and will report every holder anew).
  void clear();

 private:
  mutable std::mutex mutex_;  // guards entries_
  std::vector<MicHintEntry> entries_;
};

}  // namespace tolvex::detection
