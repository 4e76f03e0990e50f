// uploads: the upload stage as the recording side calls it: the persistent
// upload queue's add, and the frame uploader's session operations, the sink
// that feeds it and its upload pass.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "audio/frame.h"
#include "base/error.h"
#include "records/queue_item.h"
#include "runtime/executor.h"

namespace tolvex::uploads {

// The persistent upload queue ("uploads.dat", key `upload_queue`),
// registered in the host registry under this interface; callers tolerate its
// absence.
//
// Threading: any task. `add_item` loads, appends and stores the whole list and
// then emits "upload-queue-updated"; the implementation serializes its writers.
//
//   auto item = co_await queue->add_item(records::RecordingSource::segmented(paths), metadata, user_id);
//   if (!item) log::error(target, "failed to enqueue recording: {}", item.error().message());
class UploadQueue {
 public:
  virtual ~UploadQueue() = default;
  // A new Pending item (new id, `created_at` now in Unix seconds, no retries,
  // not uploaded) appended and stored; the load or store error text otherwise,
  // and then nothing is emitted. `owner` is the id of the user who made the
  // recording (none: unknown, the next signed-in user's).
  virtual runtime::Awaitable<Result<records::QueueItem>> add_item(records::RecordingSource source,
                                                                   records::RecordingMetadata metadata,
                                                                   std::optional<std::string> owner) = 0;
};

// The raw audio frame uploader, registered in the host registry under this
// interface by the full instance; callers tolerate its absence. It keeps a
// current session id and a fallback session id, each under its own async lock.
//
// Threading: any task; no operation fails towards its caller.
//
//   if (auto frames = app.try_state<uploads::FrameUploader>()) co_await frames->clear_fallback_session();
class FrameUploader {
 public:
  virtual ~FrameUploader() = default;
  // A copy of the current session id.
  virtual runtime::Awaitable<std::optional<std::string>> current_session_id() = 0;
  // The current session id, taken out of its slot: the recording that ends
  // keeps its pending group, and the next one makes (or is given) its own, so
  // two recordings never share an offline id.
  virtual runtime::Awaitable<std::optional<std::string>> take_current_session() = 0;
  virtual runtime::Awaitable<void> clear_fallback_session() = 0;
  // When frames wait in the pending folder of `id` and the backend is
  // reachable: creates a backend session for it, moves the frames under the
  // new session, sets it as the fallback session and answers its id; none
  // otherwise.
  virtual runtime::Awaitable<std::optional<std::string>> resolve_session_for_offline_id(std::string id) = 0;
  // Removes the frame folders of the session and of the offline id and forgets
  // the pending items.
  virtual runtime::Awaitable<void> clear_pending_item(std::optional<std::string> session_id,
                                                      std::optional<std::string> offline_id) = 0;
  // Whether frames of the backend session `session_id` still wait on disk to
  // be sent (its pending offline group is not looked at). A short listing of
  // one folder on the calling thread.
  [[nodiscard]] virtual bool has_pending_frames(const std::string& session_id) = 0;
  // The audio consumer that hands the uploader the mixed stream of one
  // recording in chunks of 5 s: `session_id` is the recording's backend
  // session when it has one; `split_speakers` (read once by the caller) adds
  // who spoke in each second to every chunk's description.
  [[nodiscard]] virtual std::shared_ptr<audio::AudioConsumer> make_frame_upload_sink(
      std::optional<std::string> session_id, bool split_speakers) = 0;
  // One pass over the frames kept on disk; returns when the pass is done.
  // Failures are logged inside and leave the frames for the next pass.
  virtual runtime::Awaitable<void> upload_pass() = 0;
};

}  // namespace tolvex::uploads
