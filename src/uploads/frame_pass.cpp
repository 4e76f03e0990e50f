// The frame upload pass: every stored frame of the signed-in user goes, one
// at a time and in ascending "seq" within its session, to its backend session
// as 16 kHz mono PCM (PUT .../audio/<frame>), followed by a description of who
// spoke in each second (POST .../batch_frames_metadata), and is deleted once
// both are done. Before the walk the recording's frames are brought under
// their session; after each session folder the pass removes it (no longer in
// use and empty) or polls the session.
//
// A pass does nothing while offline, signed out or without a user id; it
// never reads from the pending area, only moves frame folders out of it, and
// never touches a hidden (still being written) frame. Every failure is
// logged and leaves the frame for the next pass, except the ones below that
// delete it. A visible frame is complete once written, so one whose audio
// does not read (a removal that a kill cut short leaves the folder without
// it) never will: it is dropped with a warning, since the session's
// recording upload waits until no frame of the session is left.
#include <algorithm>
#include <cmath>
#include <system_error>

#include "audio/resampler.h"
#include "json/record.h"
#include "json/value.h"
#include "json/writer.h"
#include "log/log.h"
#include "platform/files.h"
#include "records/ulid.h"
#include "uploads/frame_files.h"
#include "uploads/frame_store.h"

