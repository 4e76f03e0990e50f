/*
 * Runs the reminder schedule of one recording as a single loop fed by one channel. Three spawned
 * tasks turn the stop signal, a periodic sleep and the pipeline's stats events into wake values.
 * Only the loop touches the due times and flags, so they need no lock. A counter wake just
 * restarts the silence timer, while a tick checks what is due and sends it.
 */
#include "recording/reminders.h"

#include <variant>

#include "core/feature_gates.h"
#include "core/notification_service.h"
#include "log/log.h"
#include "records/date_time.h"
#include "runtime/channels.h"
#include "runtime/timers.h"

namespace tolvex::recording {
namespace {

// What wakes the loop.
struct Tick {};
struct Ended {};
struct CountersGrew {};
using Wake = std::variant<Tick, Ended, CountersGrew>;

// The result of the wait is ignored, so a stop sender dropped without a signal ends the loop just
// as a signal does.
runtime::Awaitable<void> forward_stop(runtime::OneshotReceiver<Signal> stop, runtime::UnboundedSender<Wake> wake) {
  (void)co_await stop.recv();
  (void)wake.send(Ended{});
}

runtime::Awaitable<void> tick_every(runtime::Duration period, runtime::UnboundedSender<Wake> wake) {
  for (;;) {
    co_await runtime::sleep(period);
    // A failed send means the loop's receiver is gone, which ends this task. The sleep comes
    // first, so the first tick is one full period after the start.
    if (!wake.send(Tick{})) co_return;
  }
}

runtime::Awaitable<void> watch_counters(runtime::BroadcastReceiver<core::AudioPipelineEvent> events,
                                        runtime::UnboundedSender<Wake> wake) {
  std::optional<core::AudioPipelineStats> last;
  for (;;) {
    auto event = co_await events.recv();
    if (!event) {
      // Only a closed channel ends the watch. After another receive error `last` keeps its value,
      // so growth across the gap still shows in the next update.
      if (event.error().kind == runtime::BroadcastRecvError::Kind::Closed) co_return;
      continue;
    }
    const auto* update = std::get_if<core::AudioPipelineEvent::StatsUpdate>(&event->value);
    if (update == nullptr) continue;
    // The first update counts as growth, having nothing to compare with. After 100 mic and 50
    // system frames, 100 and 51 wakes the loop, while 100 and 50 again does not.
    const bool grew = !last || update->stats.mic_active_frames > last->mic_active_frames ||
                      update->stats.sys_active_frames > last->sys_active_frames;
    last = update->stats;
    if (grew && !wake.send(CountersGrew{})) co_return;
  }
}

}  // namespace

records::InteractiveNotificationPayload recording_reminder_payload(const std::optional<records::UserEventGroup>& meeting,
                                                                   std::string_view reason) {
  records::InteractiveNotificationPayload payload;
  payload.notification_type = records::NotificationType::RecordingReminder;
  if (meeting) {
    payload.data.meeting_name = meeting->title;
    payload.data.start_time_iso = records::format_reminder_time(meeting->start_time);
    payload.data.end_time_iso = records::format_reminder_time(meeting->end_time);
  }
  payload.data.reminder_reason = std::string(reason);
  return payload;
}

runtime::Awaitable<void> RecordingReminders::run(std::shared_ptr<RecordingManager> manager, std::int64_t,
                                                 records::StartRecordingParams params,
                                                 runtime::OneshotReceiver<Signal> stop) {
  if (!co_await manager->is_recording()) co_return;
  if (core::gate_is_on(kMicDetachGate, manager->feature_gates().get())) {
    log::info(kManagerLogTarget,
              "[RecordingManager::run_reminder_loop]: Mic-Detach experiment enabled! Disabling normal Recording "
              "Reminder notifications");
    (void)co_await stop.recv();
    co_return;
  }

  const auto meeting = meeting_ ? meeting_(params) : std::nullopt;
  auto& clock = runtime::clock();
  const auto started = clock.monotonic_now();
  // The meeting's end on the monotonic clock, fixed now: a later change of
  // the system time does not move it.
  std::optional<runtime::Instant> calendar_end_due;
  if (meeting) {
    // Negative when the meeting is already over: an end 7 minutes before the start gives -7 + 5 =
    // -2 minutes, so the reminder goes out at the first tick.
    const auto until_end = meeting->end_time - std::chrono::time_point_cast<std::chrono::nanoseconds>(clock.utc_now());
    calendar_end_due = started + std::chrono::duration_cast<runtime::Instant::duration>(until_end + kCalendarEndGrace);
  }
  auto last_growth = started;
  bool silence_sent = false;
  auto next_fallback = started + kTimeFallbackEvery;

  auto [wake, woken] = runtime::unbounded_channel<Wake>();
  auto stopping = runtime::spawn(forward_stop(std::move(stop), wake));
  auto events = co_await manager->subscribe_pipeline_events();
  auto counters = runtime::spawn(watch_counters(std::move(events), wake));
  auto ticks = runtime::spawn(tick_every(kReminderCheckPeriod, wake));

  // Holds `this` and `meeting` by reference, so each call must be awaited inside run() and not
  // spawned.
  auto send = [this, &meeting](std::string_view reason) -> runtime::Awaitable<void> {
    auto payload = recording_reminder_payload(meeting, reason);
    log::info(kManagerLogTarget, "[RecordingManager] Sending recording reminder: {}", reason);
    if (!notifications_) co_return;
    auto shown = co_await notifications_->show_interactive(std::move(payload));
    if (!shown) log::warn(kManagerLogTarget, "[RecordingManager] Recording reminder not shown: {}", shown.error().message());
  };

  for (;;) {
    auto next = co_await woken.recv();
    if (!next || std::holds_alternative<Ended>(*next)) break;
    const auto now = clock.monotonic_now();
    if (std::holds_alternative<CountersGrew>(*next)) {
      last_growth = now;
      silence_sent = false;
      continue;
    }
    if (!co_await manager->is_recording()) break;
    if (calendar_end_due && now >= *calendar_end_due) {
      // Cleared before the send, so no later tick can repeat this reminder.
      calendar_end_due.reset();
      co_await send("calendar-end");
    }
    // With the last growth at minute 3, the first tick at or after minute 13 sends. The flag then
    // blocks repeats until a counter grows again.
    if (!silence_sent && now - last_growth >= kSilenceAfter) {
      silence_sent = true;
      co_await send("silence");
    }
    // Steps past every hour already missed, so a late tick sends one reminder, not several: at
    // minute 185 with 60 next, it moves to 240.
    if (!meeting && now >= next_fallback) {
      while (next_fallback <= now) next_fallback += kTimeFallbackEvery;
      co_await send("time-fallback");
    }
  }
  ticks.abort();
  counters.abort();
  stopping.abort();
}

}  // namespace tolvex::recording
