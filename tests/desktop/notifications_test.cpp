/*
 * Drives the notification service through its exchange with the web UI: a payload is queued,
 * preloaded once the router is ready, given its content when the UI reports ready, and shown by a
 * resize or by a 300 ms fallback. The fixture plays the UI by emitting its events, and recorders
 * collect what the service sends back. Listeners run on strands of their own, so helpers wait for
 * a log line or a polled state before the test clock is moved. One payload is current at a time,
 * and the rest wait for its dismissal.
 */
#include "desktop/notifications.h"

#include <gtest/gtest.h>

#include "desktop/main_window.h"
#include "desktop/notification_window.h"
#include "desktop_fixture.h"
#include "json/record.h"

namespace tolvex::desktop::testing {
namespace {

using records::InteractiveNotificationPayload;
using records::NotificationType;

InteractiveNotificationPayload payload(NotificationType type, std::string id) {
  InteractiveNotificationPayload p;
  p.notification_type = type;
  p.data.id = std::move(id);
  return p;
}

// The events the notification window's web UI receives, as "name id" (or
// "name path" for the route).
struct NotificationFixture : DesktopFixture {
  std::shared_ptr<InteractiveNotificationService> service =
      std::make_shared<InteractiveNotificationService>(app, InteractiveNotificationService::Neighbours{
                                                                .api = nullptr, .errors = reporter, .user = user});
  core::testing::EventRecorder routes{app.events(), std::string(kSetRouteEvent)};
  core::testing::EventRecorder preloads{app.events(), std::string(kPreloadEvent)};
  core::testing::EventRecorder contents{app.events(), std::string(kInitContentEvent)};

  NotificationFixture() { service->attach({.settings = settings, .recording = recording}); }

  void start_with_window() {
    start();
    // The listeners are registered before the window is created, so they are in place for the UI
    // events the tests emit afterwards.
    ASSERT_TRUE(register_ui_listeners(service));
    init_notification_window(service);
    ASSERT_TRUE(eventually([&] { return app.windows().get(kNotificationLabel) != nullptr; }));
    settle();
    // The window's first route is emitted from the main thread, which the
    // clock's settling does not wait for.
    std::vector<std::string> first;
    // Draining empties the recorder, so each poll's routes are gathered in a vector that outlives
    // the poll.
    ASSERT_TRUE(eventually([&] {
      auto more = routes.drain();
      first.insert(first.end(), more.begin(), more.end());
      return !first.empty();
    }));
    EXPECT_EQ(first, std::vector<std::string>{R"({"path":"/notifications/idle"})"});
  }
  std::size_t lines_with(std::string_view part) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) {
      if (line.find(part) != std::string::npos) ++n;
    }
    return n;
  }
  // Emits an event of the web UI and waits until its listener has taken it
  // (listeners run on strands of their own).
  void ui(std::string_view event, std::string payload_text = "null") {
    // Picks the log line that proves the listener has run. Events other than router-ready,
    // ui-ready and resize are taken for a dismissal. A resize has no such line, so its callers
    // must poll for the effect themselves.
    std::string_view mark = event == kRouterReadyEvent ? "handle_router_ready: router ready"
                            : event == kUiReadyEvent   ? "notification_ui_ready"
                            : event == kResizeEvent    ? ""
                                                       : "dismiss_interactive start";
    // Counted before emitting, so that lines left by earlier events of the same kind cannot
    // satisfy the wait.
    const std::size_t before = mark.empty() ? 0 : lines_with(mark);
    ASSERT_TRUE(app.events().emit_text(event, std::move(payload_text)));
    if (!mark.empty()) {
      ASSERT_TRUE(eventually([&] { return lines_with(mark) > before; })) << event;
    }
    settle();
  }
  // Waits for the next preloaded payloads.
  std::vector<std::string> next_preloaded(std::size_t count = 1) {
    std::vector<std::string> all;
    // Payloads add up across polls, and more than `count` may come back if several arrive
    // together; comparing the whole vector then exposes the extra ones.
    EXPECT_TRUE(eventually([&] {
      auto more = preloaded();
      all.insert(all.end(), more.begin(), more.end());
      return all.size() >= count;
    }));
    return all;
  }
  void show(InteractiveNotificationPayload p) {
    ASSERT_TRUE(harness.runtime().block_on(service->show_interactive(std::move(p))));
    settle();
  }
  // The id of each preloaded payload, in order.
  std::vector<std::string> preloaded() {
    std::vector<std::string> ids;
    for (const auto& text : preloads.drain()) {
      auto p = json::from_text<InteractiveNotificationPayload>(text);
      // A payload that fails to parse or has no id becomes a marker, so the comparison fails
      // instead of silently missing an entry.
      ids.push_back(p && p->data.id ? *p->data.id : "<bad>");
    }
    return ids;
  }
  // The listener has armed the fallback (listeners run on their own strands).
  void wait_ui_ready() {
    // Compares with the count from the previous call, so only a newly emitted content line ends
    // the wait. Without this wait the clock could be advanced before the fallback's delay begins,
    // and the 300 ms would be measured from the wrong moment.
    ASSERT_TRUE(eventually([&] {
      return logs.count("[notifications] emit_interactive_payload: emitted content") > contents_seen_;
    }));
    contents_seen_ = logs.count("[notifications] emit_interactive_payload: emitted content");
    settle();
  }
  std::size_t contents_seen_ = 0;
  bool visible() { return sim(kNotificationLabel).state().visible; }
};

