// The full instance's long-lived set-up pieces over the simulated host: the
// frame-upload interval task on the manual clock and the developer-tools gate.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "desktop/window_events.h"
#include "app/app.h"
#include "core/feature_gates.h"
#include "host/harness.h"
#include "runtime/manual_clock.h"
#include "runtime/timers.h"
#include "support/fake_frame_uploader.h"
#include "support/fixed_feature_gates.h"
#include "support/manual_clock_test.h"
#include "uploads/uploads.h"

namespace tolvex::app {
namespace {

using namespace std::chrono_literals;

using tolvex::testing::ManualClockTest;

// Times are whole seconds since origin, which is taken before the task is spawned. The empty list
// gives the fake uploader passes that take no time.
TEST_F(ManualClockTest, FramePassesStartAtOnceThenEveryFiveSeconds) {
  auto uploader = std::make_shared<testing::FakeFrameUploader>(std::vector<std::chrono::seconds>{});
  const auto origin = clock_->monotonic_now();
  (void)runtime_.spawn(frame_uploader_interval_task(uploader));
  // Moves the clock by nothing but lets due work run, so the first pass shows at 0.
  clock_->advance(0s);
  EXPECT_EQ(uploader->pass_starts_since(origin), (std::vector<long>{0}));
  clock_->advance(4s);
  EXPECT_EQ(uploader->pass_starts_since(origin), (std::vector<long>{0}));
  // The clock now stands at 4 + 11 = 15 s, so this one step covers the ticks of 5, 10 and 15 s,
  // the last one included.
  clock_->advance(11s);
  EXPECT_EQ(uploader->pass_starts_since(origin), (std::vector<long>{0, 5, 10, 15}));
}

TEST_F(ManualClockTest, ALongPassIsNeverOverlappedAndMissedTicksFollowAtOnce) {
  // The first pass takes 12 s: the ticks of 5 s and 10 s are taken right after
  // it, one pass each, and the schedule goes on at 15 s.
  auto uploader = std::make_shared<testing::FakeFrameUploader>(std::vector<std::chrono::seconds>{12s});
  const auto origin = clock_->monotonic_now();
  (void)runtime_.spawn(frame_uploader_interval_task(uploader));
  clock_->advance(16s);
  // The schedule stays tied to the origin: after the two late passes at 12 the next is at 15, not
  // five seconds after 12. The tick of 20 s lies beyond the 16 s reached.
  EXPECT_EQ(uploader->pass_starts_since(origin), (std::vector<long>{0, 12, 12, 15}));
  EXPECT_FALSE(uploader->passes_overlapped());
}

// The slots are filled out of order on purpose, so the recorded order can only come from the
// runner. "shared 1", filled first, is missing from the result because its slot comes after the
// failing one.
TEST(SetupRunner, RunsSlotsAndTheirAfterWorkInOrderAndStopsAtTheFirstFailure) {
  host::testing::HostHarness h;
  std::vector<std::string> ran;
  // Makes a step that records its name before it reports failure, so the failing step appears in
  // the list too. The steps hold ran by reference, so it must outlive the runner's use of them.
  auto note = [&ran](std::string what, bool ok = true) {
    return [&ran, what = std::move(what), ok](host::AppHost&) -> Result<void> {
      ran.push_back(what);
      if (!ok) return fail("slot " + what + " failed");
      return {};
    };
  };
  SetupRunner runner;
  runner.fill(SharedServicesSlot::background_services, note("shared 1"));
  // After-work runs although its own slot is empty, and still before the next slot, 21.
  runner.fill_after(SharedStateSlot::analytics_service, note("after 20"));
  runner.fill(SharedStateSlot::metrics_service, note("21"));
  runner.fill(SharedStateSlot::persisted_desktop_app_state, note("2"));
  runner.fill(RecordingServicesSlot::system_tray, note("recording 5", false));
  auto result = runner.run(h.app());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "slot recording 5 failed");
  EXPECT_EQ(ran, (std::vector<std::string>{"2", "after 20", "21", "recording 5"}));
}

// Runs `task` on the harness's main thread and waits for it.
void on_main(host::testing::HostHarness& h, std::function<void()> task) {
  std::promise<void> done;
  // A refused task returns here, before the wait on a promise that nobody would fulfil. Capturing
  // by reference is sound because the function otherwise stays until the task is done.
  ASSERT_TRUE(h.app().run_on_main_thread([&] {
    task();
    done.set_value();
  }));
  done.get_future().wait();
}

TEST(DevConsoleGate, OpensTheFocusedWindowsToolsOnlyWhenTheGateIsOn) {
  struct Case {
    const char* name;
    std::optional<bool> gate;  // none: no gate service registered
    bool toolbar_focused;
    bool main_fails;
    bool expect_toolbar_tools;
  };
  const Case cases[] = {
      {"no gate service", std::nullopt, true, false, false},
      {"gate off", false, true, false, false},
      {"gate on, nothing focused", true, false, false, false},
      {"gate on, toolbar focused", true, true, false, true},
      {"gate on, a failing window is skipped", true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host::testing::HostHarness h({host::testing::page_window("main"), host::testing::page_window("toolbar")});
    // Stays null in the case without a gate service, and that null is what apply_dev_console_gate
    // receives.
    std::shared_ptr<testing::FixedFeatureGates> gates;
    if (c.gate) {
      gates = std::make_shared<testing::FixedFeatureGates>(*c.gate);
      h.app().manage<core::FeatureGates>(gates);
    }
    h.start();
    on_main(h, [&] {
      // Clears the focus of both windows first, so the outcome does not depend on what the start
      // focused.
      h.sim("main").user_focus(false);
      h.sim("toolbar").user_focus(false);
      if (c.toolbar_focused) h.sim("toolbar").user_focus(true);
      // The failing main window must not keep the toolbar, which has the focus, from being found.
      if (c.main_fails) h.sim("main").fail_with("window is gone");
      desktop::apply_dev_console_gate(h.app(), gates.get());
    });
    EXPECT_EQ(h.sim("toolbar").state().devtools_open, c.expect_toolbar_tools);
    EXPECT_FALSE(h.sim("main").state().devtools_open);
    if (gates) {
      // The gate is asked exactly once, even when no window has the focus.
      EXPECT_EQ(gates->asked(), (std::vector<std::string>{"desktop_dev_console"}));
    }
  }
}

}  // namespace
}  // namespace tolvex::app
