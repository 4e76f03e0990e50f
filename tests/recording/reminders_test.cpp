#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "json/record.h"
#include "manager_fixture.h"
#include "records/date_time.h"
#include "recording/reminders.h"
#include "support/recording_notifications.h"

namespace tolvex::recording::testing {
namespace {

using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

struct RemindersTest : ManagerFixture {
  std::shared_ptr<tolvex::testing::RecordingNotifications> notifications =
      std::make_shared<tolvex::testing::RecordingNotifications>();
  std::optional<records::UserEventGroup> meeting;

  void build_with_reminders() {
    auto optional = neighbours();
    // The lambda reads meeting through this at each call, so a test sets the field before it
    // starts the recorder.
    optional.reminders = std::make_shared<RecordingReminders>(
        notifications, [this](const records::StartRecordingParams&) { return meeting; });
    build_from(std::move(optional));
  }
  Strings reasons() const {
    Strings out;
    for (const auto& call : notifications->calls()) {
      // Other notifications, and payloads without a reason, are passed over, so tests compare
      // reminders alone.
      if (call.operation == "show_interactive" && call.payload && call.payload->data.reminder_reason) {
        out.push_back(*call.payload->data.reminder_reason);
      }
    }
    return out;
  }
  // active_frames is the total to report, not an increment: only a number above the last one
  // counts as sound.
  void counters_grow(std::uint64_t active_frames) {
    recorder->send_pipeline_event(
        core::AudioPipelineEvent{core::AudioPipelineEvent::StatsUpdate{core::AudioPipelineStats{active_frames, 0}}});
    settle();
  }
};

TEST_F(RemindersTest, WithoutAMeetingSilenceAndTheHourlyFallbackEachComeOnceAtTheirTime) {
  build_with_reminders();
  ASSERT_TRUE(start());
  // Stops 30 seconds short of ten minutes, so the next step pins the silence limit from both
  // sides.
  clock->advance(9min + 30s);
  EXPECT_TRUE(reasons().empty());
  clock->advance(30s);
  EXPECT_EQ(reasons(), Strings{"silence"});
  // A silent stretch reminds once; sound starts a new stretch.
  clock->advance(20min);
  EXPECT_EQ(reasons(), Strings{"silence"});
  counters_grow(100);
  counters_grow(100);  // no growth: the stretch goes on from the first
  clock->advance(10min);
  EXPECT_EQ(reasons(), (Strings{"silence", "silence"}));

  // A jump of the system time moves nothing.
  clock->jump_utc(3h);
  clock->advance(1min);
  EXPECT_EQ(reasons(), (Strings{"silence", "silence"}));
  clock->advance(20min);  // 60 minutes in
  EXPECT_EQ(reasons(), (Strings{"silence", "silence", "time-fallback"}));
  // Goes from minute 61 to 121 and so crosses 120, where the fallback repeats. The silent stretch
  // that already reminded at minute 40 adds nothing.
  clock->advance(60min);
  EXPECT_EQ(reasons(), (Strings{"silence", "silence", "time-fallback", "time-fallback"}));

  const auto payload = notifications->calls().back().payload;
  ASSERT_TRUE(payload);
  EXPECT_EQ(json::to_text(*payload).value_or(""),
            R"({"type":"recording-reminder","data":{"id":null,"meeting_name":null,"platform":null,)"
            R"("platform_display_name":null,"detected_platform":null,"start_time_iso":null,"end_time_iso":null,)"
            R"("opt_in":null,"meeting_links":null,"reminder_reason":"time-fallback","detached_app":null,)"
            R"("user_event_group":null,"is_current_recording_active":false}})");
}

TEST_F(RemindersTest, AMeetingsEndRemindsOnceFiveMinutesLaterAndTheStopEndsTheLoop) {
  records::UserEventGroup group;
  group.id = "ueg-1";
  group.title = "Standup";
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->utc_now());
  group.start_time = now - 10min;
  // The reminder is due at 20 + 5 = 25 minutes after the start: the loop's 24 minutes must stay
  // quiet and the one after it must not.
  group.end_time = now + 20min;
  meeting = group;
  build_with_reminders();
  ASSERT_TRUE(start());
  for (int minute = 1; minute <= 24; ++minute) {
    clock->advance(1min);
    // A larger total each minute keeps a silent stretch from reaching ten minutes, which would add
    // a "silence" reason.
    counters_grow(static_cast<std::uint64_t>(minute) * 100);
  }
  EXPECT_TRUE(reasons().empty());
  clock->advance(1min);
  EXPECT_EQ(reasons(), Strings{"calendar-end"});
  const auto payload = notifications->calls().back().payload;
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->data.meeting_name, "Standup");
  EXPECT_EQ(payload->data.start_time_iso, records::format_reminder_time(group.start_time));
  EXPECT_EQ(payload->data.end_time_iso, records::format_reminder_time(group.end_time));
  EXPECT_EQ(payload->notification_type, records::NotificationType::RecordingReminder);

  ASSERT_TRUE(stop());
  clock->advance(3h);
  EXPECT_EQ(reasons(), Strings{"calendar-end"}) << "no time-fallback with a known end, nothing after the stop";
}

TEST_F(RemindersTest, WithTheMicDetachGateOnNoReminderIsSent) {
  ::setenv("TOLVEX_DESKTOP_AUTO_STOP_ON_MIC_DETACH", "1", 1);
  build_with_reminders();
  ASSERT_TRUE(start());
  // Three hours without statistics would otherwise bring both silence and hourly reminders, so an
  // empty list shows the gate at work.
  clock->advance(3h);
  ::unsetenv("TOLVEX_DESKTOP_AUTO_STOP_ON_MIC_DETACH");
  EXPECT_TRUE(reasons().empty());
  EXPECT_EQ(logs.count("[RecordingManager::run_reminder_loop]: Mic-Detach experiment enabled! Disabling normal "
                       "Recording Reminder notifications"),
            1u);
  ASSERT_TRUE(stop());
}

}  // namespace
}  // namespace tolvex::recording::testing
