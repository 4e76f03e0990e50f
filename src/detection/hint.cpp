/*
 * Keeps the platforms holding the microphone in the order of their last gain, so the most recent
 * one is always the last entry.
 */
#include "detection/hint.h"

#include <algorithm>

namespace tolvex::detection {

void MicMeetingPlatformHint::record_event(const MeetingDetectionEvent& event) {
  std::lock_guard lock(mutex_);
  auto it = std::ranges::find(entries_, event.platform, &MicHintEntry::platform);
  if (event.kind == MeetingDetectionEvent::Kind::Appeared) {
    // This goes by the enum's order. A vanished event for a platform beyond Edge finds no entry
    // and changes nothing.
    if (static_cast<int>(event.platform) > static_cast<int>(MeetingPlatform::Edge)) return;
    MicHintEntry entry{event.platform, {}};
    if (it != entries_.end()) {
      // The old entry is taken out with its pids before it is added again: [Zoom{1}, Edge{2}] plus
      // Zoom pid 3 becomes [Edge{2}, Zoom{1, 3}].
      entry = std::move(*it);
      entries_.erase(it);
    }
    entry.pids.insert(event.pid);
    entries_.push_back(std::move(entry));
    return;
  }
  if (it != entries_.end()) it->pids.erase(event.pid);
  std::erase_if(entries_, [](const MicHintEntry& e) { return e.pids.empty(); });
}

std::optional<MeetingPlatform> MicMeetingPlatformHint::current() const {
  std::lock_guard lock(mutex_);
  if (entries_.empty()) return std::nullopt;
  return entries_.back().platform;
}

std::vector<MicHintEntry> MicMeetingPlatformHint::entries() const {
  std::lock_guard lock(mutex_);
  return entries_;
}

void MicMeetingPlatformHint::clear() {
  std::lock_guard lock(mutex_);
  entries_.clear();
}

}  // namespace tolvex::detection
