/*
 * Drives the focus tracker with a manual clock to check exact boundaries: time counts as unfocused
 * only while no window label holds the focus, and it starts again at a loss that leaves none
 * focused.
 */
#include "core/focus_tracker.h"

#include <gtest/gtest.h>

#include "runtime/manual_clock.h"

namespace tolvex::core {
namespace {

using namespace std::chrono_literals;

struct FocusTrackerTest : ::testing::Test {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();
  // Installed before a test body builds its tracker, so the tracker's first reading comes from
  // this clock.
  void SetUp() override { runtime::set_clock(clock); }
  void TearDown() override { runtime::set_clock(nullptr); }
};

TEST_F(FocusTrackerTest, UnfocusedTimeCountsFromTheLastChange) {
  AppFocusTracker tracker;
  // A new tracker starts unfocused, and the limit is inclusive: zero elapsed seconds satisfy a
  // zero limit.
  EXPECT_TRUE(tracker.is_unfocused_for(0s));
  clock->advance(299s);
  EXPECT_FALSE(tracker.is_unfocused_for(300s));
  clock->advance(1s);
  EXPECT_TRUE(tracker.is_unfocused_for(300s));

  tracker.set_window_focused("main", true);
  tracker.set_window_focused("toolbar", true);
  clock->advance(1000s);
  // While a window is focused even a zero limit is not met, however long ago the last change was.
  EXPECT_FALSE(tracker.is_unfocused_for(0s));
  tracker.set_window_focused("main", false);  // toolbar keeps the focus
  clock->advance(10s);
  EXPECT_FALSE(tracker.is_unfocused_for(1s));
  tracker.set_window_focused("toolbar", false);  // the time restarts here
  clock->advance(299s);
  EXPECT_FALSE(tracker.is_unfocused_for(300s));
  clock->advance(1s);
  EXPECT_TRUE(tracker.is_unfocused_for(300s));

  // A loss for a label never focused, with nothing focused, restarts the time.
  tracker.set_window_focused("notification", false);
  // The 300 seconds reached just above are gone.
  EXPECT_FALSE(tracker.is_unfocused_for(300s));
  EXPECT_TRUE(tracker.is_unfocused_for(0s));
}

}  // namespace
}  // namespace tolvex::core
