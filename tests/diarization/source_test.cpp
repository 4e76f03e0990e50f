/*
 * Runs the Teams, Zoom and Meet adapters against a simulated desktop and checks the name they
 * leave in the shared speaker slot. A test scripts windows with their trees, starts an adapter
 * with the fixture's context, and then moves the manual clock: a zero advance for the first poll,
 * 500 ms for each later one. The adapter reads the desktop on that beat and its result reaches the
 * slot a little later, so changes are waited for with `eventually`. Stopping also needs the clock
 * to move, because the stop waits for threads that pace themselves on it. The last test calls the
 * Meet tile selection directly, without clock or adapter.
 */
#include "diarization/source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/remote_speaker.h"
#include "platform/sim/accessibility.h"
#include "manual_clock_scope.h"
#include "runtime/timers.h"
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

// A Teams roster page: each person is (name, extra class); the one whose
// class differs from the others is the speaker.
AxNode roster(const std::vector<std::pair<std::string, std::string>>& people) {
  std::string items;
  for (std::size_t i = 0; i < people.size(); ++i) {
    if (i > 0) items += ",";
    // {"Ada", "lit"} at index 0 becomes the item calling-roster-item-0, whose child has the
    // classes fui-StyledText and lit and holds a static text named Ada. Both strings go into the
    // JSON unescaped, so a quote or backslash in either would spoil the tree.
    items += R"({"id":"calling-roster-item-)" + std::to_string(i) + R"(","children":[{"class":"fui-StyledText )" +
             people[i].second + R"(","children":[{"role":"AXStaticText","name":")" + people[i].first + R"("}]}]})";
  }
  return parse_sim_tree(R"({"role":"AXWebArea","url":"https://teams.microsoft.com/_#/calls","children":[)" + items + "]}");
}

// Shared setup for the adapter tests: a manual clock, a runtime, open gates, an empty slot and a
// simulated desktop. The adapter and the test hold the same slot and desktop through shared
// pointers, so a test can change the windows between two polls and see the effect on the next.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterContext context() {
    return {.runtime = rt,
            .gates = gates,
            .slot = slot,
            .readers = [d = desktop](const platform::WindowTarget& target) {
              // The lambda keeps its own reference to the desktop, so a reader can still be made
              // from it whatever becomes of the fixture member. `image_matches_target` decides
              // which scripted window belongs to the adapter's target, which is why the windows
              // below carry realistic executable names.
              return d->reader(target, image_matches_target);
            },
            .interval = 500ms};
  }
  std::optional<std::string> slot_after_poll() {
    const auto before = desktop->reads();
    clock.clock->advance(500ms);
    EXPECT_EQ(desktop->reads(), before + 1);
    return slot->get();
  }

  // Declared before the runtime on purpose: members are built in order and destroyed in reverse,
  // so the manual clock is set before the runtime starts and is taken away only after the runtime
  // has gone.
  ManualClockScope clock;
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 2}};
  std::shared_ptr<testing::FixedFeatureGates> gates = std::make_shared<testing::FixedFeatureGates>(true);
  std::shared_ptr<core::RemoteSpeakerSlot> slot = std::make_shared<core::RemoteSpeakerSlot>();
  std::shared_ptr<SimAccessibility> desktop = std::make_shared<SimAccessibility>();
};

