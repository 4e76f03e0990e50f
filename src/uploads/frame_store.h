// uploads/frame_store: the raw audio of recordings kept on disk in chunks of
// about 5 s ("frames") until the frame upload pass has sent them to their
// backend session.
//
// Layout below the frames root (<data folder>/AudioFrames/users):
//   <user id>/<session id>/                 a session group
//   <user id>/pending/<pending group id>/   a recording without a session yet
//   <group>/_seq.txt                        the number of the group's last frame
//   <group>/<frame id>/audioData.pcm        16-bit little-endian PCM, interleaved
//   <group>/<frame id>/metadata.json        FrameMetadataJson
// The user id is the signed-in user's, "unknown" while none is known. A
// frame is written into the hidden folder <group>/.<frame id> and renamed
// once both files are complete, so readers never meet a half-written frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backend/api_client.h"
#include "backend/online_status.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "platform/paths.h"
#include "records/capture_state.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/sync.h"
#include "uploads/frame_files.h"
#include "uploads/frame_metadata.h"
#include "uploads/offline_resolution.h"
#include "uploads/uploads.h"

namespace tolvex::uploads {

inline constexpr std::string_view kFrameUploaderTarget = "tolvex_desktop::services::frame_uploader";

// The frame store behind `FrameUploader` and the API client's
// `backend::FrameUploaderHook`; the app registers it as both and as itself.
//
// It keeps three slots, each under its own async lock, none held while the
// disk or the network is used: `current_session` (the pending group that
// chunks go to when neither their sink nor the resolved session names a
// session; filled with a new "offline-<uuid>" id by the first such chunk),
// `resolved_session` (the backend session the pending group was brought
// under) and the names of the frames the pass is sending.
//
// Threading: every operation may be called from any task at any time; file
// work runs on the runtime's blocking pool. No operation fails toward its
// caller: failures are logged (and the serious ones reported).
//
//   auto store = FrameStore::create(stores->folder(), {.runtime = rt, .user = user, ...});
//   auto sink = store->make_frame_upload_sink(session_id, split);   // an audio consumer
//   co_await store->upload_pass();                                  // every 5 s
class FrameStore final : public FrameUploader,
                         public backend::FrameUploaderHook,
                         public std::enable_shared_from_this<FrameStore> {
 public:
  // The recording state as the recording service answers it (the pass uses
  // only whether it is Recording and that state's session id).
  using RecordingStateSource = std::function<runtime::Awaitable<records::CaptureState>()>;

  // The neighbours, resolved once at set-up; none may be null except
  // `errors` (nothing reported) and `env` (USER and USERNAME unset).
  struct Neighbours {
    runtime::Runtime* runtime = nullptr;
    std::shared_ptr<core::CurrentUser> user;
    std::shared_ptr<backend::TolvexApiClient> api;
    std::shared_ptr<backend::OnlineStatusService> online;
    std::shared_ptr<core::ErrorReporter> errors;
    std::shared_ptr<runtime::Clock> clock;
    // USER and USERNAME, for the speaker name of a signed-in user whose
    // profile is not loaded.
    platform::EnvLookup env;
  };

  // Frames older than this in the "unknown" user's folder are deleted.
  static constexpr std::chrono::hours kUnclaimedFrameLifetime{24 * 7};

  // A store rooted at <data_folder>/AudioFrames/users, created with its
  // parents ("[frame_uploader] failed to create users dir <path>: <error>"
  // logged and reported when that fails; the store is made all the same).
  // Frames a killed process left hidden are put in place when their audio is
  // complete and removed otherwise. Blocks on the disk: call it at set-up.
  [[nodiscard]] static std::shared_ptr<FrameStore> create(const std::filesystem::path& data_folder,
                                                          Neighbours neighbours);

  FrameStore(const FrameStore&) = delete;
  FrameStore& operator=(const FrameStore&) = delete;

  // The recording service's state, set once the recording manager exists;
  // without it no recording counts as in progress.
  void attach_recording_state(RecordingStateSource source);

  [[nodiscard]] const std::filesystem::path& frames_root() const noexcept { return frames_root_; }

  // ---- FrameUploader ----
  runtime::Awaitable<std::optional<std::string>> current_session_id() override;
  runtime::Awaitable<std::optional<std::string>> take_current_session() override;
  // `set_resolved_session(none)`: a recording starts.
  runtime::Awaitable<void> clear_fallback_session() override;
  runtime::Awaitable<std::optional<std::string>> resolve_session_for_offline_id(std::string id) override;
  runtime::Awaitable<void> clear_pending_item(std::optional<std::string> session_id,
                                              std::optional<std::string> offline_id) override;
  // True when <root>/<user>/<session_id> holds a visible frame folder before
  // the first entry that cannot be read; false for an id that is not one
  // plain folder name.
  [[nodiscard]] bool has_pending_frames(const std::string& session_id) override;
  [[nodiscard]] std::shared_ptr<audio::AudioConsumer> make_frame_upload_sink(std::optional<std::string> session_id,
                                                                            bool split_speakers) override;
  // `upload_pending_frames`.
  runtime::Awaitable<void> upload_pass() override;

  // ---- backend::FrameUploaderHook ----
  runtime::Awaitable<void> set_current_session(std::optional<std::string> session_id) override;

  runtime::Awaitable<void> set_resolved_session(std::optional<std::string> session_id);
  [[nodiscard]] runtime::Awaitable<std::optional<std::string>> resolved_session();

  // Stores one chunk as a frame: group = the session given, else the resolved
  // session, else the pending group of `current_session` (made when empty);
  // the group's counter is bumped before the frame is written. The chunk is
  // dropped (logged and reported) when its folder or audio file cannot be
  // written, and silently when the group id is not one plain folder name.
  runtime::Awaitable<void> enqueue_pcm(std::vector<std::int16_t> samples, std::uint32_t sample_rate_hz,
                                       std::uint32_t channels, std::optional<std::string> session_id,
                                       std::optional<SpeakerPerSecond> speaker_per_second);

  // One pass: see the class comment of frame_pass.cpp.
  runtime::Awaitable<void> upload_pending_frames();

 private:
  friend runtime::Awaitable<std::optional<std::string>> resolve_session_for_offline_id(FrameStore& store,
                                                                                      std::string pending_group_id);

  FrameStore(std::filesystem::path frames_root, Neighbours neighbours);

  // The resolved session and the pending group it was resolved for (none
  // when it was set from outside).
  struct Resolved {
    std::optional<std::string> session;
    std::optional<std::string> for_pending_group;
  };

  // The signed-in user's id, "unknown" without one.
  [[nodiscard]] std::string current_user_id() const;
  void report(const std::string& line) const;
  runtime::Awaitable<void> set_resolved(Resolved resolved);
  runtime::Awaitable<Resolved> resolved_slot();
  [[nodiscard]] runtime::Awaitable<records::CaptureState> recording_state();

  // Pieces of the pass (frame_pass.cpp).
  struct PassContext;
  runtime::Awaitable<void> delete_unclaimed_frames();
  runtime::Awaitable<void> bring_recording_frames_under_session(PassContext& pass);
  runtime::Awaitable<void> upload_session(PassContext& pass, const std::filesystem::path& folder,
                                          const std::string& session_id);
  // The frame's outcome: false when the session is abandoned.
  runtime::Awaitable<bool> upload_frame(PassContext& pass, const std::filesystem::path& session_folder,
                                        const std::string& session_id, const std::filesystem::path& frame);
  // Whether a session folder is in use (the recording's or the resolved one)
  // and so is never removed.
  [[nodiscard]] runtime::Awaitable<bool> session_in_use(const PassContext& pass, const std::string& session_id);
  [[nodiscard]] std::string participant_name() const;

  runtime::Runtime& runtime_;
  const std::filesystem::path frames_root_;
  const Neighbours neighbours_;

  runtime::AsyncMutex uploading_mutex_;
  std::set<std::string> uploading_frames_;  // guarded by uploading_mutex_
  // Held across each frame's PUT. Sessions whose frames the user deleted
  // (`clear_pending_item` with a session) join `dropped_sessions_` under it,
  // so a PUT in flight ends before the deletion goes on and none follows it.
  runtime::AsyncMutex put_mutex_;
  std::set<std::string> dropped_sessions_;  // guarded by put_mutex_
  runtime::AsyncMutex current_mutex_;
  std::optional<std::string> current_session_;  // guarded by current_mutex_
  runtime::AsyncMutex resolved_mutex_;
  Resolved resolved_;  // guarded by resolved_mutex_

  // Resolutions running now, by pending group id.
  struct Flight {
    runtime::AsyncMutex running;  // held by the resolving call until `result` is set
    std::optional<std::optional<std::string>> result;  // written under `running`
  };
  std::mutex flights_mutex_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;  // guarded by flights_mutex_

  // The groups frames are being written into, which no removal touches.
  GroupWrites writes_;

  mutable std::mutex recording_mutex_;
  RecordingStateSource recording_state_;  // guarded by recording_mutex_
};

// Mono 16-bit little-endian PCM from `from_rate_hz` to `to_rate_hz` by linear
// interpolation (audio_resampler::resample_linear): samples read as s / 32767,
// an odd trailing byte ignored, written back clamped to [-1, 1], times 32767,
// rounded half away from zero. Equal rates give the input unchanged; a zero
// rate gives nothing.
[[nodiscard]] std::string resample_frame_pcm(std::string_view pcm, std::uint32_t from_rate_hz,
                                             std::uint32_t to_rate_hz);

// Interleaved stereo 16-bit PCM to mono: (L + R) / 2 truncated toward zero per
// complete 4-byte pair; a trailing incomplete pair is dropped.
[[nodiscard]] std::string downmix_stereo_pcm(std::string_view pcm);

}  // namespace tolvex::uploads
