/*
 * Turns audio chunks into frame folders on disk and keeps the session slots that decide where each
 * chunk lands. enqueue_pcm picks the user and group, packs them into a FramePlan with the
 * metadata, and runs write_frame on the blocking pool, reporting the failure line if one comes
 * back. create first settles frames left hidden by an earlier process, relying on the
 * hidden-then-rename layout that write_frame produces. The slots have separate async locks, which
 * clear_pending_item takes one after another and never nests.
 */
#include "uploads/frame_store.h"

#include <bit>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "log/log.h"
#include "platform/files.h"
#include "records/uuid.h"
#include "uploads/frame_files.h"
#include "uploads/frame_upload_sink.h"

namespace tolvex::uploads {

namespace fs = std::filesystem;

namespace {

// A killed process leaves a frame it was writing hidden: with its audio
// complete (the audio file is written atomically) it is put in place, the
// description then counting as unreadable; otherwise it is removed.
void settle_hidden_frames(const fs::path& group) {
  // Paths are collected before anything is renamed or removed, because changing a directory while
  // iterating it leaves unspecified what the iterator still returns. A listing error ends the
  // loop, and the folders found so far are still settled.
  std::error_code ec;
  std::vector<fs::path> hidden;
  for (fs::directory_iterator it(group, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_error;
    if (is_hidden_name(it->path().filename()) && it->is_directory(type_error) && !type_error) {
      hidden.push_back(it->path());
    }
  }
  for (const auto& folder : hidden) {
    // Dropping the leading dot gives back the frame id: ".ab12" becomes "ab12", the name
    // write_frame would have renamed it to.
    const std::string visible = folder.filename().string().substr(1);
    std::error_code step;
    if (is_plain_folder_name(visible) && fs::is_regular_file(folder / kAudioFileName, step)) {
      fs::rename(folder, folder.parent_path() / visible, step);
      if (!step) continue;
    }
    fs::remove_all(folder, step);
  }
}

// Every group of every user: <user>/<session> and <user>/pending/<group>.
void settle_all_hidden_frames(const fs::path& frames_root) {
  for (const auto& user : visible_subfolders(frames_root)) {
    for (const auto& group : visible_subfolders(user)) {
      if (group.filename() != kPendingFolder) {
        settle_hidden_frames(group);
        continue;
      }
      for (const auto& pending : visible_subfolders(group)) settle_hidden_frames(pending);
    }
  }
}

// The chunk's samples as little-endian bytes, as they lie in memory on a
// little-endian machine.
std::string_view pcm_bytes(const std::vector<std::int16_t>& samples) {
  static_assert(std::endian::native == std::endian::little, "frames are stored little-endian");
  return {reinterpret_cast<const char*>(samples.data()), samples.size() * sizeof(std::int16_t)};
}

// The length of `samples` at the rate and channel count, in milliseconds
// (truncated; 0 for a zero rate or channel count).
std::chrono::milliseconds chunk_duration(std::size_t samples, std::uint32_t rate, std::uint32_t channels) {
  if (rate == 0 || channels == 0) return std::chrono::milliseconds(0);
  // The count covers all channels, so it is divided by rate times channels: 480,000 samples at
  // 48,000 Hz in two channels are 5,000 ms.
  const double ms = static_cast<double>(samples) / (static_cast<double>(rate) * static_cast<double>(channels)) * 1000.0;
  if (std::isnan(ms)) return std::chrono::milliseconds(0);
  if (ms >= 9.2e18) return std::chrono::milliseconds(std::numeric_limits<std::int64_t>::max());
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

// `now` minus `d`, or `now` itself when the difference is before the earliest
// representable instant. Computed on the offset from that instant, so that
// neither step can overflow.
records::UtcTime earlier_or_same(records::UtcTime now, std::chrono::milliseconds d) {
  // Adding 2^63 maps the signed nanosecond count onto unsigned values in the same order, with the
  // earliest instant at 0.
  constexpr std::uint64_t kBias = std::uint64_t{1} << 63;
  const std::uint64_t biased = static_cast<std::uint64_t>(now.time_since_epoch().count()) + kBias;
  const auto ms = static_cast<std::uint64_t>(d.count());
  // Dividing the offset instead of multiplying ms rules out overflow: with an offset of 5,000,000
  // ns, 5 ms passes and leads to offset 0, while 6 ms returns now.
  if (ms > biased / 1'000'000) return now;
  // The subtraction of the bias may wrap, and the signed cast undoes it: 10 ms after the epoch
  // minus 15 ms wraps to 2^64 - 5,000,000, which reads back as -5,000,000 ns.
  return records::UtcTime(std::chrono::nanoseconds(static_cast<std::int64_t>(biased - ms * 1'000'000 - kBias)));
}

// What one chunk's write needs to know, decided before the disk is touched.
struct FramePlan {
  fs::path group;
  std::string frame_id;
  // enqueue_pcm sets exactly one of session_id and recording_id: the first for a session group,
  // the second for a pending group, where it equals the group's folder name.
  std::optional<std::string> session_id;
  std::optional<std::string> recording_id;
};

// The outcome of a write: a failure line to log and report, or none.
std::optional<std::string> write_frame(const FramePlan& plan, const std::vector<std::int16_t>& samples,
                                       FrameMetadataJson meta, const runtime::Clock& clock, GroupWrites& writes) {
  // Until the frame is in place its group is not removed.
  const auto writing = writes.begin(plan.group);
  std::error_code ec;
  fs::create_directories(plan.group, ec);
  if (ec) return "[frame_uploader] create group dir failed: " + ec.message();

  const fs::path seq_file = plan.group / kSeqFileName;
  auto stored = platform::read_file(seq_file);
  // The counter's write result is ignored, so a failure there does not cost the audio.
  const std::uint64_t seq =
      stored ? next_sequence_number(std::string_view(*stored)) : next_sequence_number(std::nullopt);
  (void)platform::write_file_atomic(seq_file, std::to_string(seq));

  // Written hidden, shown when complete: the pass never meets a frame whose
  // files are still being written.
  const fs::path hidden = plan.group / ("." + plan.frame_id);
  fs::create_directories(hidden, ec);
  if (ec) return "[frame_uploader] create frame dir failed: " + ec.message();
  // The audio goes first because settle_hidden_frames takes its presence as the sign that the
  // frame can be shown. On failure the hidden folder is removed at once, so no remains wait for
  // the next start.
  if (auto written = platform::write_file_atomic(hidden / kAudioFileName, pcm_bytes(samples)); !written) {
    fs::remove_all(hidden, ec);
    return "[frame_uploader] write audioData.pcm failed: " + written.error().message();
  }

  const auto duration = chunk_duration(samples.size(), meta.sample_rate_hz, meta.channels);
  // The chunk is taken to end now, so its start is the current time minus its length: 5,000 ms
  // written at 12:00:05 starts at 12:00:00.
  meta.t_start_iso = earlier_or_same(std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now()), duration);
  meta.created_at_iso = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now());
  meta.seq = seq;
  // A frame whose metadata cannot be built or written is still put in place with its audio alone.
  if (auto text = frame_metadata_text(meta)) (void)platform::write_file_atomic(hidden / kMetadataFileName, *text);

  fs::rename(hidden, plan.group / plan.frame_id, ec);
  if (ec) {
    // A second error code keeps the removal from overwriting the rename's error, which the
    // returned line still needs.
    std::error_code removal;
    fs::remove_all(hidden, removal);
    return "[frame_uploader] rename frame dir failed: " + ec.message();
  }
  return std::nullopt;
}

}  // namespace

std::shared_ptr<FrameStore> FrameStore::create(const fs::path& data_folder, Neighbours neighbours) {
  fs::path root = data_folder / "AudioFrames" / "users";
  // The store exists before its folder is made, because report needs it if that fails.
  std::shared_ptr<FrameStore> store(new FrameStore(root, std::move(neighbours)));
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) {
    store->report("[frame_uploader] failed to create users dir " + root.string() + ": " + ec.message());
  } else {
    // This must finish before the store is handed out: a hidden folder belonging to a write in
    // progress would look abandoned and be moved or deleted.
    settle_all_hidden_frames(root);
  }
  return store;
}