TEST_F(AdapterTest, TeamsSpeakerChangesKeepTheSlotRight) {
  const std::string a = "a";
  // Each poll takes the next tree: the zero advance reads the first and the loop reads the other
  // eight. The overlap tree needs a fourth person, because x, y and a single "a" would be three
  // different signatures with no shared one to deviate from; with two "a" tiles, Ada and Bob both
  // stand out.
  std::vector<std::optional<AxNode>> trees = {
      roster({{"Ada", "lit"}, {"Bob", a}, {"Cy", a}}),                  // Ada speaks
      roster({{"Ada", a}, {"Bob", a}, {"Cy", a}}),                      // nobody: Ada stays
      roster({{"Ada", "x"}, {"Bob", "y"}, {"Cy", a}, {"Dee", a}}),      // overlap: Ada stays
      roster({{"Ada", a}, {"Me (You)", "lit"}, {"Cy", a}}),             // the user: cleared
      roster({{"Ada", a}, {"Bob", "lit"}, {"Cy", a}}),                  // Bob
      roster({{"Ada", a}, {"   ", "lit"}, {"Cy", a}}),                  // a blank name: cleared
      roster({{"Ada", a}, {"Bob", a}, {"Cy", "lit"}}),                  // Cy
      std::nullopt,                                                     // the window is gone: cleared
      roster({{"Ada", "lit"}, {"Bob", a}, {"Cy", a}}),
  };
  desktop->set_windows({SimAxWindow{.executable = "/usr/lib/chromium/chromium", .pid = 7, .title = "Teams",
                                    .area = 100, .visible = true, .trees = std::move(trees)}});
  auto handle = start_teams(context(), TeamsClientKind::Web);
  ASSERT_TRUE(handle);
  clock.clock->advance(0s);
  ASSERT_TRUE(testing::eventually([&] { return slot->get() == "Ada"; }));
  // What the slot holds after trees two to nine; the first tree is checked just above. An unclear
  // picture (nobody or several) keeps the last name, while the user speaking, a blank name or a
  // lost window clears it.
  const std::vector<std::optional<std::string>> expected = {"Ada", "Ada", std::nullopt, "Bob", std::nullopt,
                                                            "Cy",  std::nullopt, "Ada"};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto want = expected[i];
    clock.clock->advance(500ms);
    // The slot may be updated shortly after the advance returns, so the value is waited for.
    // Moving on to the next poll without this wait could let one update hide another.
    EXPECT_TRUE(testing::eventually([&] { return slot->get() == want; })) << "poll " << i + 1;
  }
  clock.while_advancing([&] { handle->stop(); });
  // The last tree had put Ada back into the slot, so it is the stop that empties it.
  EXPECT_EQ(slot->get(), std::nullopt);
  handle->stop();  // the second stop returns at once
}

TEST_F(AdapterTest, ReaderErrorsClearButNeverEndThePoller) {
  desktop->set_windows({SimAxWindow{.executable = "zoom", .pid = 3, .title = "Zoom Meeting", .area = 10, .visible = true,
                                    .trees = {parse_sim_tree(R"({"name":"Ada, Active Speaker"})")}}});
  // The next two reads fail: the one at the zero advance and the one 500 ms later. Failed reads
  // count in `reads()` as well, hence the 2 below.
  desktop->fail_next("bus gone", 2);
  auto handle = start_zoom(context());
  ASSERT_TRUE(handle);
  clock.clock->advance(0s);
  clock.clock->advance(500ms);
  EXPECT_EQ(desktop->reads(), 2u);
  // The third read is the first to succeed. Ada turning up shows that the poller went on after two
  // errors in a row.
  clock.clock->advance(500ms);
  EXPECT_TRUE(testing::eventually([&] { return slot->get() == "Ada"; }));
  // A label that names only the active speaker itself keeps the last name.
  desktop->set_windows({SimAxWindow{.executable = "zoom", .pid = 3, .title = "Zoom Meeting", .area = 10, .visible = true,
                                    .trees = {parse_sim_tree(R"({"name":"ACTIVE SPEAKER"})")}}});
  clock.clock->advance(500ms);
  EXPECT_EQ(desktop->reads(), 4u);
  EXPECT_EQ(slot->get(), "Ada");
  clock.while_advancing([&] { handle->stop(); });
}

// Timeline: the first poll is quick and sets Ada; the second, at 500 ms, enters a snapshot that
// takes 2 s of clock time. The stop comes while that snapshot is running, is still waiting 1 s
// into it, and returns when the second 1 s step completes it.
TEST_F(AdapterTest, AStopDuringASlowSnapshotReturnsAfterIt) {
  desktop->set_windows({SimAxWindow{.executable = "zoom", .pid = 3, .title = "Zoom Meeting", .area = 10, .visible = true,
                                    .trees = {parse_sim_tree(R"({"name":"Ada, active speaker"})")}}});
  auto handle = start_zoom(context());
  ASSERT_TRUE(handle);
  clock.clock->advance(0s);
  ASSERT_TRUE(testing::eventually([&] { return slot->get() == "Ada"; }));
  // Set only after the first poll has delivered Ada, so that the slow read is the second one and
  // the slot holds a name the stop has to clear.
  desktop->set_delay(2s);
  clock.clock->advance(500ms);  // the poller is now inside a 2 s snapshot
  // The stopper is counted by the clock, so each advance returns only once it
  // waits for the poller or has returned.
  std::atomic<bool> stopped{false};
  std::thread stopper = runtime::spawn_thread([&] {
    handle->stop();
    stopped = true;
  });
  clock.clock->advance(1s);
  EXPECT_FALSE(stopped.load());
  clock.clock->advance(1s);  // the snapshot ends; the poller then sees the flag
  EXPECT_TRUE(stopped.load());
  stopper.join();
  // The slow snapshot still shows Ada as the active speaker, yet the slot ends up empty: its
  // result must not outlive the stop.
  EXPECT_EQ(slot->get(), std::nullopt);
}

