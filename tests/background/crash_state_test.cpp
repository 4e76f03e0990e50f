// The crash-detection state in app_state.json: a run that did not reach its
// exit is read as crashed once at the next start. (The process tests cover a
// killed instance and a normal exit of the program itself.)
#include <gtest/gtest.h>

#include "background/crash_state.h"
#include "core/app_state.h"
#include "host/store.h"
#include "platform/linux/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tolvex::background {
namespace {

TEST(CrashState, ARunThatEndsWithoutItsExitIsReadAsCrashedAtTheNextStartOnly) {
  testing::TempDir dir;
  testing::LogCapture log;
  auto stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), dir.path());
  core::PersistedDesktopAppState state(stores);

  CrashDetector first;  // the first start ever: no key
  first.run_startup_detection(state);
  EXPECT_FALSE(first.previous_run_crashed());
  EXPECT_EQ(state.get_value(core::kCrashDetectionStateKey), std::optional<json::Value>(json::Value("run_in_progress")));

  CrashDetector after_kill;  // the first run never reached Exit
  after_kill.run_startup_detection(state);
  EXPECT_TRUE(after_kill.previous_run_crashed());
  EXPECT_TRUE(after_kill.take_crash_detected()) << "the web UI hears of the crash once";
  EXPECT_FALSE(after_kill.take_crash_detected());
  EXPECT_TRUE(after_kill.take());

  mark_clean_shutdown(state);
  EXPECT_EQ(log.count("[SHUTDOWN_CLEAN]"), 1u);
  EXPECT_EQ(state.get_value(core::kCrashDetectionStateKey), std::optional<json::Value>(json::Value("clean_shutdown")));
  CrashDetector after_exit;
  after_exit.run_startup_detection(state);
  EXPECT_FALSE(after_exit.previous_run_crashed());
  EXPECT_FALSE(after_exit.take_crash_detected());
  EXPECT_EQ(log.count("[CrashDetector::run_startup_detection]: Did previous app run crash? true"), 1u);

  // A value that is no exit state reads as a clean end.
  ASSERT_TRUE(state.set_value(core::kCrashDetectionStateKey, json::Value("crashed?")).has_value());
  EXPECT_FALSE(previous_run_crashed(state));
}

}  // namespace
}  // namespace tolvex::background
