/*
 * Works through the persistent upload queue one item per tick. Each tick takes the processing
 * lock, sorts the stored list, picks the first item the signed-in user may send and runs it
 * through upload_item, whose error type then decides whether the item waits, counts a failed
 * attempt or leaves the queue. During the upload, ids and paths are written to the stored entry as
 * soon as they are known, so a later attempt resumes instead of starting over. The worker
 * meanwhile holds only a copy of the item, so changes to the list look the entry up again by id.
 * File work runs on blocking threads, and a background service supplies the ticks.
 */
#include "uploads/worker.h"

#include <algorithm>
#include <exception>
#include <limits>
#include <utility>

#include "json/debug.h"
#include "json/record.h"
#include "log/log.h"
#include "media/filename.h"
#include "records/date_time.h"
#include "records/ulid.h"
#include "records/uuid.h"
#include "runtime/clock.h"

namespace tolvex::uploads {

namespace {

namespace fs = std::filesystem;
using records::QueueItem;
using records::UploadQueueError;
using records::UploadQueueErrorType;
using Type = UploadQueueErrorType;

constexpr std::string_view kBackgroundManagerTarget = "tolvex_desktop::services::background_manager";

// Builds failures only, although the return type can also hold a success.
UploadResult outcome(Type type, std::string reason, std::optional<std::string> session) {
  return std::unexpected(queue_error(type, std::move(reason), std::move(session)));
}

std::string option_debug(const std::optional<std::string>& text) {
  return text ? "Some(" + json::debug_string(*text) + ")" : "None";
}

// For a recording in segments this is the last segment, the same one working_file falls back to
// when a merge fails. An empty list has no main file.
std::optional<fs::path> main_file(const records::RecordingSource& source) {
  if (const auto* segments = std::get_if<std::vector<fs::path>>(&source.value)) {
    if (segments->empty()) return std::nullopt;
    return segments->back();
  }
  return std::get<fs::path>(source.value);
}

// Selection rank: Pending first, then failed uploads, then other failures.
std::uint32_t rank(const records::UploadStatus& status) {
  if (std::holds_alternative<records::UploadStatus::Pending>(status.value)) return 0;
  if (const auto* failed = std::get_if<records::UploadStatus::Failed>(&status.value)) {
    // Failed requests are retried before failures such as an unreadable file. A status that is
    // neither Pending nor Failed sorts last.
    return failed->error.error_type == Type::UploadRecordingRequestFailed ? 1 : 2;
  }
  return std::numeric_limits<std::uint32_t>::max();
}

// Within a rank the oldest item goes first. A Pending item created today still precedes a failed
// one from yesterday, because the rank is compared before the time.
void sort_by_urgency(std::vector<QueueItem>& items) {
  std::stable_sort(items.begin(), items.end(), [](const QueueItem& a, const QueueItem& b) {
    const auto ra = rank(a.status);
    const auto rb = rank(b.status);
    if (ra != rb) return ra < rb;
    return a.created_at < b.created_at;
  });
}

// The first entry with `id`, taken out of the list.
std::optional<QueueItem> take_first(std::vector<QueueItem>& items, const records::Uuid& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const QueueItem& i) { return i.id == id; });
  if (it == items.end()) return std::nullopt;
  // The entry is moved out before the erase, which invalidates the iterator.
  QueueItem taken = std::move(*it);
  items.erase(it);
  return taken;
}

// The pointer goes straight into the vector and is valid only until the list is next changed; the
// callers use it within a single edit.
QueueItem* find(std::vector<QueueItem>& items, const records::Uuid& id) {
  auto it = std::find_if(items.begin(), items.end(), [&](const QueueItem& i) { return i.id == id; });
  return it == items.end() ? nullptr : &*it;
}

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// The title of a session made for the item: its title, else its final file
// name, else the stem of its file, else "Desktop Recording".
std::string session_title(const QueueItem& item) {
  if (item.metadata.user_set_title) return *item.metadata.user_set_title;
  if (item.metadata.final_filename) return *item.metadata.final_filename;
  if (auto file = main_file(item.source)) {
    const std::string stem = file->stem().string();
    // A stem that is empty or not valid UTF-8 is passed over, since the title is sent to the
    // service as text.
    if (!stem.empty() && json::is_valid_utf8(stem)) return stem;
  }
  return "Desktop Recording";
}

