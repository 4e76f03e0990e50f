// The microphone-holder tables, the mic-detach watch on the manual clock and
// the handling of one detection by the detector manager.
#include "detection/mic_detach.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "core/fakes.h"
#include "detection/manager.h"
#include "json/writer.h"
#include "runtime/manual_clock.h"
#include "platform/sim/detection_layers.h"
#include "support/eventually.h"
#include "support/fixed_feature_gates.h"
#include "support/recording_notifications.h"

namespace tolvex::detection {
namespace {

using namespace std::chrono_literals;
using Kind = MeetingDetectionEvent::Kind;
using P = MeetingPlatform;

// The name is given for Other apps, which have no fixed name of their own.
MeetingDetectionEvent appeared(P p, std::uint32_t pid, std::optional<std::string> name = std::nullopt) {
  return {Kind::Appeared, p, pid, std::move(name)};
}
MeetingDetectionEvent vanished(P p, std::uint32_t pid, std::optional<std::string> name = std::nullopt) {
  return {Kind::Vanished, p, pid, std::move(name)};
}

// Counts from the epoch of Instant. The table tests pass each time in explicitly and need no
// clock.
runtime::Instant minute(int m) { return runtime::Instant{} + std::chrono::minutes(m); }

// A recording started at minute 0 with `holding` already holding.
MicHolders recording_with(std::initializer_list<std::pair<std::uint32_t, P>> holding) {
  // Fills the tables by hand without going through update_mic_holders, so `platforms_seen` stays
  // empty and `generation` stays 0.
  MicHolders h;
  h.recording = true;
  h.recording_started_at = minute(0);
  for (auto [pid, p] : holding) {
    h.holders[pid] = p;
    // emplace keeps an existing entry, so two processes of one platform share a single first-seen
    // time.
    h.first_seen.emplace(p, minute(0));
  }
  return h;
}

TEST(UpdateMicHolders, DetachesWhenEveryAppOfTheRecordingLetGoOrOneHeldTheMajority) {
  // Zoom held the microphone from the start; its only process goes at minute 10.
  auto zoom = recording_with({{10, P::Zoom}});
  // Zoom held for 10 of 10 minutes. The fields are the platform, whether it held the microphone
  // for more than half of the recording, and the generation, which this detach moved from 0 to 1.
  EXPECT_EQ(update_mic_holders(zoom, vanished(P::Zoom, 10), minute(10)),
            MicHolderUpdate(MicDetached{P::Zoom, true, 1}));
  EXPECT_EQ(zoom.detached, P::Zoom);

  // Teams from minute 0, Chrome joins at 50: Chrome going at 55 while Teams
  // holds is nothing; Teams going at 55 while Chrome holds is a majority detach.
  auto both = recording_with({{20, P::Teams}});
  EXPECT_EQ(update_mic_holders(both, appeared(P::Chrome, 30), minute(50)), MicHolderUpdate());
  // A platform that joins during the recording is timed from its arrival, not from the start of
  // the recording.
  EXPECT_EQ(both.first_seen.at(P::Chrome), minute(50));
  // Teams is missing because recording_with placed it directly in the tables; Chrome came in
  // through an event.
  EXPECT_EQ(both.platforms_seen, std::vector<P>{P::Chrome});
  // Copied before either app leaves, so both departures are tried from the same state.
  auto teams_goes = both;
  // Chrome held for 5 of 55 minutes, far below half, and Teams still holds: neither condition for
  // a detach is met.
  EXPECT_EQ(update_mic_holders(both, vanished(P::Chrome, 30), minute(55)), MicHolderUpdate());
  // Teams held for 55 of 55 minutes, so its leaving counts even though Chrome still has the
  // microphone.
  EXPECT_EQ(update_mic_holders(teams_goes, vanished(P::Teams, 20), minute(55)),
            MicHolderUpdate(MicDetached{P::Teams, true, 1}));

  // Two Zoom processes: one going is nothing.
  auto two = recording_with({{10, P::Zoom}, {11, P::Zoom}});
  // Zoom has held from the start, but it has not let go while pid 11 remains. The platform counts,
  // not the single process.
  EXPECT_EQ(update_mic_holders(two, vanished(P::Zoom, 10), minute(5)), MicHolderUpdate());

  // An app that took the microphone a second before it let go, nothing else holding.
  auto brief = recording_with({});
  (void)update_mic_holders(brief, appeared(P::Zoom, 10), minute(30) - 1s);
  // One second out of 30 minutes is no majority, hence `false`; the detach comes from nobody
  // holding any more.
  EXPECT_EQ(update_mic_holders(brief, vanished(P::Zoom, 10), minute(30)),
            MicHolderUpdate(MicDetached{P::Zoom, false, 1}));
  // Coming back is a re-attach that moves the generation on.
  EXPECT_EQ(update_mic_holders(brief, appeared(P::Zoom, 12), minute(30) + 500ms), MicHolderUpdate(MicReattached{}));
  // The detach made it 1, the return under another pid makes it 2. A return is matched by
  // platform, not by pid.
  EXPECT_EQ(brief.generation, 2u);
  // The return clears the detached platform again.
  EXPECT_EQ(brief.detached, std::nullopt);
}

TEST(UpdateMicHolders, OutsideARecordingTheTablesFollowTheDetectorAndNothingDetaches) {
  // `recording` keeps its default here; this is the state outside a recording.
  MicHolders h;
  EXPECT_EQ(update_mic_holders(h, appeared(P::Other, 40, "Obs64"), minute(1)), MicHolderUpdate());
  // The name from the Appeared event is kept by platform, which lets a later message name an Other
  // app.
  EXPECT_EQ(h.app_names.at(P::Other), "Obs64");
  // Unlike Chrome joining a recording in the test above, an app that appears with no recording
  // running is not noted as seen.
  EXPECT_TRUE(h.platforms_seen.empty());
  EXPECT_EQ(update_mic_holders(h, vanished(P::Other, 40, "Obs64"), minute(2)), MicHolderUpdate());
  // A Vanished for a pid that was never recorded is accepted and changes nothing.
  EXPECT_EQ(update_mic_holders(h, vanished(P::Zoom, 77), minute(3)), MicHolderUpdate());
  EXPECT_TRUE(h.holders.empty());
  EXPECT_EQ(h.generation, 0u);
}

// Runs the tracker on a manual clock, so the one-second grace passes only when a test advances it.
// Notifications, gate questions and log lines are recorded and make up what the tests check.
struct MicDetachTest : core::testing::CoreFixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  std::shared_ptr<tolvex::testing::FixedFeatureGates> gates = std::make_shared<tolvex::testing::FixedFeatureGates>(true);
  std::shared_ptr<tolvex::testing::RecordingNotifications> notifications =
      std::make_shared<tolvex::testing::RecordingNotifications>();
  std::shared_ptr<MicHolderTracker> tracker;
  // Overrides the gate service when it holds a value the tracker understands.
  static constexpr const char* kVariable = "TOLVEX_DESKTOP_AUTO_STOP_ON_MIC_DETACH";