namespace tolvex::uploads {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kUploadRateHz = 16'000;
// Assumed, together with stereo, for a frame whose description is missing or unusable.
constexpr std::uint32_t kDefaultRateHz = 48'000;
// Number of one-second entries sent for a frame that has no speaker list.
constexpr std::size_t kDefaultSpeakerSeconds = 5;
constexpr std::string_view kStreamMetadata = R"({"live_notes_enabled":false})";
constexpr std::string_view kMeetingPlatform = "zoom";
constexpr std::string_view kInsufficientPermissions = "Insufficient permissions";

// Moves the frames of an existing pending group into `session` and removes
// the group once it is empty.
void move_pending_group(const fs::path& group, const fs::path& session, GroupWrites& writes) {
  std::error_code ec;
  // Leaving early when there is no group matters because move_frame_folders creates its target
  // first, which would leave an empty session folder behind.
  if (!fs::is_directory(group, ec)) return;
  (void)move_frame_folders(group, session);
  // The check and the removal happen under one lock, so a writer cannot start on the group between
  // them. If one is already writing, the group stays.
  writes.unless_writing(group, [&] { remove_group_when_empty(group); });
}

// One frame, read and converted for its upload.
struct PreparedFrame {
  // When this stays false the other fields keep their defaults, apart from the reason, and
  // upload_frame deletes the frame instead of sending it.
  bool readable = false;
  std::string unreadable_reason;  // why the audio did not read
  std::string audio;  // 16 kHz mono s16le
  records::UtcTime start{};
  bool described = false;
  std::optional<SpeakerPerSecond> speakers;
};

// A description that can be used: parsed, with a rate to resample from.
std::optional<FrameMetadataJson> read_metadata(const fs::path& frame) {
  auto text = platform::read_file(frame / kMetadataFileName);
  if (!text) return std::nullopt;
  auto meta = json::from_text<FrameMetadataJson>(*text);
  // A rate of 0 cannot serve as the source rate for resampling, so such a description is treated
  // as absent and prepare_frame falls back to its defaults.
  if (!meta || meta->sample_rate_hz == 0) return std::nullopt;
  return std::move(*meta);
}

// Does the file reads and the conversion together so that the caller can run them as one blocking
// task. A missing description does not lose the audio: it is taken as 48 kHz stereo that starts at
// `now`.
PreparedFrame prepare_frame(const fs::path& frame, records::UtcTime now) {
  PreparedFrame out;
  auto pcm = platform::read_file(frame / kAudioFileName);
  if (!pcm) {
    out.unreadable_reason = pcm.error().message();
    return out;
  }
  out.readable = true;
  auto meta = read_metadata(frame);
  std::uint32_t rate = kDefaultRateHz;
  std::string mono;
  if (meta) {
    rate = meta->sample_rate_hz;
    out.start = meta->t_start_iso;
    out.described = true;
    out.speakers = std::move(meta->speaker_per_second);
    // Downmixing halves the byte count, so it has to be skipped for audio that is already mono;
    // those bytes are moved rather than copied.
    mono = meta->channels >= 2 ? downmix_stereo_pcm(*pcm) : std::move(*pcm);
  } else {
    out.start = now;
    mono = downmix_stereo_pcm(*pcm);
  }
  out.audio = resample_frame_pcm(mono, rate, kUploadRateHz);
  return out;
}

// "%Y-%m-%d %H:%M:%S%.6f" in UTC.
std::string frame_time_text(records::UtcTime t) {
  std::string text = records::format_queue_time(t);  // "YYYY-MM-DDTHH:MM:SS.ffffff+00:00"
  // Cuts the six characters of "+00:00"; index 10 is the "T" between date and time. Both positions
  // depend on the fixed layout that format_queue_time returns.
  text.resize(text.size() - 6);
  text[10] = ' ';
  return text;
}

// `t` plus `seconds`, or `t` when that leaves the representable range.
records::UtcTime later_or_same(records::UtcTime t, std::size_t seconds) {
  const auto limit = records::UtcTime::max() - t;
  const auto step = std::chrono::seconds(static_cast<std::int64_t>(seconds));
  // Compares the remaining room with the step instead of adding first, because the addition itself
  // could overflow. With 2.5 seconds left the room counts as 2, so a step of 2 is added and a step
  // of 3 returns `t`.
  if (std::chrono::duration_cast<std::chrono::seconds>(limit) < step) return t;
  return t + step;
}

// The upload order of a session's frames: ascending "seq", frames without a
// readable one last, listing order kept among equals.
std::optional<std::vector<fs::path>> frames_in_upload_order(const fs::path& session_folder) {
  // Keeps a folder that cannot be listed apart from an empty one: the caller gives up on the
  // first, but may remove the second.
  bool listed = false;
  auto frames = visible_subfolders(session_folder, &listed);
  if (!listed) return std::nullopt;
  std::vector<std::pair<std::uint64_t, fs::path>> keyed;
  keyed.reserve(frames.size());
  for (auto& frame : frames) {
    // The largest value stands for "no number" and sorts last, so frames numbered 7, none and 3 go
    // out as 3, 7, none. The description is parsed here without the rate check of read_metadata,
    // so a frame with rate 0 still keeps its place.
    std::uint64_t key = std::numeric_limits<std::uint64_t>::max();
    if (auto text = platform::read_file(frame / kMetadataFileName)) {
      if (auto meta = json::from_text<FrameMetadataJson>(*text); meta && meta->seq) key = *meta->seq;
    }
    keyed.emplace_back(key, std::move(frame));
  }
  // The sort must be stable, since frames without a number all share one key and would otherwise
  // lose their listing order.
  std::ranges::stable_sort(keyed, {}, [](const auto& entry) { return entry.first; });
  std::vector<fs::path> out;
  out.reserve(keyed.size());
  for (auto& entry : keyed) out.push_back(std::move(entry.second));
  return out;
}

// The speaker metadata batch of one frame: one entry per second.
std::string speaker_batch(const PreparedFrame& frame, const std::string& participant, records::UtcTime start,
                          const runtime::Clock& clock) {
  const std::size_t listed = frame.described && frame.speakers ? frame.speakers->size() : 0;
  const bool has_list = frame.described && frame.speakers.has_value();
  // A frame without a list gets five entries, all talking. A list that is present but empty still
  // gets one entry, not talking, so the batch is not empty.
  const std::size_t count = has_list ? std::max<std::size_t>(listed, 1) : kDefaultSpeakerSeconds;
  json::Array entries;
  entries.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Only microphone seconds count as the participant talking: microphone, system audio, none
    // gives true, false, false. The test of `i` against `listed` protects the one entry made for
    // an empty list, where there is no element to read.
    const bool talking = !has_list || (i < listed && (*frame.speakers)[i] == SpeakerSource::Microphone);
    json::Object participant_object{{"participant_name", participant},
                                    {"is_talking", talking},
                                    {"is_muted", false},
                                    {"is_onscreen", json::Value()},
                                    {"camera_on", true},
                                    {"video_frame_bounding_box", json::Value()}};
    json::Object stream{{"participants", json::Array{json::Value(std::move(participant_object))}},
                        {"participant_names", json::Array{json::Value(participant)}},
                        {"is_active_speaker", talking},
                        {"is_muted", false}};
    // Entry `i` is stamped `i` seconds after the start, and gets an id of its own rather than the
    // name of the stored frame.
    entries.emplace_back(json::Object{{"frame_id", records::new_ulid(clock.utc_now())},
                                      {"time", frame_time_text(later_or_same(start, i))},
                                      {"stream_metadata", std::move(stream)}});
  }
  return json::to_string(json::Value(std::move(entries)));
}

}  // namespace

