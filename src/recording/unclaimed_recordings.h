// recording/unclaimed_recordings: the start-up look for recordings that were
// cut off (a kill, a crash, a power loss, a queue file set aside as
// unreadable): recording files in the recordings folder that nothing claims
// are handed to the upload queue.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/recording_service.h"
#include "records/queue_item.h"
#include "records/recording_state.h"
#include "recording/prefs.h"
#include "runtime/clock.h"
#include "runtime/executor.h"

namespace tolvex::uploads {
class PersistentUploadQueue;
}

namespace tolvex::recording {

class BackupStore;

// A recording file found in the folder with what is known of it.
struct FoundRecording {
  std::filesystem::path path;
  // The file's last write (UTC), the best-known time of the recording.
  runtime::SystemTime last_written{};
};

// The recording files directly in `folder`: regular, non-empty files ending
// in ".m4a" or ".mp4" whose name does not begin with "." (the merge's and
// the store's hidden files). Blocks on the disk; an unreadable folder gives
// none.
[[nodiscard]] std::vector<FoundRecording> list_recording_files(const std::filesystem::path& folder);

// The metadata of the queue item made for a found recording: its file name
// as the final name, and its last write as start and end time.
[[nodiscard]] records::RecordingMetadata unclaimed_recording_metadata(const FoundRecording& found);

// Queues every recording file in `folder` that no queue item (its files and
// its "merged-<id>.m4a"), no step backup and no recording the manager holds
// (recording, or stopped and not yet saved) claims, one item a file (the
// files of `ended_flow` together), each logged at warning level "Queued a
// recording nobody claimed: <path>" (for a flow, its last file). The
// queue's processing lock is held throughout, so no upload moves a file
// meanwhile. The files are listed before the claims are read, so a recording
// that starts during the look is always seen as claimed. Answers how many
// were queued; failures are logged and the file is left for the next start.
//
// Threading: a task on the runtime; the disk work runs on the blocking pool.
//
//   co_await queue_unclaimed_recordings({stores.folder(), queue, backup, manager});
struct UnclaimedRecordingsNeighbours {
  std::filesystem::path folder;
  std::shared_ptr<uploads::PersistentUploadQueue> queue;
  // Null: no backup claims anything.
  std::shared_ptr<BackupStore> backup;
  std::shared_ptr<core::RecordingService> recordings;
  // The recording flow of a backup the previous run left although it ended
  // cleanly (a backup that could not be removed; it claims nothing then):
  // its files that nothing else claims are one recording, queued as one item
  // with the flow's segments in order, its backend session and its start.
  std::optional<records::RecordingState> ended_flow;
  // The recording the previous run held unsaved when it ended: a file of it
  // that nothing claims is queued with its session, start and owner.
  std::optional<RunningRecording> unsaved;
};
runtime::Awaitable<std::size_t> queue_unclaimed_recordings(UnclaimedRecordingsNeighbours neighbours);

}  // namespace tolvex::recording
