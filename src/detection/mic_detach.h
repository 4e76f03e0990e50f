// detection/mic_detach: the per-recording mic-detach tracker: which meeting
// apps hold the microphone, and the watch that reminds the user to stop the
// recording when the meeting app let go of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/app_settings.h"
#include "core/feature_gates.h"
#include "detection/meeting_platform.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/sync.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::detection {

inline constexpr std::string_view kMicDetachLogTarget = "tolvex_desktop::detection::mic_detach";
// How long a released microphone has to stay released before the reminder.
inline constexpr std::chrono::seconds kDetachGrace{1};
inline constexpr core::OverridableGate kAutoStopOnMicDetachGate{"TOLVEX_DESKTOP_AUTO_STOP_ON_MIC_DETACH",
                                                                "desktop_auto_stop_on_mic_detach"};

// Tracks, for the running recording, which meeting apps hold the microphone
// and whether one let go of it. Each operation takes the tracker's own async
// lock for its duration and releases it before returning.
//
// Threading: any task.
//
//   co_await tracker->reset();
//   co_await tracker->on_recording_started();
//   auto apps = co_await tracker->meeting_apps();
class MicDetachTracker {
 public:
  virtual ~MicDetachTracker() = default;
  // Marks a recording active from now, takes the current microphone holders
  // as the recording's meeting apps and clears the detached platform. Logs
  // "[mic-detach] recording started; apps holding at start = ..." at info level.
  virtual runtime::Awaitable<void> on_recording_started() = 0;
  // The meeting apps seen holding the microphone during the recording.
  virtual runtime::Awaitable<std::vector<MeetingPlatform>> meeting_apps() = 0;
  // Ends the per-recording tracking: no start instant, inactive, no first-seen
  // instants, no detached platform; the generation counter moves on. The
  // current holders, the app names and the apps seen stay.
  virtual runtime::Awaitable<void> reset() = 0;
  // One detector event: updates the holders and, when a meeting app's release
  // looks like the meeting's end, starts the mic-detach watch.
  virtual runtime::Awaitable<void> handle_detection(MeetingDetectionEvent event) = 0;
  // A detector starts: forget the holders (it reports every holder anew).
  virtual runtime::Awaitable<void> clear_holders() = 0;
};

// The tracker's tables.
struct MicHolders {
  std::vector<MeetingPlatform> platforms_seen;
  std::optional<runtime::Instant> recording_started_at;
  std::map<std::uint32_t, MeetingPlatform> holders;
  std::map<MeetingPlatform, runtime::Instant> first_seen;
  std::map<MeetingPlatform, std::string> app_names;
  std::uint64_t generation = 0;
  bool recording = false;
  std::optional<MeetingPlatform> detached;
};

struct MicDetached {
  MeetingPlatform platform;
  bool held_majority;
  std::uint64_t generation;
  friend bool operator==(const MicDetached&, const MicDetached&) = default;
};
struct MicReattached {
  friend bool operator==(const MicReattached&, const MicReattached&) = default;
};
// none (monostate), detached, re-attached.
using MicHolderUpdate = std::variant<std::monostate, MicDetached, MicReattached>;

// Applies one event to the tables at instant `now`.
[[nodiscard]] MicHolderUpdate update_mic_holders(MicHolders& holders, const MeetingDetectionEvent& event,
                                                 runtime::Instant now);

// The tracker the recording manager and the meeting detector manager share.
// The gates (may be null: the gate is off unless the environment says on)
// and the settings decide the reminder; the notification service is looked
// up in the application's registry when a reminder is due.
class MicHolderTracker final : public MicDetachTracker, public std::enable_shared_from_this<MicHolderTracker> {
 public:
  MicHolderTracker(host::AppHost& app, std::shared_ptr<core::FeatureGates> gates,
                   std::shared_ptr<core::AppSettingsService> settings);

  runtime::Awaitable<void> on_recording_started() override;
  runtime::Awaitable<std::vector<MeetingPlatform>> meeting_apps() override;
  runtime::Awaitable<void> reset() override;
  runtime::Awaitable<void> handle_detection(MeetingDetectionEvent event) override;
  runtime::Awaitable<void> clear_holders() override;

  // A copy of the tables (tests).
  runtime::Awaitable<MicHolders> holders();

 private:
  friend runtime::Awaitable<void> mic_detach_watch(std::shared_ptr<MicHolderTracker> tracker,
                                                   MeetingPlatform platform, bool held_majority,
                                                   std::uint64_t generation);

  host::AppHost& app_;
  std::shared_ptr<core::FeatureGates> gates_;
  std::shared_ptr<core::AppSettingsService> settings_;
  runtime::AsyncMutex mutex_;  // guards holders_
  MicHolders holders_;
};

// The watch of one detach: waits the grace on the process clock, then checks
// the setting, that nothing changed and the gate, and queues the
// "meeting-app-closed" recording reminder. Spawned by `handle_detection`,
// never awaited.
runtime::Awaitable<void> mic_detach_watch(std::shared_ptr<MicHolderTracker> tracker, MeetingPlatform platform,
                                          bool held_majority, std::uint64_t generation);

// Builds the tracker the recording manager is given at set-up.
//
//   auto tracker = MicDetachTrackerFactory{app, settings}.create(app.try_state<core::FeatureGates>());
struct MicDetachTrackerFactory {
  host::AppHost& app;
  std::shared_ptr<core::AppSettingsService> settings;
  [[nodiscard]] std::shared_ptr<MicDetachTracker> create(std::shared_ptr<core::FeatureGates> gates) const;
};

}  // namespace tolvex::detection