// What one pass learned at its beginning. It is not refreshed while frames upload, so code that
// needs the present session reads the resolved slot again, as session_in_use does.
struct FrameStore::PassContext {
  std::string user;
  fs::path user_folder;
  // Empty both when nothing is recording and when the recording has no backend session yet;
  // `recording` tells the two apart.
  std::optional<std::string> recording_session;
  bool recording = false;
};

std::string downmix_stereo_pcm(std::string_view pcm) {
  std::string out;
  out.reserve(pcm.size() / 2);
  auto sample_at = [&](std::size_t i) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[i])) |
                                     static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[i + 1]) << 8));
  };
  // Each step takes one left and one right sample of two bytes. An incomplete pair at the end is
  // dropped: 10 bytes give two mono samples, 4 bytes, and the last 2 are ignored.
  for (std::size_t i = 0; i + 4 <= pcm.size(); i += 4) {
    // The sum needs 32 bits: 30000 + 30000 is 60000, beyond a 16-bit sample, and halves back to
    // 30000. The division rounds toward zero, so -3 becomes -1.
    const std::int32_t mixed = (std::int32_t{sample_at(i)} + std::int32_t{sample_at(i + 2)}) / 2;
    const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(mixed));
    out.push_back(static_cast<char>(bits & 0xFF));
    out.push_back(static_cast<char>(bits >> 8));
  }
  return out;
}

std::string resample_frame_pcm(std::string_view pcm, std::uint32_t from_rate_hz, std::uint32_t to_rate_hz) {
  // Equal rates skip the trip through floats, so the bytes come back exactly as they were.
  if (from_rate_hz == to_rate_hz) return std::string(pcm);
  std::vector<float> samples;
  samples.reserve(pcm.size() / 2);
  for (std::size_t i = 0; i + 2 <= pcm.size(); i += 2) {
    const auto bits = static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[i]) |
                                                 static_cast<unsigned>(static_cast<unsigned char>(pcm[i + 1])) << 8);
    samples.push_back(static_cast<float>(static_cast<std::int16_t>(bits)) / 32767.0F);
  }
  const auto resampled = audio::audio_resampler::resample_linear(samples, 1, from_rate_hz, 1, to_rate_hz);
  std::string out;
  out.reserve(resampled.size() * 2);
  for (const float sample : resampled) {
    // Clamping comes before scaling because the lowest sample, -32768, divided by 32767 lies
    // slightly below -1; it comes back as -32767 instead of leaving the range.
    const float scaled = std::round(std::clamp(sample, -1.0F, 1.0F) * 32767.0F);
    const auto value = static_cast<std::int16_t>(std::clamp(scaled, -32768.0F, 32767.0F));
    const auto bits = static_cast<std::uint16_t>(value);
    out.push_back(static_cast<char>(bits & 0xFF));
    out.push_back(static_cast<char>(bits >> 8));
  }
  return out;
}

// Tries the signed-in user's display name, then the environment, then a fixed name. The name ends
// up in the JSON batch, so an environment value that is not valid UTF-8 is passed over.
std::string FrameStore::participant_name() const {
  if (auto user = neighbours_.user->current_user()) return user->display_name();
  if (neighbours_.env) {
    for (const std::string_view name : {"USER", "USERNAME"}) {
      auto value = neighbours_.env(name);
      if (value && json::is_valid_utf8(*value)) return *value;
    }
  }
  return "Desktop User";
}

runtime::Awaitable<void> FrameStore::upload_pending_frames() {
  // Runs before the checks below, so old frames stored without a user are cleaned up even while
  // offline or signed out.
  co_await delete_unclaimed_frames();

  co_await neighbours_.online->probe();
  if (!neighbours_.online->online()) co_return;
  if (!neighbours_.user->is_authenticated()) co_return;
  PassContext pass;
  pass.user = current_user_id();
  // Frames under the "unknown" folder belong to no user and are not uploaded. The id must also
  // pass the name check before it is joined to the frames root, or it could lead to a folder
  // outside it.
  if (pass.user == kUnknownUser || !is_plain_folder_name(pass.user)) co_return;
  pass.user_folder = frames_root_ / pass.user;

  const records::CaptureState state = co_await recording_state();
  if (const auto* recording = std::get_if<records::CaptureState::Recording>(&state.value)) {
    pass.recording = true;
    pass.recording_session = recording->session_id;
  }

  // Time has passed since the first probe, so the connection is tested again. If it is gone, only
  // the regrouping is skipped; the walk over the session folders still runs.
  co_await neighbours_.online->probe();
  if (neighbours_.online->online()) co_await bring_recording_frames_under_session(pass);

  bool listed = false;
  // `listed` is captured by reference, which holds because this coroutine stays suspended, with
  // its locals alive, until the listing is done.
  auto list_sessions = [folder = pass.user_folder, &listed] { return visible_subfolders(folder, &listed); };
  auto sessions = co_await runtime_.spawn_blocking(std::move(list_sessions));
  if (!listed) co_return;
  for (const auto& folder : sessions) {
    const std::string name = folder.filename().string();
    // The folder name serves as the session id from here on. The pending folder holds groups
    // without a session, so its contents must not be sent under the name "pending".
    if (name == kPendingFolder || !json::is_valid_utf8(name)) continue;
    co_await upload_session(pass, folder, name);
  }
}

