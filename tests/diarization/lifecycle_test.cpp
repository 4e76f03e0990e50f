/*
 * Checks how a meeting platform is picked from simulated windows and how a supervisor starts,
 * switches and tears down the matching speaker adapter. Window builders produce small
 * accessibility trees, which a shared simulated desktop hands to the probes and adapters through a
 * reader factory. The supervisor tests swap the desktop's windows, move a manual clock on and then
 * judge the result by the captured log lines and the speaker slot. Work that waits for sleeping
 * threads has to run while that clock advances, or it would not return. The Zoom hook is tested on
 * the real clock instead.
 */
#include "diarization/lifecycle.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "core/remote_speaker.h"
#include "detection/hint.h"
#include "host/app_host.h"
#include "host/in_memory_windows.h"
#include "manual_clock_scope.h"
#include "platform/sim/accessibility.h"
#include "support/eventually.h"
#include "support/fixed_feature_gates.h"
#include "support/log_capture.h"

namespace tolvex::diarization {
namespace {

using namespace std::chrono_literals;
using platform::AxNode;
using platform::sim::parse_sim_tree;
using platform::sim::SimAccessibility;
using platform::sim::SimAxWindow;

// Builds n empty sibling nodes with commas between them only, so filler(3) is "{},{},{}" and can
// follow another item after a single comma. Callers use it to raise a tree's node count.
std::string filler(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += std::string(i > 0 ? "," : "") + "{}";
  return out;
}

// Ada's styled text has one class more than the other two, and that odd one out is what marks her
// as the speaker. The tests therefore expect "Ada" in the slot.
std::string roster_items() {
  return R"({"id":"calling-roster-item-1","children":[{"class":"fui-StyledText lit","name":"Ada"}]},
            {"id":"calling-roster-item-2","children":[{"class":"fui-StyledText","name":"Bob"}]},
            {"id":"calling-roster-item-3","children":[{"class":"fui-StyledText","name":"Cy"}]})";
}

SimAxWindow teams_window(bool focused) {
  // The focused tree has the Teams URL and 67 nodes: the root, three items with a child each, and
  // 60 fillers. The other has no URL and just 8 nodes, so the roster inside its web area is all
  // that shows the meeting is still alive.
  const std::string tree =
      focused ? R"({"url":"https://teams.microsoft.com/v2/","children":[)" + roster_items() + "," + filler(60) + "]}"
              : R"({"children":[{"role":"AXWebArea","children":[)" + roster_items() + "]}]}";
  return {.executable = "/usr/bin/ms-teams", .pid = 10, .title = "Teams", .area = 100, .visible = true,
          .trees = {parse_sim_tree(tree)}};
}

SimAxWindow meet_window(bool focused) {
  const std::string grid =
      R"({"class":"tile","children":[{"role":"AXStaticText","name":"P"}]},{"class":"tile","children":[{"role":"AXStaticText","name":"Q"}]})";
  // Both trees carry the Meet URL, so the URL alone doesn't make a window focused. The focused one
  // has 61 nodes and no tiles; the alive one has 7 nodes, with two sibling tiles under a web area
  // at about:blank.
  const std::string tree =
      focused ? R"({"url":"https://meet.google.com/abc-defg","children":[)" + filler(60) + "]}"
              : R"({"url":"https://meet.google.com/abc-defg","children":[{"role":"AXWebArea","url":"about:blank","children":[{"children":[)" +
                    grid + "]}]}]}";
  return {.executable = "/usr/lib/chromium/chromium", .pid = 11, .title = "Meet", .area = 100, .visible = true,
          .trees = {parse_sim_tree(tree)}};
}

// The lambda holds the desktop by shared pointer, so the desktop lives as long as any copy of the
// factory.
platform::AccessibilityReaderFactory readers_over(std::shared_ptr<SimAccessibility> desktop) {
  return [desktop](const platform::WindowTarget& target) { return desktop->reader(target, image_matches_target); };
}

// The hint first removes candidates of other platforms. Among the rest a focused one wins in list
// order, Teams before Meet, even over the watched platform. With none focused, a watched platform
// must itself be alive, and only when nothing is watched does the first alive candidate win.
TEST(DetectLifecyclePlatform, HintFilterFocusedFirstAndWatchedRule) {
  using P = LifecyclePlatform;
  const auto teams = P::teams_of(TeamsClientKind::Desktop);
  const auto meet = P::meet();
  enum class W { None, Focused, Alive };
  struct Case {
    const char* label;
    W teams_window;
    W meet_window;
    std::optional<detection::MeetingPlatform> hint;
    std::optional<P> watched;
    std::optional<P> expected;
  };
  using MP = detection::MeetingPlatform;
  // In the two rows whose hint keeps a platform, that platform is merely alive while the other is
  // focused, which shows that the filter comes before focus. The Zoom and Chrome hints match
  // neither candidate, so even focused windows are a miss.
  const std::vector<Case> cases = {
      {"both focused: list order", W::Focused, W::Focused, {}, {}, teams},
      {"both focused while Meet is watched", W::Focused, W::Focused, {}, meet, teams},
      {"watched Meet alive beats alive Teams", W::Alive, W::Alive, {}, meet, meet},
      {"watched Meet gone: a miss, Teams not taken over", W::Alive, W::None, {}, meet, std::nullopt},
      {"nothing watched: first alive", W::Alive, W::Alive, {}, {}, teams},
      {"hint Zoom keeps nothing", W::Focused, W::Focused, MP::Zoom, {}, std::nullopt},
      {"hint Chrome keeps nothing", W::None, W::Focused, MP::Chrome, {}, std::nullopt},
      {"hint Meet keeps Meet", W::Focused, W::Alive, MP::Meet, {}, meet},
      {"hint Teams keeps Teams", W::Alive, W::Focused, MP::Teams, {}, teams},
      {"no windows", W::None, W::None, {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<SimAxWindow> windows;
    if (c.teams_window != W::None) windows.push_back(teams_window(c.teams_window == W::Focused));
    if (c.meet_window != W::None) windows.push_back(meet_window(c.meet_window == W::Focused));
    auto desktop = std::make_shared<SimAccessibility>(std::move(windows));
    auto candidates = build_lifecycle_probe_readers(readers_over(desktop));
    // A case without a hint still passes the object, with no entries, and that filters nothing
    // out.
    detection::MicMeetingPlatformHint hint;
    if (c.hint) hint.record_event({detection::MeetingDetectionEvent::Kind::Appeared, *c.hint, 42, std::nullopt});
    EXPECT_EQ(detect_lifecycle_platform(candidates, &hint, c.watched), c.expected) << c.label;
  }
}

TEST(LifecycleProbe, ReportsItsScanAtDebugLevel) {
  testing::LogCapture logs;
  auto probe = make_teams_probe();
  // 49 fillers and the root make the 50 nodes that the log line reports, and that is enough for
  // the probe to call the window focused.
  const auto seen = probe->probe(parse_sim_tree(R"({"url":"https://teams.microsoft.com/","children":[)" + filler(49) + "]}"));
  EXPECT_TRUE(seen.focused);
  EXPECT_TRUE(seen.alive);
  bool logged = false;
  // The expected text ends just before the scan's duration, which differs from run to run.
  for (const auto& l : logs.lines()) {
    logged |= l.find("[diarization] [\"teams.cloud.microsoft\", \"teams.microsoft.com\"] probe: 1 url-match, max 50 "
                     "nodes, focused=true, alive=true, scan took ") != std::string::npos;
  }
  EXPECT_TRUE(logged);
}

class SupervisorTest : public ::testing::Test {
 protected:
  // A value inherited from the environment would override the gate, so it is removed before each
  // test. The lifecycle is made in the body because context() reads members that must already
  // exist.
  SupervisorTest() {
    unsetenv("TOLVEX_DESKTOP_AX_DIARIZATION");
    lifecycle = std::make_unique<SpeakerLifecycle>(context());
  }
  ~SupervisorTest() override {
    // The shutdown waits for threads that sleep on the manual clock, so the clock has to move
    // while it runs.
    clock.while_advancing([&] { lifecycle->shutdown(); });
    unsetenv("TOLVEX_DESKTOP_AX_DIARIZATION");
  }
  AdapterContext context() {
    return {.runtime = rt, .gates = gates, .slot = slot, .readers = readers_over(desktop), .interval = 500ms};
  }
  // One supervisor tick (and one adapter poll).
  void ticks(int n) {
    for (int i = 0; i < n; ++i) clock.clock->advance(500ms);
  }
  // Moves the clock on in 50 ms steps until `done` (at most 10 s of clock
  // time). Each step returns once the woken threads are back in a sleep,
  // joins of other threads included.
  bool advance_until(const std::function<bool()>& done) {
    for (int i = 0; i < 200; ++i) {
      if (done()) return true;
      clock.clock->advance(50ms);
    }
    return done();
  }
  // Gives the position of the first line with this ending, since captured lines may carry a
  // prefix. Without a match it gives the number of lines, which is past every real position.
  std::size_t index_of(const std::string& line) {
    const auto lines = logs.lines();
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].ends_with(line)) return i;
    }
    return lines.size();
  }

  // Members are destroyed from the bottom up: the lifecycle goes first, while the slot, the hint,
  // the app and the runtime it uses still exist, and the clock outlives the runtime's threads.
  testing::LogCapture logs;
  ManualClockScope clock;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  host::InMemoryWindowBackend backend;
  host::AppHost app{host::AppOptions{.runtime = &rt, .backend = &backend, .end_process = [](int) {}}};
  std::shared_ptr<testing::FixedFeatureGates> gates = std::make_shared<testing::FixedFeatureGates>(true);
  std::shared_ptr<core::RemoteSpeakerSlot> slot = std::make_shared<core::RemoteSpeakerSlot>();
  std::shared_ptr<SimAccessibility> desktop = std::make_shared<SimAccessibility>();
  std::shared_ptr<detection::MicMeetingPlatformHint> hint = std::make_shared<detection::MicMeetingPlatformHint>();
  LifecycleSlot lifecycle_slot{app, hint};
  std::unique_ptr<SpeakerLifecycle> lifecycle;
};

const std::string kStarted = "[diarization] lifecycle started - watching for Teams/Meet meeting";
const std::string kStartTeams = "[diarization] lifecycle starting adapter for Teams(Desktop)";
const std::string kStartMeet = "[diarization] lifecycle starting adapter for Meet";
const std::string kStopping = "[diarization] lifecycle stopping active adapter";
// At the fixture's 500 ms interval, 60 ticks are 30 seconds of clock time.
const std::string kTeardown = "[diarization] Meeting Grid not observed for 60 ticks, tearing down diarization.";

TEST_F(SupervisorTest, TeardownOnTheSixtiethMissAndAReturnResetsTheCount) {
  desktop->set_windows({teams_window(true)});
  lifecycle->start(lifecycle_slot);
  // Advancing by zero lets the supervisor make its first detection without using up a tick.
  clock.clock->advance(0s);
  EXPECT_EQ(logs.count(kStartTeams), 1u);
  ASSERT_TRUE(testing::eventually([&] { return slot->get() == "Ada"; }));

  desktop->set_windows({});
  ticks(30);
  desktop->set_windows({teams_window(true)});
  ticks(1);  // back: the count starts again
  desktop->set_windows({});
  // 30 misses before the return and 59 after it make 89, well past 60, yet nothing is torn down
  // because only consecutive misses count. The next tick is the sixtieth in a row.
  ticks(59);
  EXPECT_EQ(logs.count(kTeardown), 0u);
  EXPECT_EQ(logs.count(kStopping), 0u);
  ticks(1);
  EXPECT_EQ(logs.count(kTeardown), 1u);
  EXPECT_EQ(logs.count(kStopping), 1u);
  EXPECT_EQ(slot->get(), std::nullopt);
  // Detected again: a new adapter.
  desktop->set_windows({teams_window(true)});
  EXPECT_TRUE(advance_until([&] { return logs.count(kStartTeams) == 2u; }));

  clock.while_advancing([&] { lifecycle->stop(lifecycle_slot); });
  EXPECT_EQ(logs.count("[diarization] lifecycle stopped"), 1u);
  lifecycle->stop(lifecycle_slot);  // nothing running: nothing logged
  EXPECT_EQ(logs.count("[diarization] lifecycle stopped"), 1u);
  // The supervisor may still be winding down when stop returns, so its end is awaited separately.
  // The second stopping line comes from the adapter that was started after the teardown.
  EXPECT_TRUE(advance_until([&] { return lifecycle->running_supervisors() == 0; }));
  EXPECT_EQ(logs.count(kStopping), 2u);
}

// Meet's own gate is closed while the master gate stays open, so the supervisor still switches to
// Meet but no adapter runs there.
TEST_F(SupervisorTest, ASwitchStopsTheOldAdapterFirstAndAClosedGateIsLoggedOncePerSwitch) {
  gates->set_gate("desktop_ax_diarization_meet", false);
  const std::string meet_off = "[diarization] meet gate disabled, not starting";
  desktop->set_windows({teams_window(true)});
  lifecycle->start(lifecycle_slot);
  clock.clock->advance(0s);
  desktop->set_windows({meet_window(true)});
  EXPECT_TRUE(advance_until([&] { return logs.count(meet_off) == 1u; }));
  // Meet stays in view for four more ticks without a second log line: the refused start is not
  // retried on each tick. Going back to Teams and then to Meet again is a new switch, and logs it
  // once more.
  ticks(4);
  EXPECT_EQ(logs.count(meet_off), 1u);
  EXPECT_LT(index_of(kStopping), index_of(kStartMeet));
  // Ada's name must not outlive the Teams adapter, and no Meet adapter runs that could replace it.
  EXPECT_EQ(slot->get(), std::nullopt);
  desktop->set_windows({teams_window(true)});
  EXPECT_TRUE(advance_until([&] { return logs.count(kStartTeams) == 2u; }));
  desktop->set_windows({meet_window(true)});
  EXPECT_TRUE(advance_until([&] { return logs.count(meet_off) == 2u; }));
  ticks(4);
  EXPECT_EQ(logs.count(meet_off), 2u);
}

TEST_F(SupervisorTest, ASecondStartEndsTheFirst) {
  lifecycle->start(lifecycle_slot);
  clock.clock->advance(0s);
  lifecycle->start(lifecycle_slot);
  clock.clock->advance(0s);
  EXPECT_EQ(logs.count(kStarted), 2u);
  // The replaced supervisor ends only as the clock moves on, so the count may be two for a moment
  // before it settles at one.
  EXPECT_TRUE(advance_until([&] { return lifecycle->running_supervisors() == 1; }));
}

TEST_F(SupervisorTest, TheMasterGateAndItsOverride) {
  struct Case {
    const char* value;  // none: unset
    bool gate;
    bool starts;
  };
  // A recognised value beats the gate in both directions: " TRUE " starts with the gate closed,
  // trimmed and in any case, and "0" stays off with it open. "yes" is not recognised, so the gate
  // decides, just as when the variable is unset.
  const std::vector<Case> cases = {
      {" TRUE ", false, true}, {"0", true, false}, {"yes", false, false}, {"yes", true, true}, {nullptr, true, true}};
  // The log is never emptied between cases, so the expected count is a running total: 1, 1, 1, 2,
  // 3.
  std::size_t started = 0;
  for (const auto& c : cases) {
    if (c.value != nullptr) {
      setenv("TOLVEX_DESKTOP_AX_DIARIZATION", c.value, 1);
    } else {
      unsetenv("TOLVEX_DESKTOP_AX_DIARIZATION");
    }
    gates->set_gate("desktop_ax_diarization", c.gate);
    lifecycle->start(lifecycle_slot);
    clock.clock->advance(0s);
    if (c.starts) ++started;
    EXPECT_EQ(logs.count(kStarted), started) << (c.value ? c.value : "unset");
    clock.while_advancing([&] { lifecycle->stop(lifecycle_slot); });
  }
  // No gate service: off, whatever the variable says.
  setenv("TOLVEX_DESKTOP_AX_DIARIZATION", "1", 1);
  auto without = context();
  without.gates = nullptr;
  SpeakerLifecycle off(without);
  off.start(lifecycle_slot);
  EXPECT_EQ(logs.count(kStarted), started);
  EXPECT_EQ(off.running_supervisors(), 0u);
}

// On the real clock: the hook's stop runs on the blocking pool, which a
// manual clock's advance would wait for while the stop waits for the clock.
TEST(ZoomHook, StartsBesideTheRecordingAndStopsWithoutWaiting) {
  testing::LogCapture logs;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  auto gates = std::make_shared<testing::FixedFeatureGates>(true);
  auto slot = std::make_shared<core::RemoteSpeakerSlot>();
  auto desktop = std::make_shared<SimAccessibility>(std::vector<SimAxWindow>{
      {.executable = "/usr/bin/zoom", .pid = 5, .title = "Zoom Meeting", .area = 1, .visible = true,
       .trees = {parse_sim_tree(R"({"name":"Ada, active speaker"})")}}});
  // The short interval keeps the waits brief, as this test runs in real time.
  ZoomHookFactory factory({.runtime = rt, .gates = gates, .slot = slot, .readers = readers_over(desktop), .interval = 10ms});
  auto hook = factory.start();
  ASSERT_TRUE(hook);
  EXPECT_TRUE(testing::eventually([&] { return logs.count("[diarization] starting Zoom poller for recording") == 1u; }));
  ASSERT_TRUE(testing::eventually([&] { return slot->get() == "Ada"; }));
  hook->stop();  // returns at once: the adapter stops on the blocking pool
  EXPECT_TRUE(testing::eventually([&] { return logs.count("[diarization] stopping Zoom poller - recording ended") == 1u; }));
  EXPECT_TRUE(testing::eventually([&] { return slot->get() == std::nullopt; }));

  gates->set_gate("desktop_ax_diarization", false);
  // With the gate closed there is no hook at all, so a caller has to check for null before
  // stopping it.
  EXPECT_EQ(factory.start(), nullptr);
  EXPECT_TRUE(testing::eventually(
      [&] { return logs.count("[diarization] desktop_ax_diarization off - poller not started") == 1u; }));
  // Ends the runtime's work while the factory, the slot and the desktop still exist; as later
  // locals they would otherwise be destroyed before the runtime.
  rt.shutdown();
}

}  // namespace
}  // namespace tolvex::diarization
