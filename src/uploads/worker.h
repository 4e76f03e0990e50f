// uploads/worker: the upload of one queue item and the queue's tick, which
// picks the most urgent item, uploads it and turns the outcome into a change
// of the stored list; and `UploadQueueOrchestrator`, the background service
// whose loop runs the tick every 5 seconds while a user is signed in.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "audio/pending_transcription_ends.h"
#include "backend/api_client.h"
#include "base/error.h"
#include "core/background_service.h"
#include "core/current_user.h"
#include "media/m4a_concatenator.h"
#include "media/mp4_tags.h"
#include "records/queue_item.h"
#include "runtime/executor.h"
#include "uploads/queue_store.h"
#include "uploads/recording_files.h"
#include "uploads/requests.h"
#include "uploads/uploads.h"

namespace tolvex::uploads {

inline constexpr std::string_view kUploadQueueServiceName = "upload_queue_orchestrator";
inline constexpr std::chrono::seconds kUploadQueuePeriod{5};
// A recording this old (by its start) is not uploaded any more.
inline constexpr std::chrono::seconds kUploadMaxAge{32'400};
// Failed attempts after which an item is discarded.
inline constexpr std::uint32_t kMaxFailedAttempts = 3;

// What the item upload and the tick work with, resolved once at set-up.
struct UploadWorkerNeighbours {
  std::shared_ptr<PersistentUploadQueue> queue;
  std::shared_ptr<backend::TolvexApiClient> api;
  std::shared_ptr<FrameUploader> frames;
  // The signed-in user: an item is uploaded only while its owner is signed
  // in; null: only items without an owner are uploaded.
  std::shared_ptr<core::CurrentUser> user;
  // The deferred transcription ends; null when none are registered.
  std::shared_ptr<audio::PendingTranscriptionEnds> transcription_ends;
  // The segment merge and the MP4 tags; null in a build without them (the
  // merge then fails, so the last segment is uploaded and every segment
  // kept, and no file is tagged).
  std::shared_ptr<media::M4aConcatenator> concatenator;
  std::shared_ptr<media::Mp4Tags> tags;
  SettingsReader settings;
  StorageUploadOptions storage;
  // The folders the program writes recordings to: only segments inside them
  // are merged (and deleted afterwards); a segment path elsewhere is left
  // alone.
  std::vector<std::filesystem::path> recording_folders;
};

// The item upload and the tick. One tick runs at a time (the queue's
// processing lock is held for a whole tick, the upload included); the file
// work (merge, rename, tag, moves) runs on the blocking pool. Every change
// that must survive a crash or a retry is stored at once through the queue:
// the merged or renamed path, the session found or made for an offline
// recording, the registration id (made once per item, before its first
// registration, and kept for every retry), and the mark that the recording
// is registered.
//
// Threading: runtime tasks.
//
//   auto worker = std::make_shared<UploadQueueWorker>(neighbours);
//   auto ticked = co_await worker->process_next_item_in_queue();
class UploadQueueWorker {
 public:
  explicit UploadQueueWorker(UploadWorkerNeighbours neighbours);

  // One attempt for `item` (a copy; the stored entry is changed only through
  // the queue's operations). Success, or the outcome as an error whose type
  // tells the tick what to do.
  [[nodiscard]] runtime::Awaitable<UploadResult> upload_item(records::QueueItem item);
  // A Defer outcome while raw frames of the session wait on disk.
  [[nodiscard]] runtime::Awaitable<std::optional<records::UploadQueueError>> defer_if_frames_pending(
      std::string session_id);
  // One tick. Fails with a store error (the loop logs it at debug level).
  [[nodiscard]] runtime::Awaitable<Result<void>> process_next_item_in_queue();

 private:
  // The file to upload: the consolidated file, or the segments merged into
  // "merged-<item id>.m4a" beside the last one (an earlier attempt's merge is
  // adopted), or the last segment when the merge fails.
  [[nodiscard]] runtime::Awaitable<std::filesystem::path> working_file(const records::QueueItem& item);
  [[nodiscard]] runtime::Awaitable<void> finalize(records::QueueItem item);
  [[nodiscard]] FileReports reports() const { return FileReports{neighbours_.queue->reporter().get()}; }

  UploadWorkerNeighbours neighbours_;
};

// The upload queue's background service: "upload_queue_orchestrator", a
// 5-second loop of `process_next_item_in_queue` (a failed tick is logged at
// debug level "[background_manager] upload queue tick failed: <error>"),
// started by the sign-in group.
class UploadQueueOrchestrator final : public core::BackgroundService {
 public:
  UploadQueueOrchestrator(runtime::Runtime& runtime, std::shared_ptr<UploadQueueWorker> worker)
      : runtime_(runtime), worker_(std::move(worker)) {}

  void start(std::stop_token stop) override;
  [[nodiscard]] bool requires_auth() const override { return true; }

 private:
  runtime::Runtime& runtime_;
  std::shared_ptr<UploadQueueWorker> worker_;
};

}  // namespace tolvex::uploads
