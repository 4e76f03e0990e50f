// uploads/queue_store: the persistent upload queue: its list of items in
// "uploads.dat", the operations that read and change it, the two events that
// tell the web UI about it, the processing lock with the drain actions, the
// cancelled sessions and the queue's error reports.
#pragma once

#include <atomic>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/online_status.h"
#include "base/error.h"
#include "core/error_reporter.h"
#include "host/events.h"
#include "host/store.h"
#include "json/value.h"
#include "records/queue_item.h"
#include "runtime/executor.h"
#include "runtime/sync.h"
#include "uploads/uploads.h"

namespace tolvex::uploads {

inline constexpr std::string_view kUploadQueueTarget = "tolvex_desktop::services::upload_queue";
inline constexpr std::string_view kUploadsStoreName = "uploads.dat";
inline constexpr std::string_view kUploadQueueKey = "upload_queue";
// Stored elements that cannot be read are kept here, never dropped.
inline constexpr std::string_view kUnreadableItemsKey = "upload_queue_unreadable";
inline constexpr std::string_view kQueueUpdatedEvent = "upload-queue-updated";
inline constexpr std::string_view kItemUpdatedEvent = "upload-queue-item-updated";

// An item as the web UI sees it: the item's JSON object followed by
// "frames_pending" (raw frames of its session still wait on disk).
struct QueueItemView {
  records::QueueItem item;
  bool frames_pending = false;

  // Fails only for a path that is not UTF-8.
  [[nodiscard]] Result<json::Value> to_value() const;
};

// The outcome of an upload attempt or of a store change the upload makes.
using UploadResult = std::expected<void, records::UploadQueueError>;

// `UploadQueueError::new`: `occurred_at` is now (the process clock, whole
// Unix seconds); `general` is a GeneralError without a session.
[[nodiscard]] records::UploadQueueError queue_error(records::UploadQueueErrorType type, std::string reason,
                                                    std::optional<std::string> resolved_session_id);
[[nodiscard]] records::UploadQueueError general_error(std::string reason);

// The queue of recordings that wait for upload. The list lives in the store
// file "uploads.dat" under "upload_queue" and is never cached: every
// operation reads it from the store, changes it and writes it back as one
// `Store::update` (under the store's lock, on the blocking pool), so that
// concurrent writers (the web UI's commands, the recording hand-over, the
// tick) never lose each other's change. No update spans an await or an
// emit; events are emitted after the update returned.
//
// Reading: every element is read as a `LegacyQueueItem` and migrated; an
// element that cannot be read is moved, with the next write (a read that
// finds one writes at once), to the array "upload_queue_unreadable" and
// logged at warning level, so it is never lost. A stored `Uploading` (only
// another version writes it) reads as `Pending`, so a crash during an upload
// never loses the item.
//
// The processing lock (the mutex of the drain actions) is held by the tick for
// a whole tick; the order is always processing lock, then cancelled sessions.
//
// Threading: any task; the store work runs on the runtime's blocking pool.
//
//   auto queue = PersistentUploadQueue::open(stores, {.events = app.events(), ...});
//   auto item = co_await (*queue)->add_item(records::RecordingSource::segmented(paths), metadata, user_id);
class PersistentUploadQueue final : public UploadQueue {
 public:
  struct Neighbours {
    host::Events& events;
    runtime::Runtime& runtime;
    std::shared_ptr<backend::OnlineStatusService> online_status;
    // Receives the queue's error events and warning reports; null: none.
    std::shared_ptr<core::ErrorReporter> reporter;
  };
  // Something the tick runs once the stored list is empty (the quit command's exit).
  using DrainAction = std::function<void()>;

  // Opens "uploads.dat" of `stores` and creates "upload_queue" as an empty
  // array when absent (a failed save of that is ignored). Fails with
  // "failed to open uploads store: <cause>".
  [[nodiscard]] static Result<std::shared_ptr<PersistentUploadQueue>> open(host::Stores& stores, Neighbours neighbours);

  PersistentUploadQueue(std::shared_ptr<host::Store> store, Neighbours neighbours);

  // The frame uploader whose pending frames the views report; set once it
  // exists (it is made after the queue). Without one every view says false.
  void attach_frames(std::shared_ptr<FrameUploader> frames);

  // The stored list in stored order.
  [[nodiscard]] runtime::Awaitable<Result<std::vector<records::QueueItem>>> get_all_items();
  // Replaces the stored list. Errors: "serialize queue failed: <cause>" (a path
  // that is not UTF-8), "failed to save queue: <cause>".
  [[nodiscard]] runtime::Awaitable<Result<void>> save_items(std::vector<records::QueueItem> items);
  // Runs `change` on the freshly read list inside one store update and saves
  // when it answers true. Answers the list as it stands afterwards.
  using Change = std::function<bool(std::vector<records::QueueItem>&)>;
  [[nodiscard]] runtime::Awaitable<Result<std::vector<records::QueueItem>>> edit(Change change);

