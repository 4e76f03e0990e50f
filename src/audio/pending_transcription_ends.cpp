/*
 * Passes a stopped recording's processor from the task that registers it to the one that closes
 * its consumers, through a map touched only under an async mutex.
 */
#include "audio/pending_transcription_ends.h"

#include "log/log.h"

namespace tolvex::audio {

std::shared_ptr<SharedAudioProcessor> PendingTranscriptionEnds::Locked::take(std::string_view session_id) {
  auto it = owner_->entries_.find(session_id);
  if (it == owner_->entries_.end()) return nullptr;
  // Moved out first, because the erase destroys the element.
  auto processor = std::move(it->second);
  owner_->entries_.erase(it);
  return processor;
}

runtime::Awaitable<void> PendingTranscriptionEnds::register_end(std::string session_id,
                                                                std::shared_ptr<SharedAudioProcessor> processor) {
  auto guard = co_await mutex_.lock();
  log::info(kPendingTranscriptionEndsLogTarget, "[PendingTranscriptionEnds] Registered deferred close for session {}",
            session_id);
  entries_.insert_or_assign(std::move(session_id), std::move(processor));
}

runtime::Awaitable<PendingTranscriptionEnds::Locked> PendingTranscriptionEnds::lock() {
  auto guard = co_await mutex_.lock();
  // The guard moves into the result, so the mutex stays held after this coroutine ends.
  co_return Locked(*this, std::move(guard));
}

}  // namespace tolvex::audio
