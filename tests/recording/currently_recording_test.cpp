/*
 * Checks the meeting point between a running recording and whoever ends it, and the properties
 * reported once it has stopped. One task waits for an outcome; a stop or abort signal fills the
 * pending slot and wakes it, and a signal with nothing pending fails. The waiter must be
 * registered before a signal can succeed, so the tests retry until it is. The second part builds
 * the properties from frame counts and detected applications.
 */
#include "recording/currently_recording.h"

#include <gtest/gtest.h>

#include "host/harness.h"
#include "json/writer.h"
#include "recording/stopped_properties.h"
#include "runtime/executor.h"

namespace tolvex::recording {
namespace {

using detection::MeetingPlatform;

struct CurrentlyRecordingTest : ::testing::Test {
  // The waiters run on worker threads while the test thread sends signals and polls.
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  CurrentlyRecordingManager manager;
};

TEST_F(CurrentlyRecordingTest, TheFirstSignalDeliversAndLaterOnesFail) {
  EXPECT_EQ(manager.signal_stop("tray").error().message(), "no pending recording outcome");
  EXPECT_EQ(manager.signal_abort().error().message(), "no pending recording outcome");

  auto stop_task = rt.spawn(manager.wait_for_outcome());
  // Retried because spawn() returns before the task has necessarily begun to wait; until then the
  // signal fails.
  ASSERT_TRUE(host::testing::eventually([&] { return manager.signal_stop("tray").has_value(); }));
  // The stop has already taken the slot, so a later abort cannot change the outcome.
  EXPECT_EQ(manager.signal_abort().error().message(), "no pending recording outcome");
  auto stopped = rt.block_on(stop_task.join());
  // Two results are nested: the outer one is from joining the task, the inner one from the wait
  // itself. That is why the value takes two stars.
  ASSERT_TRUE(stopped && *stopped);
  EXPECT_EQ(**stopped, (RecordingOutcome{RecordingOutcome::Stop{"tray"}}));

  auto abort_task = rt.spawn(manager.wait_for_outcome());
  ASSERT_TRUE(host::testing::eventually([&] { return manager.signal_abort().has_value(); }));
  auto aborted = rt.block_on(abort_task.join());
  ASSERT_TRUE(aborted && *aborted);
  EXPECT_EQ(**aborted, (RecordingOutcome{RecordingOutcome::Abort{"user aborted recording"}}));
}

TEST_F(CurrentlyRecordingTest, ASecondWaiterIsRefusedAndAGoneWaiterStillCountsAsDelivered) {
  auto a = rt.spawn(manager.wait_for_outcome());
  auto b = rt.spawn(manager.wait_for_outcome());
  ASSERT_TRUE(host::testing::eventually([&] { return a.is_finished() || b.is_finished(); }));
  // Either task may register first. The refused one finishes at once while the other stays
  // pending, so being finished tells them apart.
  auto& refused = a.is_finished() ? a : b;
  auto& waiting = a.is_finished() ? b : a;
  auto joined = rt.block_on(refused.join());  // the runtime's result around the task's
  ASSERT_TRUE(joined && *joined);
  const auto& answer = **joined;
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), "a recording outcome is already pending");

  waiting.abort();
  (void)rt.block_on(waiting.join());
  // The waiting side is gone; the signal still succeeds and empties the slot.
  EXPECT_TRUE(manager.signal_stop(std::nullopt).has_value());
  // The signal emptied the slot although nobody received the outcome, so a new waiter would not be
  // blocked by it.
  EXPECT_FALSE(manager.take_pending_outcome());
}

TEST(StoppedProperties, AudioTypeRatioAndPlatform) {
  struct Case {
    const char* name;
    std::uint64_t mic;
    std::uint64_t sys;
    std::optional<std::string> detected;
    std::optional<std::string> detached;
    std::vector<MeetingPlatform> apps;
    const char* audio_type;
    const char* platform;  // JSON text
  };
  // The counts sit on the edges: 200 + 99 = 299 frames are too few to judge, while 285 + 15 = 300
  // are enough. There 15 of 300 is 5% and counts as system audio, but 14 of 300 does not. For the
  // platform, the detected value wins over the detached one, and that over the list of
  // applications.
  const Case cases[] = {
      {"nothing", 0, 0, {}, {}, {}, "unknown", "null"},
      {"too few frames", 200, 99, {}, {}, {MeetingPlatform::Teams}, "unknown", R"("teams")"},
      {"mixed", 285, 15, {}, "meet", {MeetingPlatform::Teams}, "system_and_mic", R"("meet")"},
      {"mic only", 286, 14, "zoom", "meet", {}, "mic_only", R"("zoom")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto props = build_recording_stopped_properties("s-1", records::StopReason::SystemSleep, std::nullopt, 12,
                                                    c.detected, c.detached, c.apps, c.mic, c.sys);
    EXPECT_EQ(json::to_string(*props.find("meeting_audio_type")), std::string("\"") + c.audio_type + "\"");
    EXPECT_EQ(json::to_string(*props.find("meeting_platform")), c.platform);
    const double total = static_cast<double>(c.mic + c.sys);
    // No frames at all must give 0.0 and not a division by zero. The -1 makes a value that is not
    // a number fail the comparison.
    EXPECT_DOUBLE_EQ(props.find("system_audio_active_ratio")->as_double().value_or(-1),
                     total == 0 ? 0.0 : static_cast<double>(c.sys) / total);
  }
  // Missing values must appear as null rather than be left out, and the text comparison fixes the
  // key order too. The ratio is 2 / 3, and the first of two applications names the platform.
  auto props = build_recording_stopped_properties(std::nullopt, std::nullopt, "tray", 7, std::nullopt, std::nullopt,
                                                  {MeetingPlatform::Zoom, MeetingPlatform::Slack}, 1, 2);
  EXPECT_EQ(json::to_string(json::Value(props)),
            R"({"session_id":null,"stop_reason":null,"stop_source":"tray","theoretical_recording_duration_seconds":7,)"
            R"("meeting_audio_type":"unknown","mic_active_frames":1,"system_audio_active_frames":2,)"
            R"("system_audio_active_ratio":0.6666666666666666,"meeting_platform":"zoom",)"
            R"("detected_meeting_apps":["zoom","slack"]})");
}

}  // namespace
}  // namespace tolvex::recording