FrameStore::FrameStore(fs::path frames_root, Neighbours neighbours)
    : runtime_(*neighbours.runtime), frames_root_(std::move(frames_root)), neighbours_(std::move(neighbours)) {}

void FrameStore::attach_recording_state(RecordingStateSource source) {
  const std::lock_guard lock(recording_mutex_);
  recording_state_ = std::move(source);
}

runtime::Awaitable<records::CaptureState> FrameStore::recording_state() {
  RecordingStateSource source;
  {
    const std::lock_guard lock(recording_mutex_);
    // The source is copied so that the std::mutex is released before the co_await; a coroutine may
    // resume on another thread, which must not unlock it.
    source = recording_state_;
  }
  if (!source) co_return records::CaptureState{};
  co_return co_await source();
}

std::string FrameStore::current_user_id() const {
  auto user = neighbours_.user->current_user();
  return user ? user->id : std::string(kUnknownUser);
}

void FrameStore::report(const std::string& line) const {
  log::error(kFrameUploaderTarget, "{}", line);
  if (neighbours_.errors) neighbours_.errors->capture_error(line);
}

runtime::Awaitable<std::optional<std::string>> FrameStore::current_session_id() {
  auto guard = co_await current_mutex_.lock();
  co_return current_session_;
}

runtime::Awaitable<std::optional<std::string>> FrameStore::take_current_session() {
  auto guard = co_await current_mutex_.lock();
  // Reading and clearing under one lock means two callers cannot both take the same id. The next
  // chunk without any session then opens a new pending group.
  co_return std::exchange(current_session_, std::nullopt);
}

