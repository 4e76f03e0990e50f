// detection/mic_detach: the per-recording mic-detach tracker as the recording
// manager calls it.
#pragma once

#include <vector>

#include "detection/meeting_platform.h"
#include "runtime/executor.h"

namespace tolvex::detection {

// Tracks, for the running recording, which meeting apps hold the microphone
// and whether one let go of it. Each operation takes the tracker's own async
// lock for its duration and releases it before returning.
//
// Threading: any task.
//
//   co_await tracker->reset();
//   co_await tracker->on_recording_started();
//   auto apps = co_await tracker->meeting_apps();
class MicDetachTracker {
 public:
  virtual ~MicDetachTracker() = default;
  // Marks a recording active from now, takes the current microphone holders
  // as the recording's meeting apps and clears the detached platform. Logs
  // "[mic-detach] recording started; apps holding at start = ..." at info level.
  virtual runtime::Awaitable<void> on_recording_started() = 0;
  // The meeting apps seen holding the microphone during the recording.
  virtual runtime::Awaitable<std::vector<MeetingPlatform>> meeting_apps() = 0;
  // Ends the per-recording tracking: no start instant, inactive, no holders,
  // no detached platform; the generation counter moves on.
  virtual runtime::Awaitable<void> reset() = 0;
};

}  // namespace tolvex::detection
