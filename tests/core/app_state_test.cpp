/*
 * Covers the small key-value state file, from its creation by init through reading, writing and
 * removing, up to the pending session markers built on it. init returns an object even when the
 * store cannot be opened; reads then give no value and writes give an error. The marker functions
 * look the state up through the app's registry, so the test has to register it first, and they
 * tell of problems in the log.
 */
#include "core/app_state.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/linux/files.h"

namespace tolvex::core {
namespace {

using testing::CoreFixture;
using testing::text_of;

struct AppStateTest : CoreFixture {};

TEST_F(AppStateTest, InitWritesAnEmptyFileOnceAndLeavesEntriesAlone) {
  auto state = PersistedDesktopAppState::init(stores);
  EXPECT_EQ(text_of(stored(kAppStateFile)), "{}");

  tolvex::testing::TempDir other;
  // The extra spaces act as a marker: a rewrite would lose them, so identical text proves that
  // init did not save.
  ASSERT_TRUE(platform::write_file_atomic(other.path() / kAppStateFile, R"({"api_host":   "h"})"));
  (void)PersistedDesktopAppState::init(
      std::make_shared<host::Stores>(platform::linux_impl::posix_files(), other.path()));
  EXPECT_EQ(platform::read_file(other.path() / kAppStateFile).value(), R"({"api_host":   "h"})");
}

TEST_F(AppStateTest, InitOpenFailureIsLoggedAndTheStateStillWorksLater) {
  std::filesystem::create_directories(file(kAppStateFile));
  auto state = PersistedDesktopAppState::init(stores);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_NE(logs.lines()[0].find("[services::app_state][WARN] app_state store init: "), std::string::npos);
  EXPECT_EQ(state->get_value("api_host"), std::nullopt);
  EXPECT_FALSE(state->set_value("api_host", json::Value("h")));
}

TEST_F(AppStateTest, GetSetRemove) {
  auto state = PersistedDesktopAppState::init(stores);
  EXPECT_EQ(state->get_value(kApiHostKey), std::nullopt);
  ASSERT_TRUE(state->set_value(kApiHostKey, json::Value("api.example")));
  ASSERT_TRUE(state->set_value(kCrashDetectionStateKey, json::Value("run_in_progress")));
  EXPECT_EQ(text_of(stored(kAppStateFile)), R"({"api_host":"api.example","crash_detection_state":"run_in_progress"})");
  ASSERT_TRUE(state->remove_value(kApiHostKey));
  // Removing a key that is absent counts as success.
  ASSERT_TRUE(state->remove_value("never_there"));
  EXPECT_EQ(text_of(stored(kAppStateFile)), R"({"crash_detection_state":"run_in_progress"})");

  break_saves(kAppStateFile);
  auto r = state->set_value(kApiHostKey, json::Value("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message().rfind("failed to write ", 0), 0u);
  EXPECT_FALSE(state->remove_value(kApiHostKey));
}

TEST_F(AppStateTest, PendingSessionMarkersArePerUser) {
  auto state = PersistedDesktopAppState::init(stores);
  app.manage(state);

  mark_session_pending(app.registry(), "s-0");
  EXPECT_EQ(logs.count("mark_session_pending: no authenticated user, skipping"), 1u);
  clear_pending_session(app.registry());
  // The total is still one: clearing without a user is silent, while marking logs a line.
  EXPECT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(text_of(stored(kAppStateFile)), "{}");

  user->sign_in("alice");
  mark_session_pending(app.registry(), "s-1");
  user->sign_in("bob");
  mark_session_pending(app.registry(), "s-2");
  EXPECT_EQ(text_of(stored(kAppStateFile)),
            R"({"pending_desktop_session_id_alice":"s-1","pending_desktop_session_id_bob":"s-2"})");
  // bob is the current user, so his marker goes and alice's stays for her next sign-in.
  clear_pending_session(app.registry());
  EXPECT_EQ(text_of(stored(kAppStateFile)), R"({"pending_desktop_session_id_alice":"s-1"})");

  break_saves(kAppStateFile);
  mark_session_pending(app.registry(), "s-3");
  clear_pending_session(app.registry());
  auto lines = logs.lines();
  // One line is left from the skipped marking at the start; the other two are the failures just
  // caused.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[1].find("[services::sessions][WARN] failed to persist pending session id: failed to write "),
            std::string::npos);
  EXPECT_NE(lines[2].find("[services::sessions][WARN] failed to clear pending session id: failed to write "),
            std::string::npos);
}

}  // namespace
}  // namespace tolvex::core
