// The polling services against the local service on the manual clock: the
// report-ready seeding and notifications, the failed-session notifications,
// the calendar hand-over, the connectivity probe's change events, and what
// each does while the service cannot be reached.
#include <gtest/gtest.h>

#include "background/checkers.h"
#include "backend/online_status.h"
#include "fixture.h"

namespace tolvex::background::testing {
namespace {

using tolvex::testing::NotificationCall;

// Flattens each call to "session id/title", with an empty string for a missing part, so that one
// vector comparison covers content, order and number of notifications.
std::vector<std::string> ids(const std::vector<NotificationCall>& calls) {
  std::vector<std::string> out;
  for (const auto& c : calls) out.push_back(c.text.value_or("") + "/" + c.second_text.value_or(""));
  return out;
}

// Signs in after the base set-up, so that each test starts with user 1001, the id the poll's
// header is checked for.
struct Checkers : BackgroundFixture {
  void SetUp() override {
    BackgroundFixture::SetUp();
    sign_in();
  }
};

// Takes one checker through its states in order: seeding still open, seeded, then announcing.
// Sessions are remembered across polls, so each step depends on the ones before it and the order
// cannot be changed.
TEST_F(Checkers, ReportReadySeedsFirstThenAnnouncesEachNewReportOnceUnlessViewed) {
  auto checker = ReportReadyChecker::create(app.events());
  const auto nb = neighbours();
  // A failed first poll seeds nothing and leaves the seeding for later.
  answer("GET", "/sessions/poll/recent", json::Value(json::Object{}), 500);
  run(checker->run_check(nb));
  EXPECT_EQ(log.count("report ready check failed: request failed: status 500 Internal Server Error"), 1u);
  // Had the failed poll ended the first run, the next successful one would announce old reports
  // instead of seeding them.
  EXPECT_TRUE(checker->first_run());

  answer("GET", "/sessions/poll/recent", json::Value(json::Array{}));
  run(checker->run_check(nb));
  // An empty list also completes the seeding. From here on, a session in the answer that has not
  // been handled counts as new.
  EXPECT_EQ(log.count("report_ready_checker: first run, seeded 0 existing report(s)"), 1u);
  auto polls = logged("/sessions/poll/recent", "GET");
  ASSERT_FALSE(polls.empty());
  // The poll looks back 1800 s, which is 30 minutes. The expected target is built from the same
  // clock and encoder as the code uses, so the literal below pins both: 10:15:30.123456 less 30
  // minutes is 09:45:30.123456, with ":" as %3A and "+" as %2B.
  EXPECT_EQ(polls.back().target,
            "/sessions/poll/recent?start_after=" +
                backend::form_encode(records::format_queue_time(now() - std::chrono::seconds(1800))));
  EXPECT_EQ(backend::form_encode(records::format_queue_time(now() - std::chrono::seconds(1800))),
            "2025-03-04T09%3A45%3A30.123456%2B00%3A00");
  EXPECT_TRUE(polls.back().header("X-Tolvex-App-Info").has_value());
  EXPECT_EQ(polls.back().header("X-Tolvex-App-User-Id"), std::optional<std::string>("1001"));

  ASSERT_TRUE(app.events().emit_text("viewing-report", R"({"sessionId":"s-viewed"})").has_value());
  ASSERT_TRUE(app.events().emit_text("viewed-completed-report", R"({"sessionId":"s-seen"})").has_value());
  // The checker takes in the two events on its own time, so the test waits for their effect.
  // "viewing-report" sets the session now open, while "viewed-completed-report" marks a session as
  // handled for good.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return checker->handled("s-seen"); }));
  // Five entries give two notifications. The repeated s-new is announced once, and its empty title
  // becomes "Meeting Report"; s-viewed is open, s-seen is already handled, and s-other keeps its
  // title "Weekly".
  answer("GET", "/sessions/poll/recent",
         json::Value(json::Array{report("s-new", ""), report("s-new", ""), report("s-viewed"), report("s-seen"),
                                 report("s-other")}));
  // The poll must not run before the viewing event has arrived, or s-viewed would be announced.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return checker->viewing_session_id() == "s-viewed"; }));
  run(checker->run_check(nb));
  EXPECT_EQ(ids(calls("show_report_ready_notification")),
            (std::vector<std::string>{"s-new/Meeting Report", "s-other/Weekly"}));
  EXPECT_EQ(log.count("report_ready_checker: skipping notification for session s-viewed (user is viewing it)"), 1u);

  // Leaving the report does not announce it later; a failed notification is
  // tried again at the next tick.
  ASSERT_TRUE(app.events().emit_text("viewing-report", R"({"sessionId":null})").has_value());
  ASSERT_TRUE(tolvex::testing::eventually([&] { return !checker->viewing_session_id(); }));
  // s-viewed is no longer open, but having been skipped it counts as handled and stays silent.
  // s-late is new, and its notification is made to fail.
  answer("GET", "/sessions/poll/recent", json::Value(json::Array{report("s-viewed"), report("s-late")}));
  notifications->set_answer(fail("window gone"));
  run(checker->run_check(nb));
  EXPECT_EQ(log.count("failed to show report ready notification for session s-late: window gone"), 1u);
  // The failure goes to the error reports as well as to the log, with the same text.
  EXPECT_EQ(reports->messages(),
            (std::vector<std::string>{"failed to show report ready notification for session s-late: window gone"}));
  notifications->set_answer({});
  run(checker->run_check(nb));
  // s-late is listed twice because the failed attempt is recorded too: once for the failure, once
  // for the retry.
  EXPECT_EQ(ids(calls("show_report_ready_notification")),
            (std::vector<std::string>{"s-new/Meeting Report", "s-other/Weekly", "s-late/Weekly", "s-late/Weekly"}));
}

// The age limit is inclusive: an entry 86399 s old stays, one of 86400 s goes. The time is passed
// as an argument, so the clock itself need not move.
TEST_F(Checkers, ReportReadyEvictsEntriesADayOld) {
  auto checker = ReportReadyChecker::create(app.events());
  ASSERT_TRUE(app.events().emit_text("viewed-completed-report", R"({"sessionId":"s-1"})").has_value());
  ASSERT_TRUE(tolvex::testing::eventually([&] { return checker->handled("s-1"); }));
  checker->evict_stale(now() + std::chrono::seconds(86399));
  EXPECT_TRUE(checker->handled("s-1"));
  checker->evict_stale(now() + std::chrono::seconds(86400));
  EXPECT_FALSE(checker->handled("s-1"));
  // Counts one line for two calls, as only the second had an entry to evict.
  EXPECT_EQ(log.count("report_ready_checker: evicted 1 stale entry(ies)"), 1u);
}

// The status must match "cancelled", "error" or "errored" exactly. "Errored" with a capital and
// "cancelled " with a trailing space are ignored, just like "completed". An empty title becomes
// "Recording Issue".
TEST_F(Checkers, FailedSessionsAreAnnouncedOnceAndNothingIsAskedWhileRecording) {
  auto checker = std::make_shared<SessionFailureChecker>(neighbours(), recording);
  answer("GET", "/sessions/poll/own-recent-incomplete",
         json::Value(json::Array{report("s-cancelled", "", "cancelled"), report("s-error", "Standup", "error"),
                                 report("s-errored", "Sync", "errored"), report("s-cancelled", "", "cancelled"),
                                 report("s-caps", "x", "Errored"), report("s-blank", "x", "cancelled "),
                                 report("s-done", "x", "completed")}));
  run(checker->run_check());
  // The second poll gets the same answer and must add no notification, although it does send its
  // request: two polls are counted below.
  run(checker->run_check());
  EXPECT_EQ(ids(calls("show_issue_adding_notification")),
            (std::vector<std::string>{"s-cancelled/Recording Issue", "s-error/Standup", "s-errored/Sync"}));
  auto polls = logged("/sessions/poll/own-recent-incomplete", "GET");
  ASSERT_EQ(polls.size(), 2u);
  // The clock stands at 10:15:30.123456, so this check looks back 150 s, far less than the 30
  // minutes of the report check.
  EXPECT_EQ(polls[0].target, "/sessions/poll/own-recent-incomplete?end_after=2025-03-04T10%3A13%3A00.123456%2B00%3A00");

  // While recording, the check returns without a request, so the count stays at 2. Stopping no
  // longer holds it back, and the count rises to 3.
  records::CaptureState::Recording running;
  recording->set_state(records::CaptureState{running});
  run(checker->run_check());
  EXPECT_EQ(logged("/sessions/poll/own-recent-incomplete", "GET").size(), 2u);
  recording->set_state(records::CaptureState{records::CaptureState::Stopping{}});
  run(checker->run_check());
  EXPECT_EQ(logged("/sessions/poll/own-recent-incomplete", "GET").size(), 3u);

  // A session the backend ends as failed through its own control.
  ASSERT_TRUE(service().clear_scripts().has_value());
  ASSERT_TRUE(service().seed_session(json::Object{{"id", json::Value("s-real")}, {"user_id", json::Value("1001")},
                                                  {"title", json::Value("Real")}}).has_value());
  ASSERT_TRUE(service().fail_session("s-real", "error").has_value());
  run(checker->run_check());
  EXPECT_EQ(calls("show_issue_adding_notification").back().text, std::optional<std::string>("s-real"));
}

// Of five groups two are handed over. One that began 30 s ago is too late and one starting in 12
// minutes too early, while one 659 s away is still taken, so the limit is not a plain 600 s.
TEST_F(Checkers, TheCalendarHandsOverMeetingsAboutToStartAlsoAnEmptyList) {
  CalendarEventMonitor monitor(neighbours());
  // Builds a group as the backend sends it, with the calendar event id and the platform as null;
  // only the id and the two times differ between groups.
  auto group = [&](std::string id, records::UtcTime start, records::UtcTime end) {
    json::Object g;
    g.set("id", json::Value(std::move(id)));
    g.set("opt_in", json::Value(true));
    g.set("meeting_links", json::Value(json::Array{}));
    g.set("attendee_count", json::Value(2));
    g.set("calendar_event_id", json::Value());
    g.set("meeting_platform", json::Value());
    g.set("start_time", json::Value(records::format_queue_time(start)));
    g.set("end_time", json::Value(records::format_queue_time(end)));
    return json::Value(std::move(g));
  };
  const auto t = now();
  answer("GET", "/user-event-groups",
         json::Value(json::Array{group("in-9-min", t + 9min, t + 39min), group("in-12-min", t + 12min, t + 42min),
                                 group("began-30-s-ago", t - 30s, t + 30min), group("ends-now", t - 1h, t),
                                 group("in-10-min-59", t + 659s, t + 30min)}));
  run(monitor.tick());
  auto handed = calls("schedule_interactive");
  ASSERT_EQ(handed.size(), 1u) << ::testing::PrintToString(log.lines());
  std::vector<std::string> kept;
  for (const auto& g : handed[0].groups) kept.push_back(g.id);
  EXPECT_EQ(kept, (std::vector<std::string>{"in-9-min", "in-10-min-59"}));

  // An empty answer is still passed on, as a call with no groups, so the receiver learns that
  // nothing is due any more.
  answer("GET", "/user-event-groups", json::Value(json::Array{}));
  run(monitor.tick());
  handed = calls("schedule_interactive");
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_TRUE(handed[1].groups.empty());
}

TEST_F(Checkers, TheProbeEmitsOnlyChanges) {
  // Both are captured by reference in the callback, so they are declared before the service and
  // outlive it. The lock covers callbacks that arrive on another thread, and changes_now hands out
  // a copy for the same reason.
  std::vector<bool> changes;
  std::mutex mutex;
  auto online = std::make_shared<backend::OnlineStatusService>(
      "http://127.0.0.1:" + std::to_string(service().http_port()) + "/generate_204", [&](bool value) {
        const std::lock_guard lock(mutex);
        changes.push_back(value);
      });
  auto changes_now = [&] {
    const std::lock_guard lock(mutex);
    return changes;
  };
  run(online->probe());
  EXPECT_EQ(changes_now(), std::vector<bool>{}) << "online from the start";
  // Any answer counts as online, a refused connection as offline.
  ASSERT_TRUE(service().script({.method = "HEAD", .path = "/generate_204", .replies = {{.status = 500, .count = 1},
                                                                                        {.close_before_answer = true,
                                                                                         .count = 2}}})
                  .has_value());
  // Four probes give two changes. The status 500 counts as online and changes nothing, the first
  // closed connection gives false, the second changes nothing, and the fourth probe, with the
  // script used up, gives true.
  for (int i = 0; i < 4; ++i) run(online->probe());
  EXPECT_EQ(changes_now(), (std::vector<bool>{false, true}));
}

// Runs the three services as real loops, unlike the tests above that call single checks. A failed
// request must cost one log line and not end the loop, which is why a second round is awaited.
TEST_F(Checkers, WithTheServiceOutOfReachEachCheckLogsItsLineAndTheLoopsGoOn) {
  // A count of 0 sets no limit to the closed connections: the second round has to fail as well.
  ASSERT_TRUE(service().script({.method = "", .path = "/sessions/poll/recent",
                                .replies = {{.close_before_answer = true, .count = 0}}}).has_value());
  ASSERT_TRUE(service().script({.method = "", .path = "/sessions/poll/own-recent-incomplete",
                                .replies = {{.close_before_answer = true, .count = 0}}}).has_value());
  ASSERT_TRUE(service().script({.method = "", .path = "/user-event-groups",
                                .replies = {{.close_before_answer = true, .count = 0}}}).has_value());
  std::stop_source stop;
  auto reports_service =
      std::make_shared<ReportReadyCheckerService>(neighbours(), ReportReadyChecker::create(app.events()));
  auto failures = std::make_shared<SessionFailureChecker>(neighbours(), recording);
  auto calendar = std::make_shared<CalendarEventMonitor>(neighbours());
  for (const std::shared_ptr<core::BackgroundService>& s :
       std::vector<std::shared_ptr<core::BackgroundService>>{reports_service, failures, calendar}) {
    s->start(stop.get_token());
  }
  auto failed_lines = [&](std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& line : log.lines()) n += line.find(prefix) != std::string::npos ? 1u : 0u;
    return n;
  };
  // The calendar loop runs more often than the others. Each service must have failed once before
  // the clock moves; after 120 s the other two need a second line, while the calendar needs 2 * 2
  // - 1 = 3.
  for (std::size_t round = 1; round <= 2; ++round) {
    EXPECT_TRUE(tolvex::testing::eventually([&] {
      return failed_lines("report ready check failed: request failed: ") >= round &&
             failed_lines("session failure check failed: request failed: ") >= round &&
             failed_lines("calendar check failed: request failed: ") >= 2 * round - 1;
    })) << round;
    clock->advance(120s);
  }
  // The stop comes before the last advance, so that loops waiting on the clock wake up to it and
  // write their shutdown lines.
  stop.request_stop();
  clock->advance(120s);
  EXPECT_TRUE(wait_line("Shutting down background service report_ready_checker"));
  EXPECT_TRUE(wait_line("Shutting down background service session_failure_checker"));
  EXPECT_TRUE(wait_line("Shutting down background service calendar_event_monitor"));
  EXPECT_TRUE(calls("show_report_ready_notification").empty());
}

}  // namespace
}  // namespace tolvex::background::testing