bool older_than_max_age(const QueueItem& item) {
  // An item without a start time, or with one that does not parse, never expires by age; only the
  // retry cap can end its attempts.
  if (!item.metadata.start_time) return false;
  auto started = records::parse_rfc3339(*item.metadata.start_time);
  if (!started) return false;
  // The age is cut to whole seconds and the limit itself already counts as too old. A start time
  // in the future gives a negative age and does not expire.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(runtime::clock().utc_now() - *started);
  return age >= kUploadMaxAge;
}

}  // namespace

UploadQueueWorker::UploadQueueWorker(UploadWorkerNeighbours neighbours) : neighbours_(std::move(neighbours)) {}

// Answers a Defer error while audio frames of the session still wait on disk, and none when the
// upload may go on. process_next_item_in_queue turns Defer into Pending without counting a failed
// attempt. The check lists a folder, so it runs on a blocking thread.
runtime::Awaitable<std::optional<UploadQueueError>> UploadQueueWorker::defer_if_frames_pending(std::string session_id) {
  auto frames = neighbours_.frames;
  auto check = [frames, session_id] { return frames->has_pending_frames(session_id); };
  const bool pending = co_await neighbours_.queue->runtime().spawn_blocking(check);
  if (!pending) co_return std::nullopt;
  co_return queue_error(Type::Defer, "pending frames exist for session " + session_id, session_id);
}

