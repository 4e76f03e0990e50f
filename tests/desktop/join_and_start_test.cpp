/*
 * Exercises how scheduled meeting groups turn into queued join-and-start notifications. The
 * fixture builds groups whose start lies a given number of seconds from the test clock's present
 * and schedules them against that same present, so every due time follows from the offset. Tests
 * then step the clock and read the service's queue length. A user is signed in before anything is
 * scheduled, and the started-meeting test also opens the window and marks the router ready so that
 * its notification is emitted.
 */
#include <gtest/gtest.h>

#include "desktop/main_window.h"
#include "desktop/notification_window.h"
#include "desktop/notifications.h"
#include "desktop_fixture.h"

namespace tolvex::desktop::testing {
namespace {

struct JoinAndStartTest : DesktopFixture {
  std::shared_ptr<InteractiveNotificationService> service =
      std::make_shared<InteractiveNotificationService>(app, InteractiveNotificationService::Neighbours{
                                                                .api = nullptr, .errors = reporter, .user = user});
  JoinAndStartTest() { service->attach({.settings = settings, .recording = recording}); }

  records::UtcTime now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(clock->utc_now()); }
  records::UserEventGroup group(std::string id, std::chrono::seconds from_now, std::int32_t attendees = 2) {
    records::UserEventGroup g;
    g.id = std::move(id);
    g.title = "Standup";
    g.start_time = now() + from_now;
    g.attendee_count = attendees;
    return g;
  }
  void schedule(std::vector<records::UserEventGroup> groups) {
    ASSERT_TRUE(harness.runtime().block_on(service->schedule_interactive(std::move(groups), now())));
    settle();
  }
};

TEST_F(JoinAndStartTest, TakenUnder90SecondsQueuedAMinuteBeforeTheStartAndOnlyOnce) {
  start();
  user->sign_in("u-1");
  schedule({group("at-89", std::chrono::seconds(89)), group("at-90", std::chrono::seconds(90))});
  // A start 89 s away is due 60 s earlier, at 29 s, so 28 s leaves the queue empty and 30 s has
  // passed it. at-90 would also have come due by 30 s, which is why a length of 1 shows it was
  // refused.
  advance(std::chrono::milliseconds(28'000), std::chrono::milliseconds(1000));
  EXPECT_EQ(service->queue_length(), 0u);
  advance(std::chrono::milliseconds(2'000), std::chrono::milliseconds(1000));
  EXPECT_EQ(service->queue_length(), 1u) << "at-89 fires 29 s later; at-90 was not taken";
  // The clock has moved 30 s, so 59 s from now is the same start instant as before (89 - 30).
  schedule({group("at-89", std::chrono::seconds(59))});
  EXPECT_EQ(service->queue_length(), 1u) << "a group is offered once";
}

TEST_F(JoinAndStartTest, StartedMeetingIsQueuedAtOnceAndItsDelayReported) {
  start();
  user->sign_in("u-1");
  init_notification_window(service);
  ASSERT_TRUE(eventually([&] { return app.windows().get(kNotificationLabel) != nullptr; }));
  service->handle_router_ready();
  schedule({group("late", -std::chrono::seconds(300))});
  ASSERT_TRUE(eventually([&] { return !reporter->tagged().empty(); }));
  const auto text = reporter->tagged()[0].text;
  EXPECT_TRUE(text.starts_with("[notifications] JoinAndStartMeeting notification emitted 300 seconds after meeting start time (event_id=Some(\"late\")"))
      << text;
}

TEST_F(JoinAndStartTest, SettingsAttendeesAndTheUserGateTheNotification) {
  start();
  user->sign_in("u-1");
  ASSERT_TRUE(settings->set_app_setting("join_and_start_meeting_notifications_with_no_attendees", json::Value(false)));
  schedule({group("empty", std::chrono::seconds(30), 0)});
  advance(std::chrono::milliseconds(1000), std::chrono::milliseconds(100));
  EXPECT_EQ(service->queue_length(), 0u) << "no attendees";
  // The user changes while the timer is pending, and 25 s then carries the clock past the due
  // time.
  schedule({group("other-user", std::chrono::seconds(80))});  // fires 20 s later
  user->sign_in("u-2");
  advance(std::chrono::milliseconds(25'000), std::chrono::milliseconds(1000));
  EXPECT_EQ(service->queue_length(), 0u) << "scheduled for another user";
}

}  // namespace
}  // namespace tolvex::desktop::testing
