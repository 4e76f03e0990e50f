// uploads/recording_files: what the upload queue does with the recording files
// on disk: deleting an item's files or a session's local copy (found by the
// session tag inside the file), naming a recording after its title, tagging
// it with its session, and keeping or deleting the recording once its item
// has left the queue; and the two small completion steps around an upload:
// the progress event and the close of the deferred transcription ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "audio/pending_transcription_ends.h"
#include "base/error.h"
#include "core/error_reporter.h"
#include "host/events.h"
#include "media/mp4_tags.h"
#include "records/queue_item.h"
#include "records/settings.h"
#include "runtime/executor.h"

namespace tolvex::uploads {

inline constexpr std::string_view kItemProgressEvent = "upload-queue-item-progress-updated";

// The signed-in user's settings (`save_recordings_to_computer`,
// `recording_location`), read afresh at each call; an error means settings
// that cannot be read.
using SettingsReader = std::function<Result<records::PersistedAppSettings>()>;

// Where the upload queue's file operations log and report.
struct FileReports {
  // Error events go here besides the error log; null: the log only.
  core::ErrorReporter* reporter = nullptr;
  // Logs `text` at error level under the upload queue's target and reports it.
  void error_event(const std::string& text) const;
};

// The operations below block on the disk: callers run them on the blocking pool.

// `stem` + `extension` in `folder` when nothing is there, else the first of
// "<stem> (2)<extension>", "<stem> (3)<extension>", ... that is free.
// `extension` is empty or begins with ".".
[[nodiscard]] std::filesystem::path free_name(const std::filesystem::path& folder, std::string_view stem,
                                              std::string_view extension);

// Moves `file` to `folder` under its own name or, when a file of that name is
// there, the next free one (a file is never replaced; across file systems it
// is copied, synced, then deleted). Answers where it went.
[[nodiscard]] Result<std::filesystem::path> move_into(const std::filesystem::path& file,
                                                      const std::filesystem::path& folder);

// Deletes every file of `source`; a file that cannot be deleted (one that is
// already gone too) is logged at warning level "[upload_queue] failed to delete
// recording file <path>: <error>" and the next one is tried.
void delete_recording_files(const records::RecordingSource& source);

// Deletes the item's merge ("merged-<id>.m4a" beside its first file) when one
// was made but not yet stored as its source, so that a deleted item leaves no
// recording behind for the next start to queue again. Nothing when there is
// none.
void delete_unrecorded_merge(const records::QueueItem& item);

// Deletes every regular file directly in the user's `recording_location` whose
// session tag is exactly `session_id`; nothing when the settings cannot be
// read or `save_recordings_to_computer` is off (logged "Skipping local file
// deletion - save_recordings_to_computer is disabled"), or the folder cannot
// be listed (warning "Recording folder does not exist. Skipping file
// deletion: <error>"). Each deletion is logged; a failed one is an error event.
void delete_recording_file_by_session_id(const std::string& session_id, const SettingsReader& settings,
                                         media::Mp4Tags& tags, const FileReports& reports);

// Names the recording after `title` (made safe by the recording file-name
// rule, the old extension kept) in its folder; a file already there under
// that name is never replaced: the next free name is taken. Answers the new
// path; on failure logs and reports "failed to rename recording file: <error>"
// and answers `file` unchanged.
[[nodiscard]] std::filesystem::path rename_recording_file(const std::filesystem::path& file, std::string_view title,
                                                          const FileReports& reports);

// Writes the session tag (`session_id`) into the file. Errors: "failed to read
// tags from file: <path>", "failed to write tags to file: <path>".
[[nodiscard]] Result<void> tag_recording_session_id(const std::filesystem::path& file, const std::string& session_id,
                                                    media::Mp4Tags& tags);

// What becomes of the recording of an item that left the queue (uploaded,
// discarded or expired). The main file (the consolidated file, or the last
// segment) is moved into `recording_location` when the user keeps recordings
// (`save_recordings_to_computer`; "recording saved to: <path>"), deleted when
// it reached the service (`recording_uploaded`; "recording deleted"), and
// otherwise, never having reached the service, moved into the default
// recording folder (logged). The other files of a segment list are segments
// no merge joined, so they never reached the service: they are always kept
// the same way. Moves never replace a file. Failures are logged and reported
// ("failed to create recording location directory: ", "failed to copy
// recording to save location: ", "failed to delete recording: "); the file
// then stays where it is. Never fails.
void finalize_local_recording(const records::QueueItem& item, const SettingsReader& settings,
                              const FileReports& reports);

// Segments a merge could not read never reached the service: each is kept,
// moved into `recording_location` when the user keeps recordings, otherwise
// into the default recording folder, and logged at warning level ("[upload_queue]
// the merge could not read segment <path>; keeping it in <folder>"). A move
// that fails is reported and leaves the segment where it is. Never fails.
void keep_unmerged_segments(const std::vector<std::filesystem::path>& segments, const SettingsReader& settings,
                            const FileReports& reports);

// "upload-queue-item-progress-updated" with {"item": <item>, "uploadProgress": n}
// to every window; an emission failure is dropped. Quick: it never blocks.
void emit_item_progress(host::Events& events, const records::QueueItem& item, std::uint8_t progress);

// Takes the session's entry out of the registry of deferred transcription ends
// and closes its consumers, in list order, each close awaited, with the
// registry held for the whole close (lock order: registry, then the consumer
// list). Nothing when `ends` is null or the session has no entry.
[[nodiscard]] runtime::Awaitable<void> close_pending_transcription_consumers(audio::PendingTranscriptionEnds* ends,
                                                                             std::string session_id);

}  // namespace tolvex::uploads