// Finds the one file to upload. A single-file source is returned as it is; segments are filtered,
// then merged into a file that replaces them in the stored item. If merging fails, the last
// segment is returned instead.
runtime::Awaitable<fs::path> UploadQueueWorker::working_file(const QueueItem& item) {
  auto& queue = *neighbours_.queue;
  if (const auto* consolidated = std::get_if<fs::path>(&item.source.value)) co_return *consolidated;
  const auto listed = std::get<std::vector<fs::path>>(item.source.value);
  // Only the program's own recordings are merged and deleted: a stored path
  // naming a file elsewhere is refused for that path and left alone.
  auto accept = [listed, folders = neighbours_.recording_folders] {
    std::vector<fs::path> inside;
    for (const auto& path : listed) {
      if (media::is_recording_file_in(path, folders)) {
        inside.push_back(path);
      } else {
        log::warn(kUploadQueueTarget, "[upload_queue] refusing segment {}: not a recording in the recordings folders",
                  path.string());
      }
    }
    return inside;
  };
  const auto segments = co_await queue.runtime().spawn_blocking(std::move(accept));
  // An empty path stands for no usable segment; upload_item checks for it before tagging.
  if (segments.empty()) co_return fs::path();
  // Both the partial and the merged file sit beside the last accepted segment, so giving the
  // finished merge its name is a move within one folder.
  const fs::path folder = segments.back().parent_path();
  // Named after the item, so no other item's merge is ever taken for this one.
  const fs::path merged = folder / ("merged-" + item.id.to_string() + ".m4a");
  const fs::path partial = folder / (".merged-" + item.id.to_string() + ".m4a.partial");
  auto delete_segments = [segments](std::optional<fs::path> keep) {
    for (const auto& segment : segments) {
      if (keep && segment == *keep) continue;
      std::error_code ec;
      fs::remove(segment, ec);
    }
  };

  auto exists = [merged] {
    std::error_code ec;
    return fs::is_regular_file(merged, ec);
  };
  // The merged file can already exist when an earlier attempt finished the merge but the stored
  // item still lists segments. Merging again could not succeed, since the final move refuses an
  // existing target.
  if (co_await queue.runtime().spawn_blocking(exists)) {
    log::info(kUploadQueueTarget, "[upload_queue] adopting existing merged file {}", merged.string());
    auto cleanup = [delete_segments] { delete_segments(std::nullopt); };
    co_await queue.runtime().spawn_blocking(cleanup);
    (void)co_await queue.update_item_source(item.id, merged);
    co_return merged;
  }

  const auto started = runtime::clock().monotonic_now();
  // The merge writes a hidden file that takes the merged name only once it is
  // complete: a merge cut short by a crash is never adopted.
  auto concatenator = neighbours_.concatenator;
  // On success the result lists the segments the merge left out, and an empty list means all of
  // them went in. A partial file left by an interrupted attempt is removed first.
  auto merge = [concatenator, segments, partial, merged]() -> Result<std::vector<fs::path>> {
    std::error_code ec;
    fs::remove(partial, ec);
    Result<std::vector<fs::path>> done;
    // Exceptions become ordinary failures here, so that they too lead to the single-segment
    // fallback instead of ending the whole tick.
    try {
      done = concatenator ? concatenator->concatenate(segments, partial)
                          : fail("[M4aConcatenator] no segment merge in this build");
    } catch (const std::exception& e) {
      done = fail(std::string("[M4aConcatenator] task panicked: ") + e.what());
    } catch (...) {
      done = fail("[M4aConcatenator] task panicked: unknown exception");
    }
    if (done) {
      // The move never overwrites. If a file took the merged name in the meantime, it stays and
      // this merge counts as failed.
      auto placed = platform::move_file_no_replace(partial, merged);
      if (!placed) {
        done = fail(placed.error());
      } else if (*placed == platform::MoveOutcome::target_exists) {
        done = fail("[M4aConcatenator] " + merged.string() + " appeared during the merge");
      }
    }
    // The partial file is removed on every failure, including a refused move, so it does not pile
    // up beside the recordings.
    if (!done) fs::remove(partial, ec);
    return done;
  };
  auto merged_ok = co_await queue.runtime().spawn_blocking(merge);
  if (merged_ok) {
    const auto seconds = std::chrono::duration<double>(runtime::clock().monotonic_now() - started).count();
    log::info(kUploadQueueTarget, "[upload_queue] merged {} segments in {:.1f}s", segments.size(), seconds);
    // A segment the merge skipped is not in the merged file: it is kept.
    const std::vector<fs::path> skipped = *merged_ok;
    // With segments a, b and c of which b was skipped, a and c are deleted and b is handed to
    // keep_unmerged_segments. Deletion errors are ignored, as the merged file already holds that
    // audio.
    auto cleanup = [segments, skipped, settings = neighbours_.settings, files = reports()] {
      for (const auto& segment : segments) {
        if (std::find(skipped.begin(), skipped.end(), segment) != skipped.end()) continue;
        std::error_code ec;
        fs::remove(segment, ec);
      }
      keep_unmerged_segments(skipped, settings, files);
    };
    co_await queue.runtime().spawn_blocking(cleanup);
    (void)co_await queue.update_item_source(item.id, merged);
    co_return merged;
  }
  // Every segment stays (only the last is uploaded; the stored source keeps
  // them all, so none is lost and a later attempt merges again).
  queue.error_event("[upload_queue] m4a merge failed, uploading last segment only: " + merged_ok.error().message());
  co_return segments.back();
}

