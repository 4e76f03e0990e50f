// diarization/source: the adapters that watch one meeting client while a
// recording runs and keep the remote speaker's name in the shared
// `core::RemoteSpeakerSlot`. An adapter is a poller thread (reads the window
// twice a second and turns it into one `SpeakerUpdate`), a bridge thread
// (moves the updates from the poller's blocking queue into an async queue)
// and the remote-speaker task on the async runtime (applies them to the slot).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "diarization/teams.h"
#include "diarization/web_signal.h"
#include "platform/accessibility.h"
#include "runtime/channels.h"
#include "runtime/executor.h"

namespace tolvex::core {
class FeatureGates;
class RemoteSpeakerSlot;
}  // namespace tolvex::core

namespace tolvex::diarization {

// What one poll cycle yields.
struct SpeakerUpdate {
  enum class Kind : std::uint8_t { Unchanged, NoWindow, ScanFailed, SpeakerFound };
  Kind kind = Kind::Unchanged;
  SpeakerIdentity speaker;  // SpeakerFound only
  friend bool operator==(const SpeakerUpdate&, const SpeakerUpdate&) = default;
};

// One client's poll state, built on the poller thread (its reader is
// created there) and used by that thread only.
class PollState {
 public:
  virtual ~PollState() = default;
  [[nodiscard]] virtual SpeakerUpdate poll() = 0;
};
using PollFactory = std::move_only_function<std::unique_ptr<PollState>()>;

// The poll states of the three clients over readers from `readers`.
[[nodiscard]] PollFactory zoom_poll_factory(platform::AccessibilityReaderFactory readers);
[[nodiscard]] PollFactory teams_poll_factory(platform::AccessibilityReaderFactory readers, TeamsClientKind kind);
[[nodiscard]] PollFactory meet_poll_factory(platform::AccessibilityReaderFactory readers);

// The element Meet's surface search looks for: an "AXGroup" main landmark
// (subrole "AXLandmarkMain", role description "main") with at least two
// children, none with an automation id.
[[nodiscard]] bool meet_main_landmark_predicate(const platform::AxNode& node);
// The speaker in a geometry snapshot of the Meet surface; none when no
// selector picks a named candidate.
[[nodiscard]] std::optional<SpeakerIdentity> meet_select_speaker(const platform::AxNode& root);

// A running adapter's workers. Dropping it sets the stop flag and joins the
// poller (which leaves within one sleep slice or after its cycle), then the
// bridge. Not movable: the task and the handle share it.
class DiarizationSource {
 public:
  // Spawns the poller thread `thread_name` (the first 15 characters name the
  // OS thread) running `factory`'s poll state every `interval` (sleeps in
  // slices of at most 50 ms on the process clock) and the bridge thread.
  DiarizationSource(std::string thread_name, std::chrono::nanoseconds interval, PollFactory factory);
  ~DiarizationSource();
  DiarizationSource(const DiarizationSource&) = delete;
  DiarizationSource& operator=(const DiarizationSource&) = delete;

  // The update stream; read by the remote-speaker task only.
  runtime::UnboundedReceiver<SpeakerUpdate>& updates() { return updates_; }

  struct BlockingQueue;

 private:
  runtime::UnboundedReceiver<SpeakerUpdate> updates_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::optional<std::thread> poller_;
  std::optional<std::thread> bridge_;
};

// The adapter as its owner sees it. `stop` aborts the remote-speaker task,
// waits for it, clears the slot and ends the workers; it blocks the calling
// thread and must not run on an async worker (the lifecycle runs it on its
// own thread, the Zoom hook on the blocking pool). A second stop returns at
// once. Dropping a handle that was not stopped stops it (handed to the
// blocking pool when dropped on an async worker).
class RemoteSpeakerHandle {
 public:
  RemoteSpeakerHandle(runtime::Runtime& runtime, std::shared_ptr<core::RemoteSpeakerSlot> slot,
                      std::shared_ptr<DiarizationSource> source, runtime::Task<void> task);
  ~RemoteSpeakerHandle();
  RemoteSpeakerHandle(const RemoteSpeakerHandle&) = delete;
  RemoteSpeakerHandle& operator=(const RemoteSpeakerHandle&) = delete;

  void stop();

  struct Parts;

 private:
  std::unique_ptr<Parts> parts_;  // null once stopped
};

// Applies the stream's updates to `slot` in arrival order; clears it when
// the stream ends.
runtime::Awaitable<void> remote_speaker_task(std::shared_ptr<DiarizationSource> source,
                                             std::shared_ptr<core::RemoteSpeakerSlot> slot);

// What the adapters need, resolved once at set-up.
struct AdapterContext {
  runtime::Runtime& runtime;
  std::shared_ptr<core::FeatureGates> gates;       // null: every gate is off
  std::shared_ptr<core::RemoteSpeakerSlot> slot;   // null: each adapter writes a private one
  platform::AccessibilityReaderFactory readers;
  std::chrono::nanoseconds interval = std::chrono::milliseconds(500);
};

// Spawns the remote-speaker task over the context's slot (a private empty
// one when none is registered).
[[nodiscard]] std::unique_ptr<RemoteSpeakerHandle> spawn_remote_speaker(const AdapterContext& context,
                                                                        std::shared_ptr<DiarizationSource> source);

// The client adapters, each behind its gate ("TOLVEX_DESKTOP_AX_DIARIZATION_MEET"
// / "desktop_ax_diarization_meet", ..._TEAMS, ..._ZOOM; off without a gate
// service). Null when the gate is off (logged at info level).
[[nodiscard]] std::unique_ptr<RemoteSpeakerHandle> start_meet(const AdapterContext& context);
[[nodiscard]] std::unique_ptr<RemoteSpeakerHandle> start_teams(const AdapterContext& context, TeamsClientKind kind);
[[nodiscard]] std::unique_ptr<RemoteSpeakerHandle> start_zoom(const AdapterContext& context);

// Names the calling thread (the first 15 bytes, as the system keeps them).
void name_this_thread(std::string_view name);

}  // namespace tolvex::diarization
