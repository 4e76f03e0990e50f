// diarization/recording_hook: what the recording flow starts beside a
// running recording for speaker identification, and stops once the
// recording's outcome is known.
#pragma once

#include <memory>

namespace tolvex::diarization {

// The speaker identification of one recording, running; `stop` ends it.
//
// Threading: `stop` may block (it joins the work it started), so the
// recording flow calls it on the blocking pool, once.
class RecordingHook {
 public:
  virtual ~RecordingHook() = default;
  virtual void stop() = 0;
};

// Starts the hook of a recording, when its gates are on.
//
// Threading: any thread; never waits.
//
//   auto hook = factory->start();           // the Recording step begins to wait
//   ...                                     // the outcome arrives
//   if (hook) co_await rt.spawn_blocking([&] { hook->stop(); });
class RecordingHookFactory {
 public:
  virtual ~RecordingHookFactory() = default;
  // None when speaker identification does not run for this recording.
  [[nodiscard]] virtual std::unique_ptr<RecordingHook> start() = 0;
};

}  // namespace tolvex::diarization
