#include "recording/unclaimed_recordings.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>
#include <utility>
#include <variant>

#include "log/log.h"
#include "records/capture_state.h"
#include "records/date_time.h"
#include "recording/backup_store.h"
#include "recording/prefs.h"
#include "uploads/queue_store.h"

namespace tolvex::recording {
namespace {

namespace fs = std::filesystem;
using records::CaptureState;

// The form paths are compared in: the same file named two ways compares equal.
fs::path comparable(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : canonical;
}

bool is_recording_name(const fs::path& path) {
  const auto name = path.filename().string();
  if (name.empty() || name.front() == '.') return false;
  const auto extension = path.extension().string();
  return extension == ".m4a" || extension == ".mp4";
}

void claim_source(std::vector<fs::path>& claimed, const records::RecordingSource& source) {
  if (const auto* segments = std::get_if<std::vector<fs::path>>(&source.value)) {
    claimed.insert(claimed.end(), segments->begin(), segments->end());
  } else {
    claimed.push_back(std::get<fs::path>(source.value));
  }
}

}  // namespace

std::vector<FoundRecording> list_recording_files(const fs::path& folder) {
  std::vector<FoundRecording> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return found;
  for (const auto& entry : it) {
    std::error_code entry_ec;
    if (!entry.is_regular_file(entry_ec) || entry_ec || !is_recording_name(entry.path())) continue;
    const auto size = entry.file_size(entry_ec);
    if (entry_ec || size == 0) continue;
    const auto written = entry.last_write_time(entry_ec);
    if (entry_ec) continue;
    found.push_back(FoundRecording{
        .path = entry.path(),
        .last_written = std::chrono::time_point_cast<runtime::SystemTime::duration>(
            std::chrono::file_clock::to_sys(written))});
  }
  std::sort(found.begin(), found.end(),
            [](const FoundRecording& a, const FoundRecording& b) { return a.last_written < b.last_written; });
  return found;
}

records::RecordingMetadata unclaimed_recording_metadata(const FoundRecording& found) {
  records::RecordingMetadata metadata;
  const auto written = records::format_queue_time(
      std::chrono::time_point_cast<std::chrono::nanoseconds>(found.last_written));
  metadata.start_time = written;
  metadata.end_time = written;
  metadata.final_filename = found.path.stem().string();
  // No session and no offline id is known of a file alone: the upload makes
  // the recording its own offline session. Nor is its user: the item is
  // queued without an owner and belongs to the next user who signs in.
  return metadata;
}

runtime::Awaitable<std::size_t> queue_unclaimed_recordings(UnclaimedRecordingsNeighbours n) {
  if (!n.queue || !n.recordings) co_return 0;
  auto processing = co_await n.queue->processing_lock();

  // Listed first: a recording started after this is claimed by the state
  // read below (a start holds the state lock until it is Recording).
  auto list = [folder = n.folder] { return list_recording_files(folder); };
  auto found = co_await runtime::spawn_blocking(std::move(list));
  if (found.empty()) co_return 0;

  std::vector<fs::path> claimed;
  const auto state = co_await n.recordings->get_state();
  if (const auto* recording = std::get_if<CaptureState::Recording>(&state.value)) {
    claimed.push_back(recording->recording_filepath);
    const auto& prior = recording->params.prior_segment_filepaths;
    claimed.insert(claimed.end(), prior.begin(), prior.end());
  } else if (const auto* stopped = std::get_if<CaptureState::Stopped>(&state.value)) {
    claimed.insert(claimed.end(), stopped->recording_filepaths.begin(), stopped->recording_filepaths.end());
  }
  // The backup before the queue: a recovery queues a backup's files before
  // it removes the backup, so the files are seen in one or the other.
  if (n.backup) {
    auto load = [backup = n.backup] { return backup->load(); };
    auto loaded = co_await runtime::spawn_blocking(std::move(load));
    if (const auto* backup = std::get_if<records::RecordingStateBackup>(&loaded.value)) {
      const auto& files = backup->recording_state.recording_file_paths;
      claimed.insert(claimed.end(), files.begin(), files.end());
    }
  }
  auto items = co_await n.queue->get_all_items();
  if (!items) {
    log::warn(kManagerLogTarget, "[unclaimed_recordings] the upload queue does not read, nothing queued: {}",
              items.error().message());
    co_return 0;
  }
  for (const auto& item : *items) {
    claim_source(claimed, item.source);
    claimed.push_back(n.folder / ("merged-" + item.id.to_string() + ".m4a"));
  }

  // The free files (each marked when it is a file of the recording the last
  // run held unsaved), and among them the ended flow's, in the flow's order.
  struct Free {
    std::vector<FoundRecording> files;
    std::vector<bool> unsaved;
    std::vector<FoundRecording> flow;
  };
  std::vector<fs::path> flow_paths;
  if (n.ended_flow) flow_paths = n.ended_flow->recording_file_paths;
  std::vector<fs::path> unsaved_paths;
  if (n.unsaved) {
    unsaved_paths = n.unsaved->recording.params.prior_segment_filepaths;
    unsaved_paths.push_back(n.unsaved->recording.recording_filepath);
  }
  auto compare = [found, claimed, flow_paths, unsaved_paths] {
    std::set<fs::path> taken;
    for (const auto& path : claimed) taken.insert(comparable(path));
    Free free;
    std::vector<std::pair<fs::path, FoundRecording>> candidates;
    for (const auto& file : found) {
      auto key = comparable(file.path);
      if (!taken.contains(key)) candidates.emplace_back(std::move(key), file);
    }
    for (const auto& path : flow_paths) {
      const auto key = comparable(path);
      auto it = std::find_if(candidates.begin(), candidates.end(), [&](const auto& c) { return c.first == key; });
      if (it == candidates.end()) continue;
      free.flow.push_back(std::move(it->second));
      candidates.erase(it);
    }
    std::set<fs::path> unsaved;
    for (const auto& path : unsaved_paths) unsaved.insert(comparable(path));
    for (auto& candidate : candidates) {
      free.unsaved.push_back(unsaved.contains(candidate.first));
      free.files.push_back(std::move(candidate.second));
    }
    return free;
  };
  auto free = co_await runtime::spawn_blocking(std::move(compare));
  const auto& unclaimed = free.files;

  std::size_t queued = 0;
  if (!free.flow.empty()) {
    // One recording in segments: it goes to the session the flow recorded
    // for (none for an offline flow), from the flow's first start.
    const auto& flow = *n.ended_flow;
    auto metadata = unclaimed_recording_metadata(free.flow.back());
    if (flow.recording_start_time) {
      metadata.start_time = records::format_queue_time(records::UtcTime(std::chrono::milliseconds(*flow.recording_start_time)));
    }
    if (flow.session) {
      if (const auto* id = std::get_if<std::string>(&flow.session->value)) metadata.session_id = *id;
    }
    std::vector<fs::path> segments;
    for (const auto& segment : free.flow) segments.push_back(segment.path);
    const auto last = segments.back();
    auto added = co_await n.queue->add_item(records::RecordingSource::segmented(std::move(segments)),
                                            std::move(metadata), std::nullopt);
    if (added) {
      log::warn(kManagerLogTarget, "Queued a recording nobody claimed: {}", last.string());
      ++queued;
    } else {
      log::error(kManagerLogTarget, "[unclaimed_recordings] failed to queue {}, left for the next start: {}",
                 last.string(), added.error().message());
    }
  }
  for (std::size_t i = 0; i < unclaimed.size(); ++i) {
    const auto& file = unclaimed[i];
    std::vector<fs::path> segments{file.path};
    auto metadata = unclaimed_recording_metadata(file);
    std::optional<std::string> owner;
    if (free.unsaved[i]) {
      // What the last run knew of it: its session, start and owner.
      const auto& known = n.unsaved->recording;
      metadata.session_id = known.session_id;
      metadata.start_time =
          records::format_queue_time(records::UtcTime(std::chrono::milliseconds(known.started_at_unix_ms)));
      owner = n.unsaved->owner;
    }
    auto added = co_await n.queue->add_item(records::RecordingSource::segmented(std::move(segments)),
                                            std::move(metadata), std::move(owner));
    if (!added) {
      log::error(kManagerLogTarget, "[unclaimed_recordings] failed to queue {}, left for the next start: {}",
                 file.path.string(), added.error().message());
      continue;
    }
    log::warn(kManagerLogTarget, "Queued a recording nobody claimed: {}", file.path.string());
    ++queued;
  }
  co_return queued;
}

}  // namespace tolvex::recording