// Handles three cases: a session already resolved, one known from the recording state, and a
// recording that has none yet, for which resolution is attempted. Each lock is released before
// folders are moved.
runtime::Awaitable<void> FrameStore::bring_recording_frames_under_session(PassContext& pass) {
  const Resolved resolved = co_await resolved_slot();
  std::optional<std::string> current;
  {
    auto guard = co_await current_mutex_.lock();
    current = current_session_;
  }
  if (resolved.session) {
    // Frames of the resolved pending group that arrived after it was brought
    // under its session (a chunk in flight, a failed rename) follow it.
    if (current && resolved.for_pending_group == current && is_plain_folder_name(*current) &&
        is_plain_folder_name(*resolved.session)) {
      auto follow = [this, group = pass.user_folder / kPendingFolder / *current,
                     session = pass.user_folder / *resolved.session] { move_pending_group(group, session, writes_); };
      co_await runtime_.spawn_blocking(std::move(follow));
    }
    co_return;
  }
  if (pass.recording_session) {
    const std::string session = *pass.recording_session;
    if (!is_plain_folder_name(session)) co_return;
    Resolved now_resolved{session, current};
    // The slot is set before the move, and also when there is no pending group. While it still
    // holds the same pair, frames whose rename fails here are picked up by the branch above in a
    // later pass.
    co_await set_resolved(std::move(now_resolved));
    if (!current || !is_plain_folder_name(*current)) co_return;
    auto move = [this, group = pass.user_folder / kPendingFolder / *current, target = pass.user_folder / session] {
      move_pending_group(group, target, writes_);
    };
    co_await runtime_.spawn_blocking(std::move(move));
  } else if (pass.recording && current) {
    // A recording without a backend session: the group id is handed on so that a session can be
    // looked up for it.
    std::string id = *current;
    (void)co_await uploads::resolve_session_for_offline_id(*this, std::move(id));
  }
}

runtime::Awaitable<bool> FrameStore::session_in_use(const PassContext& pass, const std::string& session_id) {
  // An empty optional does not equal any id, so without a recording session the answer comes from
  // the slot, read afresh because it can change while frames upload.
  if (pass.recording_session == session_id) co_return true;
  const Resolved resolved = co_await resolved_slot();
  co_return resolved.session == session_id;
}

runtime::Awaitable<void> FrameStore::upload_session(PassContext& pass, const fs::path& folder,
                                                    const std::string& session_id) {
  auto list_frames = [folder] { return frames_in_upload_order(folder); };
  auto frames = co_await runtime_.spawn_blocking(std::move(list_frames));
  // Without a listing nothing is known about the folder, so it is neither removed nor its session
  // polled.
  if (!frames) co_return;
  for (const auto& frame : *frames) {
    // False means that the session is to be abandoned for this pass. A frame that merely failed
    // answers true, and the ones after it are still tried.
    if (!co_await upload_frame(pass, folder, session_id, frame)) co_return;
  }

  const bool current = pass.recording_session == session_id;
  auto check = [this, &session_id] { return has_pending_frames(session_id); };
  // Asked after the uploads, because failed frames stay behind and new ones may have arrived since
  // the listing.
  const bool has_frames = co_await runtime_.spawn_blocking(std::move(check));
  // An emptied folder is removed unless the resolved slot still names its session, in which case
  // it is left without a poll. The poll is for the recording's own session and for sessions that
  // still have frames.
  if (!current && !has_frames) {
    if (!co_await session_in_use(pass, session_id)) {
      auto remove = [this, folder] { writes_.unless_writing(folder, [&] { remove_group_when_empty(folder); }); };
      co_await runtime_.spawn_blocking(std::move(remove));
    }
    co_return;
  }
  (void)co_await neighbours_.api->bot_poll(session_id);
}

