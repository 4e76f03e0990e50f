/*
 * Handles recording files along two routes. Removals that must report a failure use remove_file,
 * which turns it into text; moves take a name from free_name, then use a move that refuses to
 * replace, and try again when another file took the name in between. finalize_local_recording and
 * keep_unmerged_segments share keep_in for files that must survive. Callers get an error back only
 * from move_into and tag_recording_session_id; elsewhere a failure is logged, reported or dropped.
 * Nothing is remembered between calls, and a function that depends on the user's settings reads
 * them once and works from that answer.
 */
#include "uploads/recording_files.h"

#include <system_error>
#include <utility>
#include <vector>

#include "json/writer.h"
#include "log/log.h"
#include "media/filename.h"
#include "platform/file_io.h"
#include "uploads/queue_store.h"

namespace tolvex::uploads {

namespace {

namespace fs = std::filesystem;

// Gives both forms of a source as one list, so that callers need a single loop: a consolidated
// path becomes a list of one. The list is a copy and may be empty.
std::vector<fs::path> files_of(const records::RecordingSource& source) {
  if (const auto* segments = std::get_if<std::vector<fs::path>>(&source.value)) return *segments;
  return {std::get<fs::path>(source.value)};
}

// The consolidated file, or the last segment; none for an empty segment list.
std::optional<fs::path> main_file(const records::RecordingSource& source) {
  if (const auto* segments = std::get_if<std::vector<fs::path>>(&source.value)) {
    // back() on an empty vector is undefined, so a source without segments ends here and
    // finalize_local_recording does nothing for it.
    if (segments->empty()) return std::nullopt;
    return segments->back();
  }
  return std::get<fs::path>(source.value);
}

// The text of a failed removal; a file that is not there counts as failed.
std::optional<std::string> remove_file(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(path, ec)) return std::nullopt;
  // fs::remove answers false with a clear error code when nothing was there; without an error put
  // in here the message would read like a success.
  if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
  return ec.message();
}

// Moves `file` into `folder`: "recording saved to: <path>" or the error event.
void keep_in(const fs::path& file, const fs::path& folder, const FileReports& reports) {
  auto moved = move_into(file, folder);
  if (!moved) {
    reports.error_event("failed to copy recording to save location: " + moved.error().message());
    return;
  }
  log::info(kUploadQueueTarget, "recording saved to: {}", moved->string());
}

}  // namespace

void FileReports::error_event(const std::string& text) const {
  // The text is passed as an argument and not as the format, so braces in a path stay plain text.
  log::error(kUploadQueueTarget, "{}", text);
  if (reporter != nullptr) reporter->capture_error(text);
}

fs::path free_name(const fs::path& folder, std::string_view stem, std::string_view extension) {
  std::error_code ec;
  fs::path candidate = folder / (std::string(stem) + std::string(extension));
  // symlink_status looks at the link itself, so a dangling link still counts as a taken name. When
  // "talk.m4a" and "talk (2).m4a" exist, n reaches 3 and "talk (3).m4a" is answered. Nothing
  // reserves that name, so callers must still move without replacing.
  for (unsigned n = 2; fs::exists(fs::symlink_status(candidate, ec)); ++n) {
    candidate = folder / (std::string(stem) + " (" + std::to_string(n) + ")" + std::string(extension));
  }
  return candidate;
}

Result<fs::path> move_into(const fs::path& file, const fs::path& folder) {
  // Only the last extension is split off, so a number lands before it: "talk.v2.m4a" becomes
  // "talk.v2 (2).m4a".
  const std::string stem = file.stem().string();
  const std::string extension = file.extension().string();
  // A name taken between the look and the move: the next free one.
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path target = free_name(folder, stem, extension);
    auto moved = platform::move_file_no_replace(file, target);
    // A real error ends the loop at once; only a name taken meanwhile is worth another of the 100
    // tries.
    if (!moved) return fail(moved.error());
    if (*moved == platform::MoveOutcome::moved) return target;
  }
  return fail("failed to move " + file.string() + ": no free name in " + folder.string());
}