TEST_F(NotificationFixture, NothingShowsBeforeTheRouterIsReadyThenOnePerDismissal) {
  start_with_window();
  show(payload(NotificationType::ReportReady, "a"));
  show(payload(NotificationType::ReportReady, "b"));
  show(payload(NotificationType::IssueAddingTolvex, "c"));
  EXPECT_TRUE(preloaded().empty());
  EXPECT_FALSE(service->has_current());

  ui(kRouterReadyEvent);
  EXPECT_EQ(next_preloaded(), std::vector<std::string>{"a"});
  EXPECT_EQ(routes.drain(), std::vector<std::string>{R"({"path":"/notifications/report-ready"})"});
  EXPECT_FALSE(visible()) << "hidden until its web UI answers";

  // Each dismissal releases exactly one waiting payload, in the order they were shown.
  for (std::string next : {"b", "c"}) {
    ui(kDismissEvent, R"({"x":1})");
    EXPECT_EQ(next_preloaded(), std::vector<std::string>{next});
  }
  EXPECT_EQ(logs.count("[notifications] dismiss_notification event received: raw={\"x\":1}"), 2u);
}

TEST_F(NotificationFixture, HandshakeShowsOnceByTheResizeAndTheFallbackStandsBack) {
  // Fixes the text scale at 1, so the sizes the page asks for equal the physical sizes checked
  // below.
  set_text_scale_source([] { return 1.0; });
  start_with_window();
  ui(kRouterReadyEvent);
  show(payload(NotificationType::ReportReady, "a"));
  ASSERT_EQ(next_preloaded(), std::vector<std::string>{"a"});
  // The hidden window is 600 by 1000 while its content is laid out; the later resize replaces this
  // with the card's own size.
  EXPECT_EQ(sim(kNotificationLabel).state().inner_size, (host::PhysicalSize{600, 1000}));

  ui(kUiReadyEvent, R"({"id":"a","width":400,"height":220})");
  ASSERT_TRUE(eventually([&] { return contents.drain().size() == 1; }));
  ui(kResizeEvent, R"({"id":"a","width":400,"height":220})");
  ASSERT_TRUE(eventually([&] { return visible(); }));
  EXPECT_EQ(sim(kNotificationLabel).state().inner_size, (host::PhysicalSize{400, 220}));
  // The default monitor: 1920 wide, work area 1040 high.
  EXPECT_EQ(sim(kNotificationLabel).state().position, (host::PhysicalPosition{1920 - 400 - 12, 1040 - 220 - 12}));
  // 400 ms is past the fallback's deadline, so a count of zero means it saw the window already
  // shown.
  advance(std::chrono::milliseconds(400));
  EXPECT_EQ(logs.count("[notifications] fallback: resize_interactive did not show within 300ms, showing now"), 0u);
}