// Claims the frame, reads it, sends audio and then speaker data, and deletes it. The answer tells
// upload_session whether to go on with the session, not whether this frame succeeded.
runtime::Awaitable<bool> FrameStore::upload_frame(PassContext& pass, const fs::path& session_folder,
                                                  const std::string& session_id, const fs::path& frame) {
  const std::string name = frame.filename().string();
  {
    auto guard = co_await uploading_mutex_.lock();
    // A failed insert means that the name is already claimed by an upload in progress, so the
    // frame is skipped without touching the claim.
    if (!uploading_frames_.insert(name).second) co_return true;
  }
  // Each return after the claim must be preceded by this, or the name stays in the set and later
  // passes skip the frame.
  auto forget = [this, &name]() -> runtime::Awaitable<void> {
    auto guard = co_await uploading_mutex_.lock();
    uploading_frames_.erase(name);
  };

  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(neighbours_.clock->utc_now());
  auto read = [frame, now] { return prepare_frame(frame, now); };
  PreparedFrame prepared = co_await runtime_.spawn_blocking(std::move(read));
  if (!prepared.readable) {
    log::warn(kFrameUploaderTarget, "[frame_uploader] dropping frame {} of session {}: its audio does not read: {}",
              name, session_id, prepared.unreadable_reason);
    auto remove = [frame] {
      std::error_code ec;
      fs::remove_all(frame, ec);
    };
    co_await runtime_.spawn_blocking(std::move(remove));
    co_await forget();
    co_return true;
  }

  // Held until the PUT is answered (see `dropped_sessions_`).
  auto put_guard = co_await put_mutex_.lock();
  // Checked with the PUT lock held, so a session dropped while this frame was being read or was
  // waiting for the lock does not receive it.
  if (dropped_sessions_.contains(session_id)) {
    // Released before the folder is deleted, so that other uploads do not wait for file work.
    put_guard.unlock();
    auto remove = [this, session_folder] {
      writes_.unless_writing(session_folder, [&] {
        std::error_code ec;
        fs::remove_all(session_folder, ec);
      });
    };
    co_await runtime_.spawn_blocking(std::move(remove));
    co_await forget();
    co_return false;
  }
  // Only the log line uses this base; the upload call is not given an address.
  std::string base = neighbours_.api->default_base_url();
  while (!base.empty() && base.back() == '/') base.pop_back();
  log::info(kFrameUploaderTarget, "uploading_frame: {}/sessions/{}/audio/{}?sample_rate={}", base, session_id, name,
            kUploadRateHz);
  std::string encoding = "s16le";
  std::string platform(kMeetingPlatform);
  std::string stream_metadata(kStreamMetadata);
  std::string t = frame_time_text(prepared.start);
  std::string session = session_id;
  std::string frame_name = name;
  // The audio is moved out here. The description, speakers and start time stay in `prepared` for
  // the batch built further down.
  auto uploaded = co_await neighbours_.api->upload_frame_audio(std::move(session), std::move(frame_name),
                                                               std::move(prepared.audio), kUploadRateHz, 1,
                                                               std::move(encoding), std::move(platform),
                                                               std::move(stream_metadata), std::move(t));
  put_guard.unlock();
  if (!uploaded) {
    const auto* forbidden = std::get_if<backend::FrameUploadError::Forbidden>(&uploaded.error().value);
    // Only a Forbidden answer with exactly this detail condemns the whole session. Other failures,
    // including a Forbidden with another detail, leave the frame in place for a later pass.
    const bool remove_session = forbidden != nullptr && forbidden->detail == kInsufficientPermissions;
    if (remove_session) {
      log::warn(kFrameUploaderTarget, "[frame_uploader] removing session {} frames due to insufficient permissions",
                session_id);
    }
    log::warn(kFrameUploaderTarget, "[frame_uploader] upload error: {}", uploaded.error().display_text());
    co_await forget();
    if (!remove_session) co_return true;
    // The folder of a session still in use stays (only its frames go): its
    // recording may be writing into it.
    const bool in_use = co_await session_in_use(pass, session_id);
    auto remove = [this, session_folder, in_use]() -> std::optional<std::string> {
      std::optional<std::string> failure;
      // The whole folder goes only when the session is not in use and no write is under way.
      // Otherwise `removed` is false and the visible frames are deleted one by one, which spares
      // the folder and a hidden frame still being written.
      const bool removed = !in_use && writes_.unless_writing(session_folder, [&] {
        std::error_code ec;
        fs::remove_all(session_folder, ec);
        if (ec) failure = ec.message();
      });
      if (!removed) failure = remove_frame_folders(session_folder);
      return failure;
    };
    auto failure = co_await runtime_.spawn_blocking(std::move(remove));
    if (failure) {
      log::warn(kFrameUploaderTarget, "[frame_uploader] failed to remove session dir {}: {}", session_folder.string(),
                *failure);
    }
    co_return false;
  }

  std::string body = speaker_batch(prepared, participant_name(), prepared.start, *neighbours_.clock);
  std::string post_session = session_id;
  std::string post_platform(kMeetingPlatform);
  std::string status = "recording";
  auto posted = co_await neighbours_.api->post_batch_frames_metadata(std::move(post_session), std::move(body),
                                                                     std::move(post_platform), std::move(status));
  // Set only when the error text contains "status=502"; the kept frame then sends both its audio
  // and its speaker data again in a later pass. After other metadata failures the frame is
  // deleted, since its audio has already been accepted.
  bool keep = false;
  if (posted) {
    log::info(kFrameUploaderTarget, "batch_metadata_ok: sessions/{}/batch_frames_metadata", session_id);
  } else {
    const std::string& text = posted.error().message();
    report("[frame_uploader] batch metadata failed: " + text);
    if (text.find("status=502") != std::string::npos) {
      log::warn(kFrameUploaderTarget, "[frame_uploader] retaining frame due to server error: {}", text);
      keep = true;
    }
  }
  if (!keep) {
    auto remove = [frame] {
      std::error_code ec;
      fs::remove_all(frame, ec);
    };
    co_await runtime_.spawn_blocking(std::move(remove));
  }
  // The claim ends after the deletion, so another pass cannot take up the frame while its folder
  // is being removed.
  co_await forget();
  co_return true;
}

