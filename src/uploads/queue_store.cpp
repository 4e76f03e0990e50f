/*
 * Keeps the upload queue as one JSON array in a store and turns every read or change of it into a
 * single read, change and write-back step. The operations build a small function over the item
 * list and hand it to edit, which runs edit_now on the blocking pool; that one reads the stored
 * elements, applies the function and saves when something changed. The list is not held in memory,
 * so the fresh list that edit answers is what the operations pass on to emit_queue_updated. Beside
 * the list, the object keeps two pieces of memory-only state, the cancelled sessions and the drain
 * actions, each under its own async mutex.
 */
#include "uploads/queue_store.h"

#include <chrono>
#include <utility>

#include "json/debug.h"
#include "json/record.h"
#include "json/writer.h"
#include "log/log.h"
#include "records/legacy_queue_item.h"
#include "runtime/clock.h"

namespace tolvex::uploads {

namespace {

using records::QueueItem;
using records::UploadQueueError;
using records::UploadQueueErrorType;

// Rounds down to whole seconds, so 12.9 s gives 12. The time comes from the runtime's clock, not
// straight from the system clock.
std::int64_t unix_seconds_now() {
  return std::chrono::floor<std::chrono::seconds>(runtime::clock().utc_now()).time_since_epoch().count();
}

// What reading the stored value gave: the items, and the stored elements
// (or a whole stored value that is no array) that could not be read.
struct Read {
  std::vector<QueueItem> items;
  // Elements are copied here exactly as stored, so setting them aside loses none of their content.
  json::Array unreadable;
  // One message per entry of `unreadable`, in the same order.
  std::vector<std::string> errors;
};

// Only reads: `entries` stays as it is, and edit_now decides whether anything is written. A
// missing key gives an empty result, the same as an empty queue.
Read read_items(const json::Object& entries) {
  Read out;
  const json::Value* stored = entries.find(kUploadQueueKey);
  if (stored == nullptr) return out;
  const json::Array* elements = stored->as_array();
  if (elements == nullptr) {
    // The whole value counts as one unreadable element. As that makes edit_now write, a proper
    // array takes its place under the queue key.
    out.unreadable.push_back(*stored);
    out.errors.emplace_back("the stored queue is not an array");
    return out;
  }
  for (const json::Value& element : *elements) {
    auto legacy = json::from_value<records::LegacyQueueItem>(element);
    if (!legacy) {
      out.unreadable.push_back(element);
      out.errors.push_back(legacy.error().message());
      // One bad element does not stop the reading; the items around it keep their relative order.
      continue;
    }
    QueueItem item = QueueItem::from_legacy(std::move(*legacy));
    // Only another version stores Uploading: an attempt that ended with its
    // process. The item waits again.
    if (std::holds_alternative<records::UploadStatus::Uploading>(item.status.value)) {
      // This alone does not count as a change: the stored element keeps its old status until some
      // other reason makes edit_now write the list.
      item.status.value = records::UploadStatus::Pending{};
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

// All or nothing: the first item that cannot be converted ends the conversion, so a shortened list
// is never handed back for saving.
Result<json::Value> items_value(const std::vector<QueueItem>& items) {
  json::Array array;
  array.reserve(items.size());
  for (const QueueItem& item : items) {
    auto value = json::to_value(item);
    if (!value) return fail("serialize queue failed: " + value.error().message());
    array.push_back(std::move(*value));
  }
  return json::Value(std::move(array));
}

// The pointer goes into the vector, so it is valid only until the vector grows, shrinks or is
// replaced. Null when no item matches.
QueueItem* find(std::vector<QueueItem>& items, const records::Uuid& id) {
  for (auto& item : items) {
    if (item.id == id) return &item;
  }
  return nullptr;
}

// Drops the list and keeps only the error's message, for callers that need just success or
// failure.
UploadResult as_upload_result(const Result<std::vector<QueueItem>>& edited) {
  if (!edited) return std::unexpected(general_error(edited.error().message()));
  return {};
}

}  // namespace

UploadQueueError queue_error(UploadQueueErrorType type, std::string reason,
                             std::optional<std::string> resolved_session_id) {
  return UploadQueueError{type, std::move(reason), unix_seconds_now(), std::move(resolved_session_id)};
}

UploadQueueError general_error(std::string reason) {
  return queue_error(UploadQueueErrorType::GeneralError, std::move(reason), std::nullopt);
}

Result<json::Value> QueueItemView::to_value() const {
  auto value = json::to_value(item);
  if (!value) return value;
  // Relies on an item converting to a JSON object; the flag is added to that object rather than
  // wrapped around it.
  value->as_object()->set("frames_pending", json::Value(frames_pending));
  return value;
}

Result<std::shared_ptr<PersistentUploadQueue>> PersistentUploadQueue::open(host::Stores& stores,
                                                                          Neighbours neighbours) {
  auto store = stores.open(kUploadsStoreName);
  if (!store) return fail(store.error().with_context("failed to open uploads store"));
  auto queue = std::make_shared<PersistentUploadQueue>(std::move(*store), std::move(neighbours));
  (void)queue->store_->update([](json::Object& entries) {
    // Answering false leaves an existing value alone, whatever its form. If the key could not be
    // created, read_items still takes its absence as an empty queue.
    if (entries.contains(kUploadQueueKey)) return false;
    entries.set(std::string(kUploadQueueKey), json::Value(json::Array{}));
    return true;
  });
  return queue;
}

PersistentUploadQueue::PersistentUploadQueue(std::shared_ptr<host::Store> store, Neighbours neighbours)
    : store_(std::move(store)), neighbours_(std::move(neighbours)) {}

// The pointer is atomic because views may load it on another task while it is being set.
void PersistentUploadQueue::attach_frames(std::shared_ptr<FrameUploader> frames) { frames_.store(std::move(frames)); }

// Carries out one edit and leaves its outcome in `answer`, filled inside the store update. For
// example, with three stored elements of which the second is unreadable, `change` sees two items;
// even if it answers false, the two are written back and the third moves to the unreadable array.
Result<std::vector<QueueItem>> PersistentUploadQueue::edit_now(const Change& change) {
  Result<std::vector<QueueItem>> answer = std::vector<QueueItem>{};
  std::vector<std::string> set_aside;
  auto saved = store_->update([&](json::Object& entries) -> bool {
    Read read = read_items(entries);
    // An empty function means a plain read. A change that answers false must leave the list as it
    // found it, because the list is still answered, and is still saved when unreadable elements
    // are present.
    const bool changed = change ? change(read.items) : false;
    if (!changed && read.unreadable.empty()) {
      answer = std::move(read.items);
      return false;
    }
    // Converted before either key is set, so a failure here leaves both stored arrays untouched.
    auto value = items_value(read.items);
    if (!value) {
      answer = fail(value.error());
      return false;
    }
    if (!read.unreadable.empty()) {
      json::Array kept;
      if (const json::Value* earlier = entries.find(kUnreadableItemsKey); earlier && earlier->as_array()) {
        // Elements set aside earlier stay in front and the new ones are appended, so repeated
        // passes add to the array instead of replacing it.
        kept = *earlier->as_array();
      }
      for (auto& element : read.unreadable) kept.push_back(std::move(element));
      entries.set(std::string(kUnreadableItemsKey), json::Value(std::move(kept)));
      set_aside = std::move(read.errors);
    }
    entries.set(std::string(kUploadQueueKey), std::move(*value));
    answer = std::move(read.items);
    return true;
  });
  // Logged once the store's lock is released (every log line is also an event).
  for (const auto& error : set_aside) {
    log::warn(kUploadQueueTarget,
              "[get_all_items]: Set aside an unreadable item of the Upload Queue under \"{}\": {}",
              kUnreadableItemsKey, error);
  }
  // A failed save takes precedence over `answer`, which by then may hold a list that never reached
  // the store.
  if (!saved) return fail("failed to save queue: " + saved.error().message());
  return answer;
}

// The job holds a bare `this`, so the queue must outlive it. References captured by `change` point
// into the calling coroutine, which stays suspended here until the job is done; that is what lets
// callers collect results through them.
runtime::Awaitable<Result<std::vector<QueueItem>>> PersistentUploadQueue::edit(Change change) {
  auto job = [this, change = std::move(change)] { return edit_now(change); };
  co_return co_await neighbours_.runtime.spawn_blocking(job);
}

runtime::Awaitable<Result<std::vector<QueueItem>>> PersistentUploadQueue::get_all_items() {
  // Goes through edit like the changes do, so even this read can write when it meets unreadable
  // elements.
  co_return co_await edit(Change());
}

runtime::Awaitable<Result<void>> PersistentUploadQueue::save_items(std::vector<QueueItem> items) {
  Change replace = [items = std::move(items)](std::vector<QueueItem>& stored) {
    // The old list is still read before it is replaced, so unreadable stored elements are set
    // aside rather than overwritten. No event follows.
    stored = items;
    return true;
  };
  auto edited = co_await edit(std::move(replace));
  if (!edited) co_return fail(edited.error());
  co_return Result<void>{};
}

runtime::Awaitable<Result<QueueItem>> PersistentUploadQueue::add_item(records::RecordingSource source,
                                                                      records::RecordingMetadata metadata,
                                                                      std::optional<std::string> owner) {
  QueueItem item;
  item.id = records::Uuid::new_v4();
  item.status.value = records::UploadStatus::Pending{};
  item.source = std::move(source);
  item.metadata = std::move(metadata);
  item.created_at = unix_seconds_now();
  item.owner = std::move(owner);
  // The function gets its own copy of the finished item, so the id and creation time answered to
  // the caller are the ones stored.
  Change append = [item](std::vector<QueueItem>& items) {
    items.push_back(item);
    return true;
  };
  auto edited = co_await edit(std::move(append));
  if (!edited) co_return fail(edited.error());
  co_await emit_queue_updated(std::move(*edited));
  co_return item;
}

runtime::Awaitable<Result<void>> PersistentUploadQueue::retry_failed_item(records::Uuid id) {
  Change retry = [id](std::vector<QueueItem>& items) {
    QueueItem* item = find(items, id);
    // Answering false skips the save, but the unchanged list still comes back and goes out with
    // the event.
    if (item == nullptr || !std::holds_alternative<records::UploadStatus::Failed>(item->status.value)) return false;
    item->status.value = records::UploadStatus::Pending{};
    return true;
  };
  auto edited = co_await edit(std::move(retry));
  if (!edited) co_return fail(edited.error());
  co_await emit_queue_updated(std::move(*edited));
  co_return Result<void>{};
}

runtime::Awaitable<Result<void>> PersistentUploadQueue::remove_item(records::Uuid id) {
  Change remove = [id](std::vector<QueueItem>& items) {
    // The count of erased items decides about the save: 0 means nothing needs writing.
    return std::erase_if(items, [&](const QueueItem& item) { return item.id == id; }) > 0;
  };
  auto edited = co_await edit(std::move(remove));
  if (!edited) co_return fail(edited.error());
  co_await emit_queue_updated(std::move(*edited));
  co_return Result<void>{};
}

runtime::Awaitable<Result<void>> PersistentUploadQueue::rename_item(records::Uuid id, std::string title) {
  // Needed because the answer of edit is a list in either case and does not tell whether the item
  // was there. It is set on the blocking pool and read only after the await.
  bool found = false;
  Change rename = [id, title = std::move(title), &found](std::vector<QueueItem>& items) {
    QueueItem* item = find(items, id);
    if (item == nullptr) return false;
    found = true;
    item->metadata.user_set_title = title;
    return true;
  };
  auto edited = co_await edit(std::move(rename));
  if (!edited) co_return fail(edited.error());
  if (found) co_await emit_queue_updated(std::move(*edited));
  co_return Result<void>{};
}

runtime::Awaitable<Result<std::vector<QueueItem>>> PersistentUploadQueue::remove_session_items(
    std::string session_id) {
  std::vector<QueueItem> removed;
  Change split = [&removed, session_id = std::move(session_id)](std::vector<QueueItem>& items) {
    std::vector<QueueItem> rest;
    for (auto& item : items) {
      // An item without a session never equals the given id and stays. With sessions A, B, A and
      // none, removing A answers the two A items and keeps B and the one without.
      if (item.metadata.session_id == session_id) {
        removed.push_back(std::move(item));
      } else {
        rest.push_back(std::move(item));
      }
    }
    // Done even when nothing matched: the items were moved out of the list, so it must be filled
    // again before it is answered.
    items = std::move(rest);
    return !removed.empty();
  };
  auto edited = co_await edit(std::move(split));
  // On a failed save the collected items are not answered, so the caller does not take them as
  // gone from the queue.
  if (!edited) co_return fail(edited.error());
  if (!removed.empty()) co_await emit_queue_updated(std::move(*edited));
  co_return removed;
}

runtime::Awaitable<Result<void>> PersistentUploadQueue::update_item_source(records::Uuid id,
                                                                           std::filesystem::path path) {
  Change update = [id, path = std::move(path)](std::vector<QueueItem>& items) {
    QueueItem* item = find(items, id);
    if (item == nullptr) return false;
    // Replaces the whole source with the single consolidated path. Like the three setters below,
    // it emits no event, so a caller that wants the UI told must do so itself.
    item->source = records::RecordingSource::consolidated(path);
    return true;
  };
  auto edited = co_await edit(std::move(update));
  if (!edited) co_return fail(edited.error());
  co_return Result<void>{};
}

runtime::Awaitable<UploadResult> PersistentUploadQueue::mark_recording_uploaded(records::Uuid id) {
  Change mark = [id](std::vector<QueueItem>& items) {
    QueueItem* item = find(items, id);
    if (item == nullptr) return false;
    item->recording_uploaded = true;
    return true;
  };
  co_return as_upload_result(co_await edit(std::move(mark)));
}

runtime::Awaitable<UploadResult> PersistentUploadQueue::set_session_id(records::Uuid id,
                                                                       std::optional<std::string> session_id) {
  Change set = [id, session_id = std::move(session_id)](std::vector<QueueItem>& items) {
    QueueItem* item = find(items, id);
    if (item == nullptr) return false;
    // An empty optional clears the item's session.
    item->metadata.session_id = session_id;
    return true;
  };
  co_return as_upload_result(co_await edit(std::move(set)));
}

runtime::Awaitable<UploadResult> PersistentUploadQueue::set_recording_id(records::Uuid id, std::string recording_id) {
  Change set = [id, recording_id = std::move(recording_id)](std::vector<QueueItem>& items) {
    QueueItem* item = find(items, id);
    if (item == nullptr) return false;
    item->recording_id = recording_id;
    return true;
  };
  co_return as_upload_result(co_await edit(std::move(set)));
}

runtime::Awaitable<std::vector<QueueItemView>> PersistentUploadQueue::views(std::vector<QueueItem> items) {
  // Loaded once, so all items are checked against the same uploader, and the job's copy keeps it
  // alive while it runs.
  auto frames = frames_.load();
  auto job = [frames, items = std::move(items)]() mutable {
    std::vector<QueueItemView> out;
    out.reserve(items.size());
    for (auto& item : items) {
      // Worked out before the item is moved into its view on the next line. Without an uploader or
      // a session the disk is not asked and the flag is false.
      const bool pending = frames && item.metadata.session_id && frames->has_pending_frames(*item.metadata.session_id);
      out.push_back(QueueItemView{std::move(item), pending});
    }
    return out;
  };
  co_return co_await neighbours_.runtime.spawn_blocking(std::move(job));
}

// Sends the complete list it was given, not a difference; an empty list goes out as an empty
// array.
runtime::Awaitable<void> PersistentUploadQueue::emit_queue_updated(std::vector<QueueItem> items) {
  auto listed = co_await views(std::move(items));
  json::Array payload;
  for (const auto& view : listed) {
    // An item whose path is not UTF-8 cannot be shown (nor stored).
    if (auto value = view.to_value()) payload.push_back(std::move(*value));
  }
  (void)neighbours_.events.emit(kQueueUpdatedEvent, json::Value(std::move(payload)));
}

void PersistentUploadQueue::emit_item_updated(const QueueItem& item) {
  // Sends the bare item, without the "frames_pending" flag the list event carries. An item that
  // cannot be converted sends nothing.
  if (auto text = json::to_text(item)) (void)neighbours_.events.emit_text(kItemUpdatedEvent, std::move(*text));
}

runtime::Awaitable<void> PersistentUploadQueue::cancel_session(std::string session_id) {
  auto guard = co_await cancelled_mutex_.lock();
  // A set, so cancelling the same session twice leaves one entry, and a single forget_cancelled
  // clears it.
  cancelled_sessions_.insert(std::move(session_id));
}

runtime::Awaitable<bool> PersistentUploadQueue::is_cancelled(std::string session_id) {
  auto guard = co_await cancelled_mutex_.lock();
  co_return cancelled_sessions_.contains(session_id);
}

runtime::Awaitable<void> PersistentUploadQueue::forget_cancelled(std::string session_id) {
  auto guard = co_await cancelled_mutex_.lock();
  cancelled_sessions_.erase(session_id);
}

runtime::Awaitable<runtime::AsyncMutex::Guard> PersistentUploadQueue::processing_lock() {
  // The lock stays held for as long as the caller keeps the returned guard.
  co_return co_await processing_.lock();
}

runtime::Awaitable<void> PersistentUploadQueue::push_drain_action(DrainAction action) {
  // A task that already holds the processing lock must not await this, as it would wait for its
  // own guard.
  auto guard = co_await processing_.lock();
  drain_actions_.push_back(std::move(action));
}

std::optional<PersistentUploadQueue::DrainAction> PersistentUploadQueue::take_drain_action(
    const runtime::AsyncMutex::Guard& held) {
  // Tests only that the guard holds a lock, not which one; the caller must pass the guard from
  // processing_lock.
  if (!held.owns_lock() || drain_actions_.empty()) return std::nullopt;
  DrainAction action = std::move(drain_actions_.front());
  // Removed before it is handed over, so each action is given out once, first in, first out.
  // Running it is left to the caller.
  drain_actions_.pop_front();
  return action;
}

void PersistentUploadQueue::report_item_expired(const records::Uuid& item_id, UploadQueueErrorType type) {
  // Without a reporter this does nothing at all; unlike the error reports below, it writes no log
  // line either.
  if (!neighbours_.reporter) return;
  neighbours_.reporter->capture_message(
      core::ReportLevel::warning, "[process_next_item_in_queue]: Upload item expired",
      {{"item_id", item_id.to_string()}, {"error_type", json::debug_text(type)}});
}

void PersistentUploadQueue::report_item_discarded(const std::string& session_id, UploadQueueErrorType type) {
  if (!neighbours_.reporter) return;
  neighbours_.reporter->capture_message(core::ReportLevel::warning, "[process_next_item_in_queue]: Discarding upload item",
                                        {{"session_id", session_id}, {"discard_reason", json::debug_text(type)}});
}

void PersistentUploadQueue::report_session_association_failed(const std::string& session_id,
                                                              const std::string& user_event_group_id,
                                                              const std::string& error) {
  const std::string text = "upload_queue: session association failed: " + error;
  // Logged before the reporter is checked, so the failure leaves a trace even without one. The two
  // ids go only into the report's tags, not into the log line.
  log::error(kUploadQueueTarget, "{}", text);
  if (!neighbours_.reporter) return;
  neighbours_.reporter->capture_message(core::ReportLevel::error, text,
                                        {{"session_id", session_id}, {"user_event_group_id", user_event_group_id}});
}

void PersistentUploadQueue::error_event(const std::string& text) {
  log::error(kUploadQueueTarget, "{}", text);
  if (neighbours_.reporter) neighbours_.reporter->capture_error(text);
}

}  // namespace tolvex::uploads
