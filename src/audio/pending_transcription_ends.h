// audio/pending_transcription_ends: the registry of deferred live-
// transcription ends: the processors of stopped recordings whose consumers
// stay open until the recording's upload is finished.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "audio/processor.h"
#include "runtime/executor.h"
#include "runtime/sync.h"

namespace tolvex::audio {

inline constexpr std::string_view kPendingTranscriptionEndsLogTarget =
    "tolvex_desktop::audio::pending_transcription_ends";

// An async mutex over a map from session id to the `SharedAudioProcessor` of
// a stopped recording. The recorder's stop registers an entry; the upload
// side later locks the registry, takes the session's entry and closes its
// consumers while still holding the lock (lock order: this registry, then
// the processor's consumer list). One entry per session: a second
// registration for the same session replaces the first.
//
// Threading: runtime tasks.
//
//   co_await ends.register_end(session_id, processor);
//   auto locked = co_await ends.lock();
//   if (auto p = locked.take(session_id)) co_await p->close_consumers();
class PendingTranscriptionEnds {
 public:
  // The registry while locked; the lock is released with it.
  class Locked {
   public:
    // Removes the session's entry and returns its processor; null when the
    // session has none.
    [[nodiscard]] std::shared_ptr<SharedAudioProcessor> take(std::string_view session_id);

   private:
    friend class PendingTranscriptionEnds;
    Locked(PendingTranscriptionEnds& owner, runtime::AsyncMutex::Guard guard)
        : owner_(&owner), guard_(std::move(guard)) {}
    PendingTranscriptionEnds* owner_;
    runtime::AsyncMutex::Guard guard_;
  };

  // Adds the entry and logs "[PendingTranscriptionEnds] Registered deferred
  // close for session " + the id.
  runtime::Awaitable<void> register_end(std::string session_id, std::shared_ptr<SharedAudioProcessor> processor);
  runtime::Awaitable<Locked> lock();

 private:
  runtime::AsyncMutex mutex_;
  std::map<std::string, std::shared_ptr<SharedAudioProcessor>, std::less<>> entries_;  // guarded by mutex_
};

}  // namespace tolvex::audio