TEST_F(AdapterTest, ClientGatesOffOrMissingStartNothing) {
  testing::LogCapture logs;
  gates->set_gate("desktop_ax_diarization_meet", false);
  EXPECT_EQ(start_meet(context()), nullptr);
  EXPECT_EQ(logs.count("[diarization] meet gate disabled, not starting"), 1u);
  auto without = context();
  // A context without any gates object counts as a closed gate: the start returns null and logs
  // the same line as a gate that is switched off.
  without.gates = nullptr;
  EXPECT_EQ(start_teams(without, TeamsClientKind::Desktop), nullptr);
  EXPECT_EQ(start_zoom(without), nullptr);
  EXPECT_EQ(logs.count("[diarization] teams gate disabled, not starting"), 1u);
  EXPECT_EQ(logs.count("[diarization] zoom gate disabled, not starting"), 1u);
}

TEST_F(AdapterTest, MeetWithoutGeometryClearsEveryCycle) {
  // Seeded so that the clearing can be seen; with an empty slot the check below would hold even if
  // no poll had run.
  slot->set("stale");
  desktop->set_windows({SimAxWindow{
      .executable = "chromium", .pid = 4, .title = "Meet", .area = 10, .visible = true,
      .trees = {parse_sim_tree(R"({"url":"https://meet.google.com/x","children":[{"role":"AXGroup","subrole":"AXLandmarkMain","role_description":"main","children":[{},{}]}]})")}}});
  auto handle = start_meet(context());
  ASSERT_TRUE(handle);
  clock.clock->advance(0s);
  EXPECT_TRUE(testing::eventually([&] { return slot->get() == std::nullopt; }));
  clock.while_advancing([&] { handle->stop(); });
}

TEST(MeetSelection, SelectorsOverAGeometrySnapshot) {
  struct Case {
    const char* tree;
    std::optional<std::string> speaker;
  };
  // In the first two trees one of two equal-sized tiles carries an extra class, and it is picked
  // whether that class is kssMZb or an arbitrary word. The last two give no speaker: a child
  // covering the whole 100 by 100 root, and a root of zero height.
  const std::vector<Case> cases = {
      {R"({"rect":[0,0,100,100],"children":[
          {"rect":[0,0,50,50],"class":"t","children":[{"role":"AXStaticText","name":"Ada"}]},
          {"rect":[50,0,50,50],"class":"t kssMZb","children":[{"role":"AXStaticText","name":"Bob"}]}]})",
       "Bob"},
      {R"({"rect":[0,0,100,100],"children":[
          {"rect":[0,0,50,50],"class":"t","children":[{"role":"AXStaticText","name":"Ada"}]},
          {"rect":[50,0,50,50],"class":"t odd","children":[{"role":"AXStaticText","name":"Bob"}]}]})",
       "Bob"},
      {R"({"rect":[0,0,100,100],"children":[{"rect":[0,0,100,100],"class":"whole"}]})", std::nullopt},
      {R"({"rect":[0,0,100,0],"children":[{"rect":[0,0,50,50]}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto picked = meet_select_speaker(parse_sim_tree(c.tree));
    // `transform` reduces the picked identity to its name and leaves "none" as it is, so one
    // comparison covers both outcomes.
    EXPECT_EQ(picked.transform([](const SpeakerIdentity& s) { return s.name; }), c.speaker) << c.tree;
  }
}

}  // namespace
}  // namespace tolvex::diarization