// Runs the upload steps in order and stops at the first one that settles the outcome. Success
// means the item is finished and may leave the queue; otherwise the error type tells
// process_next_item_in_queue what to do. `item` is a copy taken before the upload, so ids stored
// along the way do not appear in it and are carried in local variables.
runtime::Awaitable<UploadResult> UploadQueueWorker::upload_item(QueueItem item) {
  auto& queue = *neighbours_.queue;
  auto& api = *neighbours_.api;
  auto& rt = queue.runtime();
  const std::string id = item.id.to_string();

  // 1-2. Age and retry cap.
  if (older_than_max_age(item)) {
    co_return outcome(Type::Expired, "Recording expired. Discarding stale item " + id, std::nullopt);
  }
  // The count grows by one with each failed attempt and not with a Defer, so waiting for frames
  // never uses up the attempts.
  if (item.retry_count >= kMaxFailedAttempts) {
    co_return outcome(Type::Discard,
                      "Failed to upload recording after three attempts. Ending session: " +
                          option_debug(item.metadata.session_id),
                      item.metadata.session_id.value_or(""));
  }

  // 3. The file to upload.
  fs::path working = co_await working_file(item);

  // 4. The session.
  std::optional<std::string> session_id = item.metadata.session_id;
  // Frames recorded offline may already justify a backend session. Asking for it first keeps the
  // file and those frames in one session instead of creating a second.
  if (!session_id && item.metadata.offline_id) {
    auto resolved = co_await neighbours_.frames->resolve_session_for_offline_id(*item.metadata.offline_id);
    if (resolved) {
      // The id is stored before it is used. If it cannot be stored the attempt stops, because a
      // later one would not know the session and would make another.
      if (auto stored = co_await queue.set_session_id(item.id, resolved); !stored) co_return stored;
      session_id = std::move(resolved);
    }
  }
  if (session_id) {
    if (auto deferred = co_await defer_if_frames_pending(*session_id)) co_return std::unexpected(std::move(*deferred));
  }
  // Serves as the meeting id of a newly created session and appears in the error text below; a
  // recording without an offline id gets a random one.
  const std::string offline_id = item.metadata.offline_id.value_or("offline-" + records::Uuid::new_v4().to_string());
  if (!session_id) {
    backend::CreateSessionBody body;
    body.title = session_title(item);
    body.meeting_id = offline_id;
    auto created = co_await api.create_session_with_body(std::move(body));
    if (created) {
      if (auto stored = co_await queue.set_session_id(item.id, *created); !stored) co_return stored;
      session_id = std::move(*created);
    }
  }
  if (!session_id) {
    // A failed creation becomes a general error, so it counts as an attempt and the item is tried
    // again until the cap.
    co_return std::unexpected(general_error("session_id not found: create-session failed url=" +
                                            trimmed_base(api.default_base_url()) + "/sessions meeting_id=" +
                                            offline_id + " item_id=" + id +
                                            " offline_id=" + option_debug(item.metadata.offline_id)));
  }
  const std::string sid = *session_id;

  // 5. Deleted by the user.
  if (co_await queue.is_cancelled(sid)) {
    co_return outcome(Type::Cancelled, "session " + sid + " was cancelled by user", sid);
  }

  // 6. A session the service already ended is not uploaded again.
  if (item.metadata.session_id) {
    auto session = co_await api.get_session(sid);
    if (session && session->state == records::SessionState::Ended) {
      log::warn(kUploadQueueTarget,
                "upload_queue: session {} already ended on backend \u2014 skipping upload to avoid reprocessing", sid);
      co_await close_pending_transcription_consumers(neighbours_.transcription_ends.get(), sid);
      // Reported as success although nothing was sent, so the item leaves the queue and its local
      // recording is finalized as after a normal upload.
      co_return UploadResult{};
    }
    // A failed lookup does not hold the recording back: the upload goes on as if the session were
    // still open.
    if (!session) {
      log::warn(kUploadQueueTarget, "upload_queue: could not fetch session state for {}, proceeding with upload: {}",
                sid, session.error().message());
    }
  }

  // 7-8. Calendar link and title.
  if (const auto& group = item.metadata.user_event_group_id) {
    log::info(kUploadQueueTarget, "upload_queue: attempting session association: session_id={} user_event_group_id={}",
              sid, *group);
    auto linked = co_await api.associate_session_with_user_event_group(sid, *group);
    if (linked) {
      log::info(kUploadQueueTarget, "upload_queue: session association succeeded: session_id={} user_event_group_id={}",
                sid, *group);
    } else {
      // A failed calendar link is reported but does not stop the upload, and neither does a failed
      // title below.
      queue.report_session_association_failed(sid, *group, linked.error().message());
    }
  }
  if (const auto& title = item.metadata.user_set_title) {
    auto titled = co_await api.update_session_title(sid, *title);
    if (!titled) {
      log::warn(kUploadQueueTarget, "upload_queue: failed to PATCH session title for {}: {}", sid,
                titled.error().message());
    }
  }

  // 9-10. Tag and name the file.
  if (!working.empty() && neighbours_.tags) {
    auto tags = neighbours_.tags;
    auto tag = [tags, working, sid] { return tag_recording_session_id(working, sid, *tags); };
    if (auto tagged = co_await rt.spawn_blocking(tag); !tagged) {
      log::warn(kUploadQueueTarget, "upload_queue: {}", tagged.error().message());
    }
  }
  if (const auto& name = item.metadata.final_filename) {
    auto files = reports();
    auto rename = [working, name = *name, files] { return rename_recording_file(working, name, files); };
    working = co_await rt.spawn_blocking(rename);
    // The stored source follows the rename, otherwise a later attempt would look for the old path.
    // If storing fails, this attempt still goes on with the new path.
    if (auto stored = co_await queue.update_item_source(item.id, working); !stored) {
      queue.error_event("[upload_queue] failed to persist renamed recording path " + working.string() + ": " +
                        stored.error().message());
    }
  }

  // Already set when an earlier attempt registered the recording but was held up before ending the
  // session; then only the closing steps remain.
  if (!item.recording_uploaded) {
    // 12. The file is read while it is sent, never whole.
    auto open = [working] { return StorageContent::file(working); };
    auto content = co_await rt.spawn_blocking(open);
    if (!content) co_return outcome(Type::FailedToReadRecordingFile, content.error().message(), sid);
    const std::string name_text = working.filename().string();
    const std::string recording_file_name = json::is_valid_utf8(name_text) ? name_text : "recording.pcm";

    // 13. Frames first; then the registration id, made once for the item.
    if (auto deferred = co_await defer_if_frames_pending(sid)) co_return std::unexpected(std::move(*deferred));
    std::string recording_id;
    // Reusing the id gives a repeated attempt the same object name and lets create_recording
    // accept the conflict if the recording was already registered.
    if (item.recording_id) {
      recording_id = *item.recording_id;
    } else {
      recording_id = records::new_ulid(runtime::clock().utc_now());
      if (auto stored = co_await queue.set_recording_id(item.id, recording_id); !stored) co_return stored;
    }
    const std::string extension = fs::path(recording_file_name).extension().string();
    // The object is named after the id and keeps only the file's extension: "talk.m4a" becomes the
    // id plus ".m4a", and a name without an extension gets ".pcm".
    const std::string object_name = recording_id + (extension.empty() ? std::string(".pcm") : extension);

    // 14-15. Presigned post and storage upload.
    auto presign = co_await generate_presigned_post(api, sid, object_name);
    if (!presign) {
      co_return outcome(Type::UploadRecordingRequestFailed, "generate_presigned_post failed: " + presign.error().message(),
                        sid);
    }
    auto& events = queue.events();
    // The callback runs on the transport's thread. It holds its own copy of the item but only a
    // reference to the event sink, which must outlive the upload.
    UploadProgress progress = [&events, copy = item](std::uint8_t percent) { emit_item_progress(events, copy, percent); };
    auto uploaded = co_await upload_to_storage(presign->url, presign->fields, object_name, std::move(*content),
                                               std::move(progress), neighbours_.storage);
    if (!uploaded) {
      const auto& failure = uploaded.error();
      // A local read failure gets its own type rather than counting as a failed request, which
      // also ranks the item lower in the next selection.
      if (failure.read_failure) co_return outcome(Type::FailedToReadRecordingFile, *failure.read_failure, sid);
      // S3 answers EntityTooSmall when the upload is below the permitted minimum. Sending the same
      // file again cannot change that, so the item is discarded instead of retried.
      if (failure.message.find("EntityTooSmall") != std::string::npos) {
        co_return outcome(Type::Discard, "s3 upload failed with EntityTooSmall (discarding): " + failure.message, sid);
      }
      co_return outcome(Type::UploadRecordingRequestFailed, "s3 upload failed: " + failure.message, sid);
    }
    log::info(kUploadQueueTarget, "s3 upload successful");

    // 16. The registration.
    log::info(kUploadQueueTarget, "creating recording with id: {}", recording_id);
    // The recording is registered only after the storage has accepted the file, so the service is
    // not told of an object that never arrived.
    RecordingRegistration registration;
    registration.session_id = sid;
    registration.recording_id = recording_id;
    registration.file_name = object_name;
    registration.start_time = item.metadata.start_time;
    registration.end_time = item.metadata.end_time;
    registration.calendar_event_id = item.metadata.calendar_event_id;
    auto registered = co_await create_recording(api, std::move(registration));
    if (!registered) {
      co_return outcome(Type::UploadRecordingRequestFailed, "create_recording failed: " + registered.error().message(),
                        sid);
    }
    log::info(kUploadQueueTarget, "successfully created recording: {}", recording_id);
    // Stored before the closing steps, so that a Defer below does not make the next attempt send
    // the whole file again.
    if (auto marked = co_await queue.mark_recording_uploaded(item.id); !marked) co_return marked;
  }

  // 17. Finish the session.
  co_await close_pending_transcription_consumers(neighbours_.transcription_ends.get(), sid);
  // This last check keeps the session open while frames still wait, since the next step ends it.
  if (auto deferred = co_await defer_if_frames_pending(sid)) co_return std::unexpected(std::move(*deferred));
  log::info(kUploadQueueTarget, "upload_queue: ending session {}", sid);
  (void)co_await api.end_session(sid, item.metadata.end_time);
  // The answer to ending the session is ignored: the recording is already stored and registered,
  // so the item counts as done either way.
  co_return UploadResult{};
}