runtime::Awaitable<void> FrameStore::delete_unclaimed_frames() {
  // The groups in use keep their folders (their frames age like the others).
  const Resolved resolved = co_await resolved_slot();
  std::optional<std::string> current;
  {
    auto guard = co_await current_mutex_.lock();
    current = current_session_;
  }
  const auto cutoff = neighbours_.clock->utc_now() - kUnclaimedFrameLifetime;
  // Captures copies of the root, cutoff and ids, so the sweep works from one fixed picture while
  // it runs on the blocking pool.
  auto sweep = [this, root = frames_root_ / kUnknownUser, cutoff, resolved, current] {
    std::vector<std::pair<fs::path, std::size_t>> out;
    std::vector<fs::path> groups;
    for (auto& folder : visible_subfolders(root)) {
      // Groups lie at two depths, directly under "unknown" and one level down in its pending
      // folder; both kinds are gathered into one list.
      if (folder.filename() == kPendingFolder) {
        for (auto& pending : visible_subfolders(folder)) groups.push_back(std::move(pending));
      } else {
        groups.push_back(std::move(folder));
      }
    }
    for (const auto& group : groups) {
      std::size_t count = 0;
      for (const auto& frame : visible_subfolders(group)) {
        std::error_code ec;
        const auto written = fs::last_write_time(frame, ec);
        // Age is the folder's last write time. A frame whose time cannot be read is kept, as is
        // one exactly at the cutoff.
        if (ec || std::chrono::file_clock::to_sys(written) >= cutoff) continue;
        fs::remove_all(frame, ec);
        if (!ec) ++count;
      }
      // A group that lost no frame in this sweep is left as it is, even if it is empty.
      if (count == 0) continue;
      out.emplace_back(group, count);
      const std::string name = group.filename().string();
      // An empty optional differs from every name, so with neither id set the group may be
      // removed. Removal still requires that no frame is being written and that nothing is left
      // inside.
      if (name != resolved.session && name != current) {
        writes_.unless_writing(group, [&] { remove_group_when_empty(group); });
      }
    }
    return out;
  };
  auto removed = co_await runtime_.spawn_blocking(std::move(sweep));
  for (const auto& [group, count] : removed) {
    log::info(kFrameUploaderTarget,
              "[frame_uploader] removed {} frames of {} stored while no user was signed in, older than 7 days", count,
              group.string());
  }
}

}  // namespace tolvex::uploads