runtime::Awaitable<void> FrameStore::set_current_session(std::optional<std::string> session_id) {
  auto guard = co_await current_mutex_.lock();
  current_session_ = std::move(session_id);
}

runtime::Awaitable<void> FrameStore::set_resolved_session(std::optional<std::string> session_id) {
  Resolved resolved{std::move(session_id), std::nullopt};
  co_await set_resolved(std::move(resolved));
}

runtime::Awaitable<void> FrameStore::clear_fallback_session() { co_await set_resolved_session(std::nullopt); }

runtime::Awaitable<std::optional<std::string>> FrameStore::resolved_session() {
  auto slot = co_await resolved_slot();
  co_return std::move(slot.session);
}

runtime::Awaitable<void> FrameStore::set_resolved(Resolved resolved) {
  auto guard = co_await resolved_mutex_.lock();
  resolved_ = std::move(resolved);
}

runtime::Awaitable<FrameStore::Resolved> FrameStore::resolved_slot() {
  auto guard = co_await resolved_mutex_.lock();
  co_return resolved_;
}

runtime::Awaitable<std::optional<std::string>> FrameStore::resolve_session_for_offline_id(std::string id) {
  co_return co_await uploads::resolve_session_for_offline_id(*this, std::move(id));
}

std::shared_ptr<audio::AudioConsumer> FrameStore::make_frame_upload_sink(std::optional<std::string> session_id,
                                                                         bool split_speakers) {
  // The sink gets a share in the store, which therefore lives at least as long as the sink.
  return std::make_shared<FrameUploadSink>(shared_from_this(), std::move(session_id), split_speakers);
}

runtime::Awaitable<void> FrameStore::upload_pass() { co_await upload_pending_frames(); }