// Takes the item by value and moves it into the job, which does its disk work on a blocking
// thread. It is called for items that have just left the stored list.
runtime::Awaitable<void> UploadQueueWorker::finalize(QueueItem item) {
  auto settings = neighbours_.settings;
  auto files = reports();
  auto job = [item = std::move(item), settings, files] { finalize_local_recording(item, settings, files); };
  co_await neighbours_.queue->runtime().spawn_blocking(job);
}

runtime::Awaitable<Result<void>> UploadQueueWorker::process_next_item_in_queue() {
  auto& queue = *neighbours_.queue;
  auto& api = *neighbours_.api;
  // Held until the function returns, uploads included, so two overlapping calls cannot pick the
  // same item. It is also handed over when the drain action is taken.
  auto held = co_await queue.processing_lock();

  auto items = co_await queue.get_all_items();
  if (!items) co_return fail(items.error());
  // The quit command's action runs on an empty list, whether or not the
  // service can be reached, so that quitting works offline.
  if (items->empty()) {
    if (auto action = queue.take_drain_action(held)) (*action)();
    co_return Result<void>{};
  }

  co_await queue.online_status().probe();
  // Being offline or signed out is not an error: the call succeeds, the list stays as it was and
  // no attempt is counted.
  if (!queue.online_status().online()) co_return Result<void>{};
  if (!api.is_authenticated()) co_return Result<void>{};

  // Only the signed-in user's items go up; another user's wait, untouched,
  // until that user signs in again. An item without an owner (stored before
  // owners were kept) becomes the signed-in user's when it is picked.
  std::optional<std::string> me;
  if (neighbours_.user) {
    if (auto user = neighbours_.user->current_user()) me = user->id;
  }
  // With user u1 signed in, items owned by u1 or by nobody qualify and one owned by u2 waits. If
  // no user is known, only items without an owner qualify.
  auto eligible = [&me](const QueueItem& item) { return !item.owner || item.owner == me; };

  // The stored list in selection order, as one store update.
  PersistentUploadQueue::Change order = [&me, &eligible](std::vector<QueueItem>& list) {
    auto sorted = list;
    sort_by_urgency(sorted);
    auto picked = std::find_if(sorted.begin(), sorted.end(), eligible);
    // Only the item about to be uploaded gains an owner; the others without one stay open to
    // whoever is signed in when their turn comes.
    if (picked != sorted.end() && !picked->owner && me) picked->owner = me;
    // Returning false reports that nothing changed, which is the case when the list is already in
    // order and the picked item has an owner.
    if (sorted == list) return false;
    list = std::move(sorted);
    return true;
  };
  auto candidates = co_await queue.edit(std::move(order));
  if (!candidates) co_return fail(candidates.error());
  auto picked = std::find_if(candidates->begin(), candidates->end(), eligible);
  if (picked == candidates->end()) co_return Result<void>{};
  QueueItem current = *picked;
  // The Uploading status is put on this copy and announced, but not stored. If the program ends
  // during the upload, the stored entry is still Pending or Failed and gets picked again.
  current.status.value = records::UploadStatus::Uploading{};
  co_await queue.emit_queue_updated(*candidates);
  queue.emit_item_updated(current);

  const records::Uuid id = current.id;
  const std::string id_text = id.to_string();
  auto result = co_await upload_item(current);

  if (result) {
    QueueItem completed = current;
    completed.status.value = records::UploadStatus::Completed{};
    queue.emit_item_updated(completed);
    std::optional<QueueItem> stored;
    // The stored entry is copied before removal because it holds the source path and ids written
    // during the upload, which `current` lacks. All entries with this id go.
    PersistentUploadQueue::Change remove = [&stored, id](std::vector<QueueItem>& list) {
      for (auto& i : list) {
        if (i.id == id && !stored) stored = i;
      }
      return std::erase_if(list, [&](const QueueItem& i) { return i.id == id; }) > 0;
    };
    auto after = co_await queue.edit(std::move(remove));
    if (!after) co_return fail(after.error());
    co_await queue.emit_queue_updated(std::move(*after));
    // Falls back to the copy taken before the upload if the entry disappeared from the list in the
    // meantime.
    co_await finalize(stored.value_or(current));
    co_return Result<void>{};
  }

  const UploadQueueError error = result.error();
  const std::string debug = json::debug_text(error);
  switch (error.error_type) {
    case Type::Defer: {
      log::warn(kUploadQueueTarget, "[process_next_item_in_queue] Upload Deferred: {}", debug);
      std::optional<QueueItem> stored;
      PersistentUploadQueue::Change pend = [&stored, id](std::vector<QueueItem>& list) {
        QueueItem* entry = find(list, id);
        // The entry may have been removed while the upload ran; then nothing is changed and no
        // event is sent for it.
        if (entry == nullptr) return false;
        entry->status.value = records::UploadStatus::Pending{};
        stored = *entry;
        return true;
      };
      auto after = co_await queue.edit(std::move(pend));
      if (!after) co_return fail(after.error());
      if (!stored) co_return Result<void>{};
      co_await queue.emit_queue_updated(std::move(*after));
      queue.emit_item_updated(*stored);
      co_return Result<void>{};
    }
    case Type::GeneralError:
    case Type::FailedToReadRecordingFile:
    case Type::UploadRecordingRequestFailed: {
      std::optional<QueueItem> stored;
      PersistentUploadQueue::Change failed = [&stored, id, error](std::vector<QueueItem>& list) {
        QueueItem* entry = find(list, id);
        if (entry == nullptr) return false;
        entry->status.value = records::UploadStatus::Failed{error};
        // This is the count upload_item compares with its cap when the item is next picked. The
        // check keeps it from wrapping round to zero, which would grant new attempts.
        if (entry->retry_count < std::numeric_limits<std::uint32_t>::max()) ++entry->retry_count;
        stored = *entry;
        return true;
      };
      auto after = co_await queue.edit(std::move(failed));
      if (!after) co_return fail(after.error());
      if (!stored) co_return Result<void>{};
      queue.error_event("Upload Queue Error: " + error.error_reason);
      co_await queue.emit_queue_updated(std::move(*after));
      queue.emit_item_updated(*stored);
      co_return Result<void>{};
    }
    // These three outcomes are final: the item is reported according to its type and then removed
    // from the list below.
    case Type::Discard:
    case Type::Expired:
    case Type::Cancelled:
      break;
  }

  if (error.error_type == Type::Discard) {
    log::warn(kUploadQueueTarget, "Discarding upload item {} because: {}", id_text, error.error_reason);
    // An empty session id (an item that never had one) names no session.
    if (error.resolved_session_id && !error.resolved_session_id->empty()) {
      const std::string sid = *error.resolved_session_id;
      queue.report_item_discarded(sid, error.error_type);
      co_await close_pending_transcription_consumers(neighbours_.transcription_ends.get(), sid);
      (void)co_await api.end_session(sid, current.metadata.end_time);
    } else {
      queue.error_event(
          "[process_next_item_in_queue]: Discarded an item in the upload queue without a session ID! This should "
          "not happen " +
          debug);
    }
  } else if (error.error_type == Type::Expired) {
    log::warn(kUploadQueueTarget, "Expired upload item {}: {}", id_text, debug);
    // Expiry is found before any session is looked up, so it is reported by item id and no session
    // is ended for it.
    queue.report_item_expired(id, error.error_type);
  } else {
    log::info(kUploadQueueTarget, "Upload cancelled for item {} (session deleted by user)", id_text);
    // The mark has done its work once the item is on its way out of the queue.
    if (error.resolved_session_id) co_await queue.forget_cancelled(*error.resolved_session_id);
  }
  std::optional<QueueItem> removed;
  PersistentUploadQueue::Change remove = [&removed, id](std::vector<QueueItem>& list) {
    removed = take_first(list, id);
    return removed.has_value();
  };
  auto after = co_await queue.edit(std::move(remove));
  if (!after) co_return fail(after.error());
  // If the item was already gone, the list did not change, so no event is sent and its files are
  // left alone.
  if (!removed) co_return Result<void>{};
  co_await queue.emit_queue_updated(std::move(*after));
  // Deleting the session also deletes the local recording files. Discarded and expired items go
  // through finalize instead, like completed ones.
  if (error.error_type == Type::Cancelled) {
    auto source = removed->source;
    auto job = [source] { delete_recording_files(source); };
    co_await queue.runtime().spawn_blocking(job);
  } else {
    co_await finalize(std::move(*removed));
  }
  co_return Result<void>{};
}

// Registers the periodic tick and returns; `stop` is handed to the service to end it. The tick
// holds its own copy of the worker pointer, so it does not reach back into this object.
void UploadQueueOrchestrator::start(std::stop_token stop) {
  auto worker = worker_;
  core::BackgroundTick tick = [worker]() -> runtime::Awaitable<void> {
    auto ticked = co_await worker->process_next_item_in_queue();
    // A failed tick is logged at debug level only and passed no further, so the next period tries
    // the queue again.
    if (!ticked) {
      log::debug(kBackgroundManagerTarget, "[background_manager] upload queue tick failed: {}", ticked.error().message());
    }
  };
  (void)core::spawn_background_service(runtime_, std::string(kUploadQueueServiceName), kUploadQueuePeriod,
                                       std::move(stop), std::move(tick));
}

}  // namespace tolvex::uploads