  MicDetachTest() {
    ::unsetenv(kVariable);
    runtime::set_clock(clock);
    // The tracker is given no notification service of its own; it reaches this one through `app`.
    app.manage<core::NotificationService>(notifications);
    tracker = std::make_shared<MicHolderTracker>(app, gates, settings);
  }
  ~MicDetachTest() override {
    clock->advance(0s);
    // The clock is set for the whole process, so it has to be taken out again before the next
    // test.
    runtime::set_clock(nullptr);
    ::unsetenv(kVariable);
  }
  template <class T>
  T run(runtime::Awaitable<T> body) {
    // Waits for the coroutine to finish on the harness's runtime, so a test sees its effects on
    // the tables as soon as run() returns.
    auto result = harness.runtime().block_on(std::move(body));
    EXPECT_TRUE(result.has_value());
    clock->advance(0s);
    // With a void T there is no value to move out, and the branch is left out at compile time.
    if constexpr (!std::is_void_v<T>) return std::move(*result);
  }
  void event(MeetingDetectionEvent e) { run(tracker->handle_detection(std::move(e))); }
  void start_recording() { run(tracker->on_recording_started()); }
  std::vector<records::InteractiveNotificationPayload> reminders() const {
    std::vector<records::InteractiveNotificationPayload> out;
    for (const auto& call : notifications->calls()) {
      // The same recorder also receives the meeting-detected notifications, so the calls are
      // filtered by operation before the payload is read.
      if (call.operation == "show_interactive") out.push_back(*call.payload);
    }
    return out;
  }
};

TEST_F(MicDetachTest, AReleaseWithoutReturnPromptsOnceWithTheReminder) {
  event(appeared(P::Zoom, 10));
  // Zoom appeared before this, so it counts as holding from the start, which the log line
  // confirms.
  start_recording();
  EXPECT_EQ(logs.count("[mic-detach] recording started; apps holding at start = [Zoom]"), 1u);
  clock->advance(10min);
  event(vanished(P::Zoom, 10));
  // The grace is exactly one second: nothing at 999 ms, the reminder with the millisecond that
  // completes it.
  clock->advance(999ms);
  EXPECT_TRUE(reminders().empty());
  clock->advance(1ms);
  ASSERT_EQ(reminders().size(), 1u);
  records::InteractiveNotificationPayload expected;
  expected.notification_type = records::NotificationType::RecordingReminder;
  expected.data.detected_platform = "zoom";
  expected.data.reminder_reason = "meeting-app-closed";
  expected.data.detached_app = "Zoom";
  expected.data.is_current_recording_active = false;
  // The whole payload is compared, so a field not set above must have its default.
  EXPECT_EQ(reminders()[0], expected);
  EXPECT_EQ(logs.count("[mic-detach] Zoom stayed detached for 1s (held the mic for >50% of the recording); "
                       "prompting to stop"),
            1u);
  // One question for one detach, by the name of this gate.
  EXPECT_EQ(gates->asked(), std::vector<std::string>{"desktop_auto_stop_on_mic_detach"});
  clock->advance(10s);
  // The reminder is not repeated while the app stays away.
  EXPECT_EQ(reminders().size(), 1u);
  // Zoom stays listed as an app of the meeting after letting go.
  EXPECT_EQ(run(tracker->meeting_apps()), std::vector<P>{P::Zoom});
}

TEST_F(MicDetachTest, AnOtherAppIsNamedByItsOwnNameAndTheReasonSaysNoAppHolds) {
  start_recording();
  clock->advance(9min);
  // It holds for minute 9 to 10 of a ten-minute recording. One tenth is no majority, so the log
  // gives the other reason: all apps released the microphone.
  event(appeared(P::Other, 40, "Obs64"));
  clock->advance(1min);
  event(vanished(P::Other, 40, "Obs64"));
  clock->advance(1s);
  ASSERT_EQ(reminders().size(), 1u);
  EXPECT_EQ(reminders()[0].data.detected_platform, "other");
  // The platform is the generic "other", while the text for the user is the app's own name.
  EXPECT_EQ(reminders()[0].data.detached_app, "Obs64");
  EXPECT_EQ(logs.count("[mic-detach] Obs64 stayed detached for 1s (all meeting apps released the mic); "
                       "prompting to stop"),
            1u);
}

TEST_F(MicDetachTest, NoReminderWhenTheAppReturnsTheSettingIsOffOrTheRecordingStops) {
  // Back within the grace.
  event(appeared(P::Zoom, 10));
  start_recording();
  clock->advance(10min);
  event(vanished(P::Zoom, 10));
  clock->advance(500ms);
  // Zoom returns half a second into the grace under a new pid; going on two seconds shows that the
  // pending reminder was dropped, not delayed.
  event(appeared(P::Zoom, 11));
  clock->advance(2s);
  EXPECT_TRUE(reminders().empty());

  // Stopped within the second.
  event(vanished(P::Zoom, 11));
  // The reset falls between the release and the end of the grace, and it too drops the pending
  // reminder.
  run(tracker->reset());
  clock->advance(2s);
  EXPECT_TRUE(reminders().empty());

  // The user turned the reminders off: not even a log line.
  ASSERT_TRUE(settings->set_app_setting("meeting_end_detected_notifications", json::Value(false)).has_value());
  event(appeared(P::Teams, 20));
  start_recording();
  clock->advance(1min);
  event(vanished(P::Teams, 20));
  clock->advance(2s);
  EXPECT_TRUE(reminders().empty());
  EXPECT_EQ(logs.count("[mic-detach] meeting app released the mic, but auto-stop gate is off; not prompting"), 0u);
  // Holds for all three cases: the gate was not asked about a release that was taken back, one
  // that was reset or one the setting ruled out.
  EXPECT_TRUE(gates->asked().empty());
}

TEST_F(MicDetachTest, TheEnvironmentDecidesBeforeTheGateService) {
  struct Row {
    const char* value;
    bool prompts;
    bool asks_gate;
  };
  // " TRUE " is trimmed and matched without regard to case, and "0" means off; neither asks the
  // gate. "maybe" is not understood, so the gate decides, and here it says yes.
  const Row rows[] = {{" TRUE ", true, false}, {"0", false, false}, {"maybe", true, true}};
  std::uint32_t pid = 100;
  for (const auto& row : rows) {
    ::setenv(kVariable, row.value, 1);
    // A new gate object starts with no recorded questions, and the new tracker starts with empty
    // tables.
    gates = std::make_shared<tolvex::testing::FixedFeatureGates>(true);
    tracker = std::make_shared<MicHolderTracker>(app, gates, settings);
    // Reminders and log lines pile up over the rows, so each row is judged by the difference from
    // its own start.
    const auto before = reminders().size();
    const auto off_lines =
        logs.count("[mic-detach] meeting app released the mic, but auto-stop gate is off; not prompting");
    event(appeared(P::Teams, pid));
    start_recording();
    clock->advance(1min);
    event(vanished(P::Teams, pid++));
    clock->advance(1s);
    EXPECT_EQ(reminders().size() - before, row.prompts ? 1u : 0u) << row.value;
    EXPECT_EQ(!gates->asked().empty(), row.asks_gate) << row.value;
    EXPECT_EQ(logs.count("[mic-detach] meeting app released the mic, but auto-stop gate is off; not prompting") -
                  off_lines,
              row.prompts ? 0u : 1u)
        << row.value;
  }
  // No gate service and no override: off.
  ::unsetenv(kVariable);
  // Without a gate service the default is off, although the fixture's own gate would have said
  // yes.
  tracker = std::make_shared<MicHolderTracker>(app, nullptr, settings);
  event(appeared(P::Teams, 1));
  start_recording();
  clock->advance(1min);
  event(vanished(P::Teams, 1));
  clock->advance(1s);
  // One line from the "0" row and one from this release.
  EXPECT_EQ(logs.count("[mic-detach] meeting app released the mic, but auto-stop gate is off; not prompting"), 2u);
}

TEST_F(MicDetachTest, AResetKeepsTheHoldersAndTheAppsSeenForTheNextStart) {
  event(appeared(P::Teams, 20));
  start_recording();
  // A reset ends the recording but keeps the holders: the next start finds Teams holding without a
  // new Appeared event, which is why the start line is counted twice.
  run(tracker->reset());
  EXPECT_EQ(run(tracker->meeting_apps()), std::vector<P>{P::Teams});
  start_recording();
  EXPECT_EQ(logs.count("[mic-detach] recording started; apps holding at start = [Teams]"), 2u);
  // Emptying the holder table takes this separate call.
  run(tracker->clear_holders());
  EXPECT_TRUE(run(tracker->holders()).holders.empty());
}

TEST_F(MicDetachTest, TheManagerHandsAnAppearedEventToTheHintTheNotificationAndAnalytics) {
  auto hint = std::make_shared<MicMeetingPlatformHint>();
  // The objects that one event is passed to; the test drives the handler directly, with no
  // detector running.
  DetectorNeighbours neighbours{tracker, hint, notifications, analytics};
  run(handle_meeting_detected(neighbours, appeared(P::Chrome, 30)));
  run(handle_meeting_detected(neighbours, appeared(P::Other, 40, "Obs64")));
  run(handle_meeting_detected(neighbours, vanished(P::Chrome, 30)));
  EXPECT_EQ(logs.count("Meeting detected: Google Chrome (chrome)"), 1u);
  EXPECT_EQ(logs.count("Meeting detected: Obs64 (other)"), 1u);
  // Chrome is gone, and pid 40, which still holds as Other, gives no platform to hint at.
  EXPECT_EQ(hint->current(), std::nullopt);
  EXPECT_EQ(run(tracker->holders()).holders, (std::map<std::uint32_t, P>{{40, P::Other}}));

  const auto calls = notifications->calls();
  // Three events but two notifications: the Vanished one updated the tables without telling the
  // user anything.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].operation, "show_meeting_detected_notification");
  EXPECT_EQ(calls[0].platform, P::Chrome);
  // No text for a known platform; an Other app passes its own name along, since the platform alone
  // would not identify it.
  EXPECT_EQ(calls[0].text, std::nullopt);
  EXPECT_EQ(calls[1].platform, P::Other);
  EXPECT_EQ(calls[1].text, "Obs64");

  EXPECT_EQ(analytics->events(), (std::vector<std::string>{"desktop_meeting_detected", "desktop_meeting_detected"}));
  const auto props = analytics->properties();
  // The missing name is written as an explicit null, so both events have the same keys.
  EXPECT_EQ(json::to_string(*props[0]), R"({"platform":"chrome","display_name":null})");
  EXPECT_EQ(json::to_string(*props[1]), R"({"platform":"other","display_name":"Obs64"})");

  // A failing notification does not stop the analytics.
  notifications->set_answer(fail("window missing"));
  run(handle_meeting_detected(neighbours, appeared(P::Zoom, 10)));
  // The two from before and this one.
  EXPECT_EQ(analytics->events().size(), 3u);
}

TEST_F(MicDetachTest, TheServiceRunsTheDetectorAndTheListenerUntilItsStopAndStartsFromEmptyTables) {
  auto mic = std::make_shared<platform::sim::SimMicSessions>();
  auto processes = std::make_shared<platform::sim::SimProcesses>();
  processes->add(10, "/usr/bin/zoom");
  // A single snapshot is scripted, enough for the one enumeration this test expects.
  mic->push(std::vector<platform::sim::SimEndpoint>{{"mic", std::vector<platform::MicSession>{{10}}}});
  auto hint = std::make_shared<MicMeetingPlatformHint>();
  // What an earlier run left: a process that ended while no detector ran.
  hint->record_event(appeared(P::Teams, 999));
  // Puts the stale pid into the tracker as well, so the check below covers both tables.
  event(appeared(P::Teams, 999));

  // The layers are handed over as a function that makes them, not as finished objects.
  MeetingDetectorManager manager(
      harness.runtime(), {tracker, hint, notifications, analytics},
      [&] { return DetectorLayers{mic, processes, std::make_shared<platform::sim::SimTopLevelWindows>()}; },
      std::string(kDefaultMeetHost));
  EXPECT_TRUE(manager.requires_auth());
  std::stop_source stop;
  manager.start(stop.get_token());
  // The detector and the listener work in the background, so the test waits for the analytics
  // event as the sign that the Zoom event was handled.
  EXPECT_TRUE(tolvex::testing::eventually([&] { return analytics->events().size() == 1; }));
  // Teams with pid 999 is gone from the hint as well as from the tracker. The new detector could
  // not have reported it as vanished, because it never saw it.
  EXPECT_EQ(hint->entries(), (std::vector<MicHintEntry>{{P::Zoom, {10}}}));
  EXPECT_EQ(run(tracker->holders()).holders, (std::map<std::uint32_t, P>{{10, P::Zoom}}));

  stop.request_stop();
  // The stop is requested before time moves on. In the other order the detector's wait could end
  // in another tick, and the single enumeration checked below would no longer hold.
  clock->advance(1s);
  EXPECT_TRUE(tolvex::testing::eventually([&] { return logs.count("Meeting detection listener stopped.") == 1; }));
  EXPECT_EQ(logs.count("WindowsMeetingDetector shutting down."), 1u);
  EXPECT_EQ(mic->enumerations(), 1);
}

}  // namespace
}  // namespace tolvex::detection