void delete_unrecorded_merge(const records::QueueItem& item) {
  std::filesystem::path first;
  if (const auto* segments = std::get_if<std::vector<std::filesystem::path>>(&item.source.value)) {
    if (segments->empty()) return;
    first = segments->front();
  } else {
    first = std::get<std::filesystem::path>(item.source.value);
  }
  // The merge is found by its name alone, since the item's source does not mention it yet; the
  // name built here must stay equal to the one the merge is written under.
  const auto merged = first.parent_path() / ("merged-" + item.id.to_string() + ".m4a");
  std::error_code ec;
  // remove answers false both for a missing file and for a failure. Neither is logged, as having
  // no merge is an ordinary outcome.
  if (std::filesystem::remove(merged, ec)) {
    log::info(kUploadQueueTarget, "[upload_queue] deleted the merge of the deleted item: {}", merged.string());
  }
}

void delete_recording_files(const records::RecordingSource& source) {
  for (const auto& path : files_of(source)) {
    if (auto error = remove_file(path)) {
      log::warn(kUploadQueueTarget, "[upload_queue] failed to delete recording file {}: {}", path.string(), *error);
    }
  }
}

void delete_recording_file_by_session_id(const std::string& session_id, const SettingsReader& settings,
                                         media::Mp4Tags& tags, const FileReports& reports) {
  auto read = settings();
  if (!read) return;
  if (!read->save_recordings_to_computer) {
    log::info(kUploadQueueTarget, "Skipping local file deletion - save_recordings_to_computer is disabled");
    return;
  }
  std::error_code ec;
  fs::directory_iterator entries(read->recording_location, ec);
  if (ec) {
    log::warn(kUploadQueueTarget, "Recording folder does not exist. Skipping file deletion: {}", ec.message());
    return;
  }
  for (const auto& entry : entries) {
    std::error_code type_ec;
    // Folders and entries whose type cannot be read are passed over. The test follows symbolic
    // links, so a link to a tagged file is a candidate too, and removing it takes away the link,
    // not the file behind it.
    if (!entry.is_regular_file(type_ec)) continue;
    auto tag = tags.read_freeform(entry.path(), media::kSessionTagMean, media::kSessionTagName);
    // Passes over unreadable tags, a file without the tag and another session's tag, in that
    // order, as each test makes the next dereference valid. The scan goes on after a match, so
    // several copies of one session are all deleted.
    if (!tag || !*tag || **tag != session_id) continue;
    log::info(kUploadQueueTarget, "Attempting to delete recording file: {}", entry.path().string());
    if (auto error = remove_file(entry.path())) {
      reports.error_event("failed to delete recording file " + entry.path().string() + ": " + *error);
    } else {
      log::info(kUploadQueueTarget, "deleted recording file: {}", entry.path().string());
    }
  }
}

fs::path rename_recording_file(const fs::path& file, std::string_view title, const FileReports& reports) {
  const std::string stem = media::sanitize_recording_filename(title);
  const std::string ext_text = file.extension().string();
  // An extension that is not UTF-8 is dropped rather than carried into the new name.
  const std::string extension = json::is_valid_utf8(ext_text) ? ext_text : std::string();
  // Without this test the file would block its own name: "Standup.m4a" with the title "Standup"
  // would find that name taken and become "Standup (2).m4a".
  if (file.filename() == fs::path(stem + extension)) return file;  // already named so
  const fs::path folder = file.parent_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path target = free_name(folder, stem, extension);
    auto moved = platform::move_file_no_replace(file, target);
    if (!moved) {
      reports.error_event("failed to rename recording file: " + moved.error().message());
      return file;
    }
    if (*moved == platform::MoveOutcome::moved) return target;
  }
  reports.error_event("failed to rename recording file: no free name for " + stem + extension);
  return file;
}

Result<void> tag_recording_session_id(const fs::path& file, const std::string& session_id, media::Mp4Tags& tags) {
  // Only the success of the read counts: a file with no tag, or with another session's, passes and
  // gets the new value. A file whose tags cannot be read is refused before anything is written to
  // it.
  if (!tags.read_freeform(file, media::kSessionTagMean, media::kSessionTagName)) {
    return fail("failed to read tags from file: " + file.string());
  }
  if (!tags.write_freeform(file, media::kSessionTagMean, media::kSessionTagName, session_id)) {
    return fail("failed to write tags to file: " + file.string());
  }
  return {};
}

