/*
 * Records which processes hold the microphone and decides when a release looks like the end of a
 * meeting. `handle_detection` applies each event to the tables under the lock through
 * `update_mic_holders`; a detach spawns `mic_detach_watch`, which waits out the grace period and
 * checks the tables again before it asks for a reminder. The generation counter links the two: a
 * detach, a re-attach, a recording start and a reset each advance it, so a watch holding an older
 * number gives up.
 */
#include "detection/mic_detach.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/notification_service.h"
#include "host/app_host.h"
#include "log/log.h"
#include "runtime/timers.h"

namespace tolvex::detection {

namespace {

// Negative spans are clamped to zero, so an instant out of order cannot give a negative share of
// the recording.
double seconds_between(runtime::Instant from, runtime::Instant to) {
  const auto d = std::chrono::duration<double>(to - from).count();
  return d > 0 ? d : 0.0;
}

// Searches the values because `holders` is keyed by pid, and several processes of one app may hold
// the microphone at once.
bool platform_holds(const MicHolders& h, MeetingPlatform platform) {
  return std::ranges::any_of(h.holders, [&](const auto& entry) { return entry.second == platform; });
}

// Some platform of the recording (one with a first-seen instant) still holds.
bool recording_apps_hold(const MicHolders& h) {
  return std::ranges::any_of(h.first_seen, [&](const auto& entry) { return platform_holds(h, entry.first); });
}

std::string debug_list(const std::vector<MeetingPlatform>& platforms) {
  std::vector<std::string_view> names;
  for (auto p : platforms) names.push_back(records::debug_name(p));
  return fmt::format("[{}]", fmt::join(names, ", "));
}

}  // namespace

// Takes no lock and reads no clock: the caller holds the lock that guards the tables and passes
// the instant. Only a `MicDetached` result asks the caller to act.
MicHolderUpdate update_mic_holders(MicHolders& h, const MeetingDetectionEvent& event, runtime::Instant now) {
  const auto x = event.platform;
  if (event.kind == MeetingDetectionEvent::Kind::Appeared) {
    h.holders[event.pid] = x;
    if (event.name) h.app_names[x] = *event.name;
    if (h.recording && x != MeetingPlatform::Unknown && std::ranges::find(h.platforms_seen, x) == h.platforms_seen.end()) {
      h.platforms_seen.push_back(x);
    }
    // Only the first sighting is stored. An app that lets go and comes back keeps its old instant,
    // so the gap counts as holding time in the majority test below.
    if (h.recording_started_at && !h.first_seen.contains(x)) h.first_seen[x] = now;
    // The detached app is back within or after the grace period; advancing the generation voids a
    // watch still waiting on it.
    if (h.detached == x) {
      h.detached.reset();
      ++h.generation;
      return MicReattached{};
    }
    return std::monostate{};
  }
  h.holders.erase(event.pid);
  // Another process of the same platform still holds, so the app as a whole has not let go.
  if (platform_holds(h, x)) return std::monostate{};
  // Releases outside a recording, or by a platform without a first-seen instant in this one,
  // cannot end the meeting.
  if (!h.recording_started_at || h.first_seen.empty() || !h.first_seen.contains(x)) return std::monostate{};
  const double holding = seconds_between(h.first_seen.at(x), now);
  const double recording = seconds_between(*h.recording_started_at, now);
  // With a recording of 600 s, an app first seen at 200 s has held for 400 s, more than 300 s, and
  // has the majority; one first seen at 400 s has 200 s and does not. A recording of zero length
  // gives no majority.
  const bool held_majority = recording != 0.0 && holding > 0.5 * recording;
  // A majority app counts as detached even while others still hold; a minority app only when it
  // was the last of the recording's apps to let go.
  if (recording_apps_hold(h) && !held_majority) return std::monostate{};
  // There is one detached slot, so a later detach replaces an earlier one, and the new generation
  // voids the earlier watch.
  h.detached = x;
  ++h.generation;
  return MicDetached{x, held_majority, h.generation};
}

MicHolderTracker::MicHolderTracker(host::AppHost& app, std::shared_ptr<core::FeatureGates> gates,
                                   std::shared_ptr<core::AppSettingsService> settings)
    : app_(app), gates_(std::move(gates)), settings_(std::move(settings)) {}

runtime::Awaitable<void> MicHolderTracker::on_recording_started() {
  auto guard = co_await mutex_.lock();
  auto& h = holders_;
  const auto now = runtime::clock().monotonic_now();
  h.recording = true;
  // Rebuilt from the present holders, because `reset` leaves the previous recording's list in
  // place.
  h.platforms_seen.clear();
  for (const auto& [pid, platform] : h.holders) {
    if (platform != MeetingPlatform::Unknown && std::ranges::find(h.platforms_seen, platform) == h.platforms_seen.end()) {
      h.platforms_seen.push_back(platform);
    }
  }
  h.recording_started_at = now;
  h.first_seen.clear();
  // Apps already holding get the same instant as the recording start, so their holding time equals
  // the recording time and they pass the majority test on release. `emplace` keeps one entry where
  // several pids share a platform.
  for (const auto& [pid, platform] : h.holders) h.first_seen.emplace(platform, now);
  h.detached.reset();
  ++h.generation;
  std::vector<MeetingPlatform> at_start;
  for (const auto& [platform, instant] : h.first_seen) at_start.push_back(platform);
  log::info(kMicDetachLogTarget, "[mic-detach] recording started; apps holding at start = {}", debug_list(at_start));
}

runtime::Awaitable<std::vector<MeetingPlatform>> MicHolderTracker::meeting_apps() {
  auto guard = co_await mutex_.lock();
  co_return holders_.platforms_seen;
}

runtime::Awaitable<void> MicHolderTracker::reset() {
  auto guard = co_await mutex_.lock();
  // The holders stay because the apps may still have the microphone, and the next
  // `on_recording_started` takes its starting set from them.
  holders_.recording_started_at.reset();
  holders_.recording = false;
  holders_.first_seen.clear();
  holders_.detached.reset();
  ++holders_.generation;
}

runtime::Awaitable<void> MicHolderTracker::handle_detection(MeetingDetectionEvent event) {
  MicHolderUpdate update;
  {
    // The lock covers only the table update; the watch spawned below takes the same mutex later.
    auto guard = co_await mutex_.lock();
    update = update_mic_holders(holders_, event, runtime::clock().monotonic_now());
  }
  if (const auto* detached = std::get_if<MicDetached>(&update)) {
    // Left to run on its own: a newer event voids it through the generation.
    (void)app_.runtime().spawn(
        mic_detach_watch(shared_from_this(), detached->platform, detached->held_majority, detached->generation));
  }
}

runtime::Awaitable<void> MicHolderTracker::clear_holders() {
  auto guard = co_await mutex_.lock();
  // Only the pid map is emptied, with no detach raised: a detector restart is not an app letting
  // go.
  holders_.holders.clear();
}

runtime::Awaitable<MicHolders> MicHolderTracker::holders() {
  auto guard = co_await mutex_.lock();
  co_return holders_;
}

// Owns a share of the tracker, which keeps it alive through the sleep and the other suspensions.
runtime::Awaitable<void> mic_detach_watch(std::shared_ptr<MicHolderTracker> tracker, MeetingPlatform platform,
                                          bool held_majority, std::uint64_t generation) {
  co_await runtime::sleep(kDetachGrace);
  if (tracker->settings_) {
    // Named: g++ 12 destroys a closure created inside a co_await expression twice.
    auto read_settings = [service = tracker->settings_] { return service->get_persisted_settings(); };
    auto settings = co_await tracker->app_.runtime().spawn_blocking(std::move(read_settings));
    // Only settings that were read and have the option off suppress the reminder; a missing
    // service or an empty result lets the watch go on.
    if (settings && !settings->meeting_end_detected_notifications) co_return;
  }
  std::string app_name;
  {
    auto guard = co_await tracker->mutex_.lock();
    const auto& h = tracker->holders_;
    if (h.generation != generation) co_return;
    if (platform_holds(h, platform)) co_return;
    // Another app that starts holding during the grace period does not advance the generation, so
    // a minority detach has to test again whether any of the recording's apps holds.
    if (!held_majority && (h.first_seen.empty() || recording_apps_hold(h))) co_return;
    if (!h.recording_started_at) co_return;
    auto name = h.app_names.find(platform);
    // Copied out while the lock is held, since the name is used after it is released. The app's
    // own reported name is preferred to the platform's display name.
    app_name = name != h.app_names.end() ? name->second : std::string(meeting_platform_display_name(platform));
  }
  if (!core::gate_is_on(kAutoStopOnMicDetachGate, tracker->gates_.get())) {
    log::info(kMicDetachLogTarget,
              "[mic-detach] meeting app released the mic, but auto-stop gate is off; not prompting");
    co_return;
  }
  // The "1s" is literal text and has to be changed along with `kDetachGrace`.
  log::info(kMicDetachLogTarget, "[mic-detach] {} stayed detached for {} ({}); prompting to stop", app_name, "1s",
            held_majority ? "held the mic for >50% of the recording" : "all meeting apps released the mic");
  auto notifications = tracker->app_.try_state<core::NotificationService>();
  if (!notifications) {
    log::warn(kMicDetachLogTarget, "[mic-detach] notification service unavailable; skipping reminder");
    co_return;
  }
  records::InteractiveNotificationPayload payload;
  payload.notification_type = records::NotificationType::RecordingReminder;
  // Carries the platform's key, while `detached_app` below carries the readable name.
  payload.data.detected_platform = std::string(meeting_platform_key(platform));
  payload.data.reminder_reason = "meeting-app-closed";
  payload.data.detached_app = app_name;
  payload.data.is_current_recording_active = false;
  (void)co_await notifications->show_interactive(std::move(payload));
}

std::shared_ptr<MicDetachTracker> MicDetachTrackerFactory::create(std::shared_ptr<core::FeatureGates> gates) const {
  return std::make_shared<MicHolderTracker>(app, std::move(gates), settings);
}

}  // namespace tolvex::detection
