// Keep-awake and the sleep stop over logind on a private system bus (a
// dbus-daemon of the test's own with a logind stand-in), and without a bus.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "orchestrator_fixture.h"
#include "platform/linux/power.h"
#include "recording/power.h"
#include "support/fake_logind.h"
#include "support/private_bus.h"

namespace tolvex::recording::testing {
namespace {

using namespace std::chrono_literals;
using records::RecordingStepKey;

struct PowerTest : OrchestratorFixture {
  tolvex::testing::PrivateBus bus{"system"};
  tolvex::testing::FakeLogind logind{bus.address()};
  std::shared_ptr<platform::Power> power = platform::linux_impl::make_logind_power({.bus_address = bus.address()});
  std::shared_ptr<PowerListener> listener;

  // The hook is set in the constructor so that it is in place before a test body calls build_flow.
  // It hands the manager a keep-awake that goes through this test's bus.
  PowerTest() {
    adjust_neighbours = [this](RecordingManager::OptionalNeighbours& optional) {
      optional.keep_awake = std::make_shared<SystemKeepAwake>(power);
    };
  }
  // Drops the fixture's listener before the bus, the power service and the base fixture's runtime
  // go, as it was built on them.
  ~PowerTest() override { listener.reset(); }
  // Call after build_flow, because the listener is given the manager. A failed start ends only
  // this helper, and the test body carries on.
  void listen() {
    listener = std::make_shared<PowerListener>(harness.runtime(), power, outcomes, manager);
    ASSERT_TRUE(listener->start());
  }
  // Lets the blocking pool and the bus catch up, moving the clock a little.
  bool soon(const std::function<bool()>& done) {
    // Each poll moves the clock 50 ms before it asks, so ten polls add 500 ms to the test's time.
    return eventually([&] {
      clock->advance(50ms);
      return done();
    });
  }
  // Works on a local copy of the state, since the pointer from get_if points into it. In another
  // state it records a failure and returns an empty Stopped, so the caller's next check can still
  // run.
  records::CaptureState::Stopped stopped_state() {
    auto now = state();
    auto* stopped = std::get_if<records::CaptureState::Stopped>(&now.value);
    EXPECT_NE(stopped, nullptr) << state_name();
    return stopped != nullptr ? *stopped : records::CaptureState::Stopped{};
  }
};

TEST_F(PowerTest, EachRecordingHoldsOneIdleInhibitorUntilItsStop) {
  build_flow();
  ASSERT_TRUE(start());
  ASSERT_TRUE(soon([&] { return logind.held("idle") == 1; }));
  ASSERT_TRUE(stop());
  ASSERT_TRUE(soon([&] { return logind.held("idle") == 0; }));
  (void)run(manager->reset_state());

  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(start(std::nullopt, "cycle-" + std::to_string(i) + ".m4a"));
    ASSERT_TRUE(stop());
    (void)run(manager->reset_state());
  }
  // The loop does not wait for a release in each cycle, so this wait covers them all before the
  // counts are read.
  ASSERT_TRUE(soon([&] { return logind.held("idle") == 0; }));
  const auto modes = logind.modes("idle");
  // One recording before the loop plus 100 in it. The modes of released inhibitors stay listed,
  // which is why 101 are found while none is held.
  EXPECT_EQ(modes.size(), 101u);
  EXPECT_EQ(modes, std::vector<std::string>(modes.size(), "block"));
}

TEST_F(PowerTest, ASuspendStopsADirectRecordingKeptAcrossARestartAndTheDelayGoesAfterTheStop) {
  build_flow();
  listen();
  ASSERT_TRUE(soon([&] { return logind.held("sleep") == 1; }));
  EXPECT_EQ(logind.modes("sleep"), std::vector<std::string>{"delay"});
  ASSERT_TRUE(start());

  logind.send_prepare_for_sleep(true);
  ASSERT_TRUE(soon([&] { return logind.held("sleep") == 0; }));
  // Checked at once, without polling: the delay goes only after the stop, so once it is gone the
  // state must already be Stopped.
  EXPECT_EQ(stopped_state().stop_reason, records::StopReason::SystemSleep) << "stopped before the delay went";
  ASSERT_TRUE(soon([&] { return logind.held("idle") == 0; }));

  // The false signal means the system has resumed. The listener then takes a new delay, ready for
  // the next suspend.
  logind.send_prepare_for_sleep(false);
  ASSERT_TRUE(soon([&] { return logind.held("sleep") == 1; }));

  // A restart finds the sleep-stopped recording.
  listener.reset();
  build_flow();
  EXPECT_EQ(stopped_state().stop_reason, records::StopReason::SystemSleep);
}

TEST_F(PowerTest, ASuspendDuringAFlowSavesTheRecording) {
  build_flow();
  listen();
  auto flow = start_flow();
  // Waits for the recording step, so that the suspend arrives while the flow is capturing.
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  logind.send_prepare_for_sleep(true);
  ASSERT_TRUE(soon([&] { return logind.held("sleep") == 0; }));
  ASSERT_TRUE(ends());
  // Unlike the direct recording, which stays Stopped, a flow goes on to its end: one item is
  // queued and the state returns to Idle.
  EXPECT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(state_name(), "Idle");
}

struct NoBusTest : OrchestratorFixture {};

TEST_F(NoBusTest, WithoutABusRecordingWorksAfterOneWarning) {
  // Nothing listens at this path inside the test's own directory, so connecting fails.
  auto power = platform::linux_impl::make_logind_power({.bus_address = "unix:path=" + (dir.path() / "none").string()});
  adjust_neighbours = [&](RecordingManager::OptionalNeighbours& optional) {
    optional.keep_awake = std::make_shared<SystemKeepAwake>(power);
  };
  build_flow();
  auto listener = std::make_shared<PowerListener>(harness.runtime(), power, outcomes, manager);
  ASSERT_TRUE(listener->start());
  // Starting still succeeds without a bus; the listener just holds no delay.
  EXPECT_FALSE(listener->holds_delay());
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(start(std::nullopt, "r" + std::to_string(i) + ".m4a"));
    ASSERT_TRUE(stop());
    (void)run(manager->reset_state());
  }
  // Two recordings share one keep-awake, so a warning for each would give two.
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("cannot keep the system awake while recording (no power service): ") != std::string::npos) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u);
  EXPECT_EQ(queue->snapshot().size(), 0u);
  EXPECT_EQ(recorder->started_captures().size(), 2u);
}

}  // namespace
}  // namespace tolvex::recording::testing
