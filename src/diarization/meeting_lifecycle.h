// diarization: speaker identification during a meeting recording. For now
// the lifecycle slot the recording manager keeps and the interface that
// starts and stops the lifecycle of one recording.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

namespace tolvex::host {
class AppHost;
}
namespace tolvex::detection {
class MicMeetingPlatformHint;
}

namespace tolvex::diarization {

// The running speaker-identification lifecycle of one recording; ended by
// the lifecycle's `stop` (or when dropped).
class RunningLifecycle {
 public:
  virtual ~RunningLifecycle() = default;
};

// What the recording manager keeps for speaker identification: the
// application, the microphone-platform hint and, under `mutex`, the running
// lifecycle (empty when built). Only the lifecycle fills and empties `running`.
struct LifecycleSlot {
  LifecycleSlot(host::AppHost& host_app, std::shared_ptr<detection::MicMeetingPlatformHint> platform_hint)
      : app(host_app), hint(std::move(platform_hint)) {}

  host::AppHost& app;
  std::shared_ptr<detection::MicMeetingPlatformHint> hint;
  std::mutex mutex;                            // guards running
  std::unique_ptr<RunningLifecycle> running;  // guarded by mutex
};

// Starts and stops the speaker-identification lifecycle of a recording.
// Registered in the host registry under this interface; the recording manager
// skips both calls when none is registered.
//
// Threading: any thread; never waits and never fails.
//
//   if (auto lifecycle = app.try_state<diarization::MeetingLifecycle>()) lifecycle->start(slot);
class MeetingLifecycle {
 public:
  virtual ~MeetingLifecycle() = default;
  // Starts the lifecycle for the new recording when its gate is on.
  virtual void start(LifecycleSlot& slot) = 0;
  // Stops the lifecycle of the recording when one runs.
  virtual void stop(LifecycleSlot& slot) = 0;
};

}  // namespace tolvex::diarization