TEST_F(NotificationFixture, AVisibleNotificationFollowsAShrunkenWorkAreaWithinASecond) {
  start_with_window();
  ui(kRouterReadyEvent);
  show(payload(NotificationType::ReportReady, "a"));
  ui(kUiReadyEvent, R"({"id":"a","width":400,"height":220})");
  ui(kResizeEvent, R"({"id":"a","width":400,"height":220})");
  ASSERT_TRUE(eventually([&] { return visible(); }));
  // A taller panel: the work area is 1000 high now.
  set_monitors({host::Monitor{.name = "m", .size = {1920, 1080}, .position = {0, 0},
                                                .work_area = {{0, 0}, {1920, 1000}}, .scale_factor = 1.0}});
  advance(std::chrono::milliseconds(1000), std::chrono::milliseconds(100));
  ASSERT_TRUE(eventually([&] { return sim(kNotificationLabel).state().position.y == 1000 - 220 - 12; }));
  EXPECT_EQ(sim(kNotificationLabel).state().position.x, 1920 - 400 - 12);
}

TEST_F(NotificationFixture, FallbackShowsTheDefaultSizeAfter300Ms) {
  start_with_window();
  ui(kRouterReadyEvent);
  show(payload(NotificationType::ReportReady, "a"));
  // No size is reported and no resize follows, which leaves the fallback as the only way to be
  // shown.
  ui(kUiReadyEvent, R"({"id":"a"})");
  wait_ui_ready();
  // 290 ms and then 20 ms more straddle the 300 ms deadline, so both a fallback that is early and
  // one that is late would be caught.
  advance(std::chrono::milliseconds(290));
  EXPECT_FALSE(visible());
  advance(std::chrono::milliseconds(20));
  ASSERT_TRUE(eventually([&] { return visible(); }));
  EXPECT_EQ(sim(kNotificationLabel).state().inner_size, (host::PhysicalSize{384, 160}));
  EXPECT_EQ(sim(kNotificationLabel).state().position, (host::PhysicalPosition{1920 - 384 - 12, 1040 - 160 - 12}));
  EXPECT_EQ(logs.count("[notifications] fallback: resize_interactive did not show within 300ms, showing now"), 1u);
}

TEST_F(NotificationFixture, DismissedWithin300MsStaysHidden) {
  start_with_window();
  ui(kRouterReadyEvent);
  show(payload(NotificationType::ReportReady, "a"));
  ui(kUiReadyEvent, R"({"id":"a"})");
  wait_ui_ready();
  // The dismissal comes after the fallback is armed. The timer still runs out, finds no active
  // notification and logs that it skipped.
  ui(kDismissEvent);
  ASSERT_TRUE(eventually([&] { return !service->has_current(); }));
  advance(std::chrono::milliseconds(400));
  EXPECT_FALSE(visible());
  EXPECT_EQ(logs.count("[notifications] fallback: skipping show \u2014 notification not active (dismissed or dismissing)"), 1u);
}

TEST_F(NotificationFixture, OrphanedUiReadyDismissesAndMalformedPayloadsAreIgnored) {
  start_with_window();
  ui(kRouterReadyEvent);
  // No notification is current at this point, so the ready event belongs to nothing and the
  // service dismisses.
  ui(kUiReadyEvent, R"({"id":"x"})");
  ASSERT_TRUE(eventually([&] {
    return logs.count("[notifications] dismiss_interactive start, source=Some(\"orphaned-ui-ready\")") == 1;
  }));
  show(payload(NotificationType::ReportReady, "a"));
  ASSERT_TRUE(eventually([&] { return service->has_current(); }));
  // A negative width and a missing height must both be ignored; either one, if accepted, would
  // show the window.
  ui(kResizeEvent, R"({"id":"a","width":-5,"height":10})");
  ui(kResizeEvent, R"({"id":"a","width":5})");
  advance(std::chrono::milliseconds(50));
  EXPECT_FALSE(visible());
}