  // UploadQueue: a new Pending item appended, then "upload-queue-updated".
  [[nodiscard]] runtime::Awaitable<Result<records::QueueItem>> add_item(records::RecordingSource source,
                                                                         records::RecordingMetadata metadata,
                                                                         std::optional<std::string> owner) override;
  // Sets the first item with `id` back to Pending when it is Failed (its error
  // dropped, `retry_count` kept); an item that is pending or uploading is left
  // as it is. Emits "upload-queue-updated" in any case.
  [[nodiscard]] runtime::Awaitable<Result<void>> retry_failed_item(records::Uuid id);
  // Drops every item with `id`, then emits "upload-queue-updated".
  [[nodiscard]] runtime::Awaitable<Result<void>> remove_item(records::Uuid id);
  // Sets the title of the first item with `id` and emits; no match: nothing.
  [[nodiscard]] runtime::Awaitable<Result<void>> rename_item(records::Uuid id, std::string title);
  // Drops every item of the backend session and answers them, in order;
  // emits "upload-queue-updated" when one was dropped.
  [[nodiscard]] runtime::Awaitable<Result<std::vector<records::QueueItem>>> remove_session_items(
      std::string session_id);

  // The item upload's changes of the first item with `id` (no match: success,
  // nothing saved). The last three answer a store failure as a GeneralError.
  [[nodiscard]] runtime::Awaitable<Result<void>> update_item_source(records::Uuid id, std::filesystem::path path);
  [[nodiscard]] runtime::Awaitable<UploadResult> mark_recording_uploaded(records::Uuid id);
  [[nodiscard]] runtime::Awaitable<UploadResult> set_session_id(records::Uuid id,
                                                                std::optional<std::string> session_id);
  [[nodiscard]] runtime::Awaitable<UploadResult> set_recording_id(records::Uuid id, std::string recording_id);

  // The views of `items` (the frame store is asked on the blocking pool).
  [[nodiscard]] runtime::Awaitable<std::vector<QueueItemView>> views(std::vector<records::QueueItem> items);
  // "upload-queue-updated" to every window with the views of `items`.
  [[nodiscard]] runtime::Awaitable<void> emit_queue_updated(std::vector<records::QueueItem> items);
  // "upload-queue-item-updated" with one item object.
  void emit_item_updated(const records::QueueItem& item);

  // Cancelled sessions: the delete commands add, the upload tests, the tick removes.
  [[nodiscard]] runtime::Awaitable<void> cancel_session(std::string session_id);
  [[nodiscard]] runtime::Awaitable<bool> is_cancelled(std::string session_id);
  [[nodiscard]] runtime::Awaitable<void> forget_cancelled(std::string session_id);

  // The processing lock, held by the tick for a whole tick.
  [[nodiscard]] runtime::Awaitable<runtime::AsyncMutex::Guard> processing_lock();
  // Appends an action (waits for the processing lock, so for a running tick).
  [[nodiscard]] runtime::Awaitable<void> push_drain_action(DrainAction action);
  // The oldest action; to be called while holding the processing lock.
  [[nodiscard]] std::optional<DrainAction> take_drain_action(const runtime::AsyncMutex::Guard& held);

  // Reports, each with tags of its own: a warning "[process_next_item_in_queue]:
  // Upload item expired" (tags item_id, error_type), a warning
  // "[process_next_item_in_queue]: Discarding upload item" (session_id,
  // discard_reason), and the error event "upload_queue: session association
  // failed: <error>" (also logged at error level).
  void report_item_expired(const records::Uuid& item_id, records::UploadQueueErrorType type);
  void report_item_discarded(const std::string& session_id, records::UploadQueueErrorType type);
  void report_session_association_failed(const std::string& session_id, const std::string& user_event_group_id,
                                         const std::string& error);
  // Logs `text` at error level under the queue's target and reports it.
  void error_event(const std::string& text);

  [[nodiscard]] backend::OnlineStatusService& online_status() const { return *neighbours_.online_status; }
  [[nodiscard]] runtime::Runtime& runtime() const { return neighbours_.runtime; }
  [[nodiscard]] host::Events& events() const { return neighbours_.events; }
  [[nodiscard]] const std::shared_ptr<core::ErrorReporter>& reporter() const { return neighbours_.reporter; }

 private:
  // The edit itself, on the calling thread: one store update.
  [[nodiscard]] Result<std::vector<records::QueueItem>> edit_now(const Change& change);

  std::shared_ptr<host::Store> store_;
  Neighbours neighbours_;
  std::atomic<std::shared_ptr<FrameUploader>> frames_;

  runtime::AsyncMutex processing_;      // the processing lock
  std::deque<DrainAction> drain_actions_;  // guarded by processing_
  runtime::AsyncMutex cancelled_mutex_;
  std::set<std::string, std::less<>> cancelled_sessions_;  // guarded by cancelled_mutex_
};

}  // namespace tolvex::uploads