runtime::Awaitable<void> FrameStore::enqueue_pcm(std::vector<std::int16_t> samples, std::uint32_t sample_rate_hz,
                                                 std::uint32_t channels, std::optional<std::string> session_id,
                                                 std::optional<SpeakerPerSecond> speaker_per_second) {
  // Read once, so that a sign-in change during the awaits below cannot split one chunk between two
  // users' folders.
  const std::string user = current_user_id();
  if (!is_plain_folder_name(user)) co_return;
  const fs::path user_folder = frames_root_ / user;

  FramePlan plan;
  plan.frame_id = records::Uuid::new_v4().to_string();
  if (session_id) {
    plan.session_id = std::move(session_id);
  } else {
    Resolved resolved = co_await resolved_slot();
    plan.session_id = std::move(resolved.session);
  }
  if (plan.session_id) {
    if (!is_plain_folder_name(*plan.session_id)) co_return;
    plan.group = user_folder / *plan.session_id;
  } else {
    std::string pending;
    {
      // Testing and filling the slot under one lock makes simultaneous chunks share one pending
      // group instead of creating two. The id is copied out, since the slot may change once the
      // lock is gone.
      auto guard = co_await current_mutex_.lock();
      if (!current_session_) {
        current_session_ = "offline-" + records::Uuid::new_v4().to_string();
        log::info(kFrameUploaderTarget, "[enqueue_pcm] Created offline session with ID {}", *current_session_);
      }
      pending = *current_session_;
    }
    if (!is_plain_folder_name(pending)) co_return;
    plan.group = user_folder / kPendingFolder / pending;
    plan.recording_id = std::move(pending);
  }

  FrameMetadataJson meta;
  meta.session_id = plan.session_id;
  meta.frame_id = plan.frame_id;
  meta.sample_rate_hz = sample_rate_hz;
  meta.channels = channels;
  meta.num_samples = samples.size();
  meta.recording_id = plan.recording_id;
  meta.speaker_per_second = std::move(speaker_per_second);

  auto clock = neighbours_.clock;
  // The task may run only once, as it moves meta out. It captures this as a plain pointer, so the
  // store must live until the await below ends, when the frame is in place or its failure known.
  auto write = [this, plan = std::move(plan), samples = std::move(samples), meta = std::move(meta), clock]() mutable {
    return write_frame(plan, samples, std::move(meta), *clock, writes_);
  };
  auto failure = co_await runtime_.spawn_blocking(std::move(write));
  if (failure) report(*failure);
}

bool FrameStore::has_pending_frames(const std::string& session_id) {
  const std::string user = current_user_id();
  if (!is_plain_folder_name(user) || !is_plain_folder_name(session_id)) return false;
  std::error_code ec;
  fs::directory_iterator it(frames_root_ / user / session_id, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::error_code type_error;
    const bool folder = it->is_directory(type_error);
    if (type_error) return false;
    // _seq.txt is not a folder and frames still being written are hidden, so neither counts.
    if (folder && !is_hidden_name(it->path().filename())) return true;
  }
  return false;
}

runtime::Awaitable<void> FrameStore::clear_pending_item(std::optional<std::string> session_id,
                                                        std::optional<std::string> offline_id) {
  const std::string user = current_user_id();
  const bool user_ok = is_plain_folder_name(user);
  const fs::path user_folder = frames_root_ / user;
  if (session_id) {
    // Waits for a PUT in flight; later frames of the session (one the
    // recording writes as it stops, one a pass has read) are never sent.
    auto guard = co_await put_mutex_.lock();
    dropped_sessions_.insert(*session_id);
  }
  if (session_id && user_ok && is_plain_folder_name(*session_id)) {
    auto remove = [folder = user_folder / *session_id] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    };
    co_await runtime_.spawn_blocking(std::move(remove));
  }
  if (session_id) {
    auto guard = co_await resolved_mutex_.lock();
    // session_id is set here, so an empty slot never matches, and a different session resolved
    // meanwhile stays.
    if (resolved_.session == session_id) resolved_ = Resolved{};
  }
  if (offline_id && user_ok && is_plain_folder_name(*offline_id)) {
    auto remove = [folder = user_folder / kPendingFolder / *offline_id] {
      std::error_code ec;
      fs::remove_all(folder, ec);
    };
    co_await runtime_.spawn_blocking(std::move(remove));
  }
  {
    auto guard = co_await current_mutex_.lock();
    // Cleared whatever ids were passed, so the next chunk with no session starts a fresh pending
    // group.
    current_session_.reset();
  }
  if (user_ok) {
    auto create = [user_folder] {
      std::error_code ec;
      fs::create_directories(user_folder, ec);
    };
    co_await runtime_.spawn_blocking(std::move(create));
  }
  {
    auto guard = co_await uploading_mutex_.lock();
    uploading_frames_.clear();
  }
}

}  // namespace tolvex::uploads
