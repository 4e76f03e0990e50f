// recording/reminders: the reminders a running recording sends, so that a
// recording the user forgot about does not run on unnoticed.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "records/backend_session.h"
#include "records/notification_payload.h"
#include "recording/recording_manager.h"

namespace tolvex::core {
class NotificationService;
}

namespace tolvex::recording {

// How often the loop looks at the recording.
inline constexpr auto kReminderCheckPeriod = std::chrono::seconds(30);
// "calendar-end": this long after the meeting's end.
inline constexpr auto kCalendarEndGrace = std::chrono::minutes(5);
// "silence": no pipeline counter grew for this long.
inline constexpr auto kSilenceAfter = std::chrono::minutes(10);
// "time-fallback" (no known end): first at this elapsed time, then as often.
inline constexpr auto kTimeFallbackEvery = std::chrono::minutes(60);

inline constexpr core::OverridableGate kMicDetachGate{"TOLVEX_DESKTOP_AUTO_STOP_ON_MIC_DETACH",
                                                      "desktop_auto_stop_on_mic_detach"};

// The recording-reminder payload: meeting name, start and end of the
// meeting when known (RFC 3339, UTC, milliseconds, "Z") and the reason.
[[nodiscard]] records::InteractiveNotificationPayload recording_reminder_payload(
    const std::optional<records::UserEventGroup>& meeting, std::string_view reason);

// The reminder loop of one recording. With the mic-detach gate on it only
// logs that normal reminders are off and waits for its end. Otherwise, every
// 30 s while the manager records: "calendar-end" once, 5 minutes after the
// meeting's end; "silence" once per stretch of 10 minutes in which no
// counter of the pipeline's StatsUpdate grew; without a known end,
// "time-fallback" at 60 minutes and every hour after. Elapsed time is
// monotonic (a change of the system time moves no reminder). Ends at its
// stop signal or once the manager no longer records.
//
// Threading: a task on the runtime per recording.
//
//   auto reminders = std::make_shared<RecordingReminders>(notifications, [](const auto& params) { ... });
class RecordingReminders final : public ReminderLoop {
 public:
  // The calendar meeting of the recording that `params` started (none when
  // it has none).
  using MeetingLookup = std::function<std::optional<records::UserEventGroup>(const records::StartRecordingParams&)>;
  RecordingReminders(std::shared_ptr<core::NotificationService> notifications, MeetingLookup meeting)
      : notifications_(std::move(notifications)), meeting_(std::move(meeting)) {}

  runtime::Awaitable<void> run(std::shared_ptr<RecordingManager> manager, std::int64_t started_at_unix_ms,
                               records::StartRecordingParams params, runtime::OneshotReceiver<Signal> stop) override;

 private:
  std::shared_ptr<core::NotificationService> notifications_;
  MeetingLookup meeting_;
};

}  // namespace tolvex::recording