void finalize_local_recording(const records::QueueItem& item, const SettingsReader& settings,
                              const FileReports& reports) {
  const auto primary = main_file(item.source);
  if (!primary) return;
  auto read = settings();
  // Unreadable settings count as not saving. This also guards the folder choice below, which
  // dereferences read only when save is true.
  const bool save = read && read->save_recordings_to_computer;
  // Files besides the main one are segments that no merge joined: they never
  // reached the service, whatever became of the main file, and are kept.
  std::vector<fs::path> keep;
  for (const auto& path : files_of(item.source)) {
    if (path != *primary) keep.push_back(path);
  }
  // Saving on moves the main file whether or not it was uploaded; saving off deletes it if
  // uploaded and keeps it otherwise. With segments a, b and c, saving off and the item uploaded,
  // keep holds a and b while c is deleted.
  const bool delete_main = !save && item.recording_uploaded;
  if (!delete_main) keep.push_back(*primary);
  if (!keep.empty()) {
    const fs::path folder = save ? read->recording_location : records::default_recording_location();
    // Reached for leftover segments too, even when the main file itself was uploaded.
    if (!save) {
      log::warn(kUploadQueueTarget, "recording of upload item {} never reached the service; keeping it in {}",
                item.id.to_string(), folder.string());
    }
    const std::error_code ec = platform::create_private_folders(folder);
    if (ec) {
      // Without the folder no move is tried. The deletion below still runs, since it concerns only
      // a main file that reached the service.
      reports.error_event("failed to create recording location directory: " + ec.message());
    } else {
      for (const auto& path : keep) keep_in(path, folder, reports);
    }
  }
  if (delete_main) {
    if (auto error = remove_file(*primary)) {
      reports.error_event("failed to delete recording: " + *error);
    } else {
      log::info(kUploadQueueTarget, "recording deleted");
    }
  }
}

void keep_unmerged_segments(const std::vector<fs::path>& segments, const SettingsReader& settings,
                            const FileReports& reports) {
  if (segments.empty()) return;
  auto read = settings();
  const bool save = read && read->save_recordings_to_computer;
  const fs::path folder = save ? read->recording_location : records::default_recording_location();
  // Each segment is logged before the folder is made, so the log has all their old paths even when
  // nothing can be moved.
  for (const auto& segment : segments) {
    log::warn(kUploadQueueTarget, "[upload_queue] the merge could not read segment {}; keeping it in {}",
              segment.string(), folder.string());
  }
  if (const std::error_code ec = platform::create_private_folders(folder)) {
    reports.error_event("failed to create recording location directory: " + ec.message());
    return;
  }
  for (const auto& segment : segments) keep_in(segment, folder, reports);
}

void emit_item_progress(host::Events& events, const records::QueueItem& item, std::uint8_t progress) {
  auto value = json::to_value(item);
  // An item that cannot be turned into JSON sends no event.
  if (!value) return;
  json::Object payload{{"item", std::move(*value)}, {"uploadProgress", static_cast<std::uint64_t>(progress)}};
  (void)events.emit(kItemProgressEvent, json::Value(std::move(payload)));
}

// session_id is taken by value because the coroutine suspends while it waits for the lock, and a
// caller's string could be gone by then.
runtime::Awaitable<void> close_pending_transcription_consumers(audio::PendingTranscriptionEnds* ends,
                                                               std::string session_id) {
  if (ends == nullptr) co_return;
  auto locked = co_await ends->lock();
  // Taking the entry out means that a second call for the same session finds nothing to close.
  auto processor = locked.take(session_id);
  if (!processor) co_return;
  log::info(audio::kPendingTranscriptionEndsLogTarget, "[PendingTranscriptionEnds] Closing consumers for session {}",
            session_id);
  co_await processor->close_consumers();
}

}  // namespace tolvex::uploads