TEST_F(NotificationFixture, JoinAndStartPreemptsTheShownNotificationWhichNeverComesBack) {
  start_with_window();
  ui(kRouterReadyEvent);
  show(payload(NotificationType::ReportReady, "report"));
  show(payload(NotificationType::IssueAddingTolvex, "older"));
  ASSERT_EQ(next_preloaded(), std::vector<std::string>{"report"});
  // The join notification overtakes both the shown report and the one waiting behind it.
  // Dismissing it brings up the waiting one, and the report is not put back in the queue.
  show(payload(NotificationType::JoinAndStartMeeting, "join"));
  EXPECT_EQ(next_preloaded(), std::vector<std::string>{"join"});
  EXPECT_EQ(logs.count("[notifications] dismiss_interactive start, source=Some(\"join-and-start-preempt\")"), 1u);
  ui(kDismissEvent);
  EXPECT_EQ(next_preloaded(), std::vector<std::string>{"older"});
  ui(kDismissEvent);
  ASSERT_TRUE(eventually([&] { return !service->has_current(); }));
  settle();
  EXPECT_TRUE(preloaded().empty()) << "the preempted one is gone";
}

TEST_F(NotificationFixture, ANotificationStillPreparedIsNotWipedByALaterRun) {
  start_with_window();
  ui(kRouterReadyEvent);
  show(payload(NotificationType::ReportReady, "a"));
  // "a" is current but its window is still hidden, because its UI has not answered. The run
  // started by "b" must not take that for a leftover state and clear it, so "b" stays in the
  // queue.
  show(payload(NotificationType::ReportReady, "b"));
  EXPECT_EQ(next_preloaded(), std::vector<std::string>{"a"});
  settle();
  EXPECT_EQ(service->queue_length(), 1u);
  EXPECT_EQ(logs.count("[notifications] show_next_async: detected hidden window while has_current; clearing stale state"), 0u);
}

TEST_F(NotificationFixture, MissingWindowDropsThePayload) {
  start();
  // Called directly because this test registers no UI listeners. The router is ready but there is
  // no window, so the payload is taken, the failure is reported and nothing stays current.
  service->handle_router_ready();
  show(payload(NotificationType::ReportReady, "a"));
  ASSERT_TRUE(eventually([&] {
    return reporter->messages().size() == 1;
  }));
  EXPECT_EQ(reporter->messages()[0], "[notifications] show_next_async: pre-created window not found; aborting");
  EXPECT_FALSE(service->has_current());
}

TEST_F(NotificationFixture, SecondInitFindsTheWindow) {
  start_with_window();
  init_notification_window(service);
  EXPECT_EQ(logs.count("[notifications] init_notification_window: window already exists"), 1u);
}

// ---- checker notifications ---------------------------------------------------

TEST_F(NotificationFixture, CheckerNotificationsFollowTheirOwnSetting) {
  // The router is never marked ready here, so whatever is accepted stays in the queue and can be
  // counted.
  start();
  ASSERT_TRUE(settings->set_app_setting("report_ready_notifications", json::Value(false)));
  ASSERT_TRUE(harness.runtime().block_on(service->show_report_ready_notification("s-1", "Weekly")));
  EXPECT_EQ(logs.count("[notifications] Report Ready notifications disabled; skipping (session_id=s-1)"), 1u);
  EXPECT_EQ(service->queue_length(), 0u);
  // With report-ready notifications turned off, the issue notification is still queued, so the two
  // do not share a switch.
  ASSERT_TRUE(harness.runtime().block_on(service->show_issue_adding_notification("s-2", "Recording Issue")));
  EXPECT_EQ(service->queue_length(), 1u);
}

}  // namespace
}  // namespace tolvex::desktop::testing
