/*
 * Sends commands through the test harness as the page would and compares the JSON or error text
 * that comes back. The first fixture registers the command table and the persisted app state
 * before the harness starts, and its tests check settings, onboarding, permissions and one-time
 * flags both through answers and through what the stores hold. The second fixture swaps in a file
 * layer that can park writes. Its test shows that a stuck write leaves the runtime free for other
 * work and that queued calls still land in the order they were sent.
 */
#include "commands/commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture/sim/sim_recorder.h"
#include "core/app_state.h"
#include "core/fakes.h"
#include "core/onboarding.h"
#include "platform/linux/files.h"
#include "platform/sim/files.h"
#include "recording/permissions.h"

namespace tolvex::commands {
namespace {

using core::kAppStateFile;
using core::kForcedUpdateRestorePendingKey;
using core::PersistedDesktopAppState;
using core::testing::CoreFixture;
using host::Answer;

struct CommandsTest : CoreFixture {
  host::Commands commands;
  void SetUp() override {
    install(commands);
    // The restore test fetches this same state object through app.state, so a value it sets there
    // is what the command reads.
    app.manage(PersistedDesktopAppState::init(stores));
    app.set_invoke_handler(commands.handler());
    harness.start();
  }
};

TEST_F(CommandsTest, SettingsThroughThePage) {
  EXPECT_EQ(harness.call("set_app_setting", R"({"key":"show_toolbar","value":false})"), Answer::null());
  auto answer = harness.call("get_app_settings");
  ASSERT_TRUE(answer.ok());
  // rfind with position 0 can match only at the very start, so this is a prefix check that does
  // not scan the rest of the text. The same form is used throughout these tests.
  EXPECT_EQ(answer.text().rfind(R"({"autostart":false,)", 0), 0u) << answer.text();
  // The closing brace in the pattern also pins show_toolbar as the last key of the object.
  EXPECT_NE(answer.text().find(R"("show_toolbar":false})"), std::string::npos);
  EXPECT_EQ(harness.call("set_app_setting", R"({"key":"autostart","value":1})"),
            Answer::error("autostart must be a boolean"));
  EXPECT_EQ(harness.call("set_app_setting", R"({"key":"theme","value":7})").kind(), Answer::Kind::failure);
  auto persisted = harness.call("get_persisted_settings");
  ASSERT_TRUE(persisted.ok());
  EXPECT_EQ(persisted.text().rfind(R"({"default_audio_input":null,)", 0), 0u);
  EXPECT_EQ(harness.call("set_persisted_settings", R"({"settings":{"theme":"dark"}})"), Answer::null());
  EXPECT_NE(harness.call("get_persisted_settings").text().find(R"("theme":"dark")"), std::string::npos);
  // A key that was never stored answers null and not an error.
  EXPECT_EQ(harness.call("get_app_state_value", R"({"key":"never_written"})"), Answer::null());
}

TEST_F(CommandsTest, TheForcedUpdateRestoreIsTakenOnce) {
  EXPECT_EQ(harness.call("cmd_take_forced_update_restore").text(), "false");
  auto state = app.state<PersistedDesktopAppState>();
  // Only the JSON boolean true counts as set: the string "true" and false both answer "false". The
  // true case comes last so that the check after the loop sees the flag being flipped back to
  // false.
  for (auto [stored, answers] : {std::pair{json::Value("true"), "false"}, std::pair{json::Value(false), "false"},
                                 std::pair{json::Value(true), "true"}}) {
    SCOPED_TRACE(json::to_string(stored));
    ASSERT_TRUE(state->set_value(kForcedUpdateRestorePendingKey, stored));
    EXPECT_EQ(harness.call("cmd_take_forced_update_restore").text(), answers);
  }
  // Taking the flag stores false in place of removing the key, which is why the next take answers
  // "false".
  EXPECT_EQ(state->get_value(kForcedUpdateRestorePendingKey), std::optional<json::Value>(json::Value(false)));
  EXPECT_EQ(harness.call("cmd_take_forced_update_restore").text(), "false");

  // A write that fails still answers true, with a warning.
  ASSERT_TRUE(state->set_value(kForcedUpdateRestorePendingKey, json::Value(true)));
  // Saves are broken only after the flag was stored as true; otherwise the setup write itself
  // would fail.
  break_saves(kAppStateFile);
  EXPECT_EQ(harness.call("cmd_take_forced_update_restore").text(), "true");
  std::size_t warned = 0;
  for (const auto& line : logs.lines()) {
    // The comparison adds 1 for a matching line and 0 for others, so the total also catches a
    // warning logged twice.
    warned += line.find("[shared::updater][WARN] failed to set flag 'forced_update_restore_pending' to false: ") !=
              std::string::npos;
  }
  EXPECT_EQ(warned, 1u);
}

TEST_F(CommandsTest, OnboardingThroughThePage) {
  auto synced = harness.call("sync_enabled_steps", R"({"userId":3,"enabledSteps":["calendar","integrations"]})");
  ASSERT_TRUE(synced.ok()) << synced.text();
  auto done = harness.call("complete_onboarding_step", R"({"userId":3,"step":"calendar"})");
  // With "calendar" done, the current step moves to the next enabled one, "integrations";
  // isComplete stays false because that step is still open.
  EXPECT_EQ(done.text(),
            R"({"userId":3,"onboardingProgress":{"completedSteps":["calendar"],"currentStep":"integrations",)"
            R"("isComplete":false,"enabledSteps":["calendar","integrations"],"lastSeenOnboardingArm":null}})");
  // Leaving out the step clears the current one, which answers null.
  auto cleared = harness.call("set_current_onboarding_step", R"({"userId":3})");
  EXPECT_NE(cleared.text().find(R"("currentStep":null)"), std::string::npos) << cleared.text();
  auto bad = harness.call("complete_onboarding_step", R"({"userId":"3","step":"calendar"})");
  EXPECT_EQ(bad.kind(), Answer::Kind::failure);
  EXPECT_NE(bad.text().find("userId"), std::string::npos);
  auto arm = harness.call("cmd_reconcile_onboarding_arm", R"({"userId":3,"currentArm":"a"})");
  EXPECT_NE(arm.text().find(R"("lastSeenOnboardingArm":"a")"), std::string::npos);
  // Read back by a separate command, which shows the arm was stored and not just echoed.
  EXPECT_NE(harness.call("get_user_metadata", R"({"userId":3})").text().find(R"("lastSeenOnboardingArm":"a")"),
            std::string::npos);
  // The reset also empties the enabled steps and the last seen arm, not only the completed steps.
  EXPECT_EQ(harness.call("reset_onboarding_progress", R"({"userId":3})").text(),
            R"({"userId":3,"onboardingProgress":{"completedSteps":[],"currentStep":null,"isComplete":false,)"
            R"("enabledSteps":[],"lastSeenOnboardingArm":null}})");
}

TEST_F(CommandsTest, AUserIdThatIsNotAWholeNumberTouchesNoStore) {
  // The expected text opens with a quote because the error is itself a JSON string.
  const std::string prefix = R"("invalid args `userId` for command `get_user_metadata`: )";
  // The values are pasted into the payload as raw JSON: the first is a string holding digits, the
  // others are numbers that are negative or fractional.
  for (const char* bad : {R"("42")", "-1", "4.5"}) {
    SCOPED_TRACE(bad);
    auto answer = harness.call("get_user_metadata", std::string(R"({"userId":)") + bad + "}");
    EXPECT_EQ(answer.text().rfind(prefix, 0), 0u) << answer.text();
  }
  EXPECT_EQ(harness.call("get_user_metadata"),
            Answer::error("invalid args `userId` for command `get_user_metadata`: command get_user_metadata missing "
                          "required key userId"));
  // Checked before the accepted call below, so only the refused calls could have written the file.
  // Null means none of them did.
  EXPECT_TRUE(stored(core::kUserMetadataFile).is_null());
  // A whole number is accepted, and the unknown "extra" key is ignored.
  EXPECT_TRUE(harness.call("get_user_metadata", R"({"userId":42,"extra":true})").ok());
}

// The permission commands over the gathered flags: nothing gathered answers
// both false without asking the platform; a request saves its flag before the
// prompt and answers false; marking a flag asks the platform for both.
TEST_F(CommandsTest, PermissionFlowsThroughThePage) {
  // Shared with the permissions service, so the test can count which calls really reach the
  // platform side.
  auto recorder = std::make_shared<capture::sim::SimRecorder>();
  app.manage(std::make_shared<recording::PermissionsService>(stores, recorder, recording::PermissionModalTracker(analytics)));
  using Op = capture::sim::SimRecorder::Op;
  EXPECT_EQ(harness.call("cmd_check_permissions").text(), R"({"microphone_granted":false,"system_audio_granted":false})");
  EXPECT_EQ(recorder->call_count(Op::CheckPermissions), 0u);
  EXPECT_EQ(harness.call("cmd_get_permissions_gathered_state").text(), R"({"microphone":false,"system":false})");

  EXPECT_EQ(harness.call("cmd_request_microphone_permission").text(), "false");
  EXPECT_EQ(recorder->call_count(Op::RequestMicrophonePermission), 1u);
  EXPECT_EQ(harness.call("cmd_get_permissions_gathered_state").text(), R"({"microphone":true,"system":false})");
  // One gathered flag is enough for both permissions to be asked, so system audio is reported too
  // although only the microphone was requested.
  EXPECT_EQ(harness.call("cmd_check_permissions").text(), R"({"microphone_granted":true,"system_audio_granted":true})");
  // Still 1 after two checks: the first one, made with nothing gathered, never got this far.
  EXPECT_EQ(recorder->call_count(Op::CheckPermissions), 1u);

  EXPECT_TRUE(harness.call("cmd_mark_screen_permission_gathered").ok());
  EXPECT_EQ(harness.call("cmd_get_permissions_gathered_state").text(), R"({"microphone":true,"system":true})");
  EXPECT_TRUE(harness.call("cmd_reset_permissions_gathered_state").ok());
  EXPECT_EQ(harness.call("cmd_get_permissions_gathered_state").text(), R"({"microphone":false,"system":false})");
}

TEST_F(CommandsTest, TheInitializationFlagIsFalseUntilSet) {
  // No flag object is managed yet, and the command answers false instead of failing.
  EXPECT_EQ(harness.call("get_app_initialization_state"), Answer::json("false"));
  auto flag = std::make_shared<core::AppInitializationState>();
  app.manage(flag);
  EXPECT_EQ(harness.call("get_app_initialization_state"), Answer::json("false"));
  flag->set(true);
  EXPECT_EQ(harness.call("get_app_initialization_state"), Answer::json("true"));
}

// The stores write through a simulated file layer that holds writes on request.
struct HeldWritesTest : CoreFixture {
  HeldWritesTest() : CoreFixture(std::make_shared<platform::sim::SimFiles>(platform::linux_impl::posix_files())) {}
  // The cast holds because the constructor above hands CoreFixture a SimFiles.
  platform::sim::SimFiles& disk() { return static_cast<platform::sim::SimFiles&>(*files); }

  host::Commands commands;
  void SetUp() override {
    install(commands);
    app.set_invoke_handler(commands.handler());
    harness.start();
  }
  // Nothing stays parked when an assertion ends a test early.
  void TearDown() override { disk().release_writes(); }

  // The "theme" of each write of the settings file, in the order they landed.
  std::vector<std::string> themes_written() {
    std::vector<std::string> themes;
    for (const auto& write : disk().writes()) {
      // Writes to other files are skipped, so the result lines up with the settings calls alone.
      if (write.path != file(core::kSettingsFile)) continue;
      // The search text has a space after the colon, as the file on disk does, while the answers
      // to the page are compact. It is 10 characters long, so at + 10 is the first character of
      // the value and the 2 characters taken give "t0" to "t5". A write without a theme shows up
      // as an empty string.
      const auto at = write.bytes.find(R"("theme": ")");
      themes.push_back(at == std::string::npos ? "" : write.bytes.substr(at + 10, 2));
    }
    return themes;
  }
};

TEST_F(HeldWritesTest, AHeldStoreWriteHoldsUpNoWorkerAndBlockingCallsLandInCallOrder) {
  // More calls than the runtime has workers: were each on a worker, the
  // first waiting in its write and the rest on the store's lock, no task
  // could run.
  constexpr int kCalls = 6;
  disk().hold_writes();
  for (int i = 0; i < kCalls; ++i) {
    // Each call gets an even id for success and the next odd one for its error: i = 2 gives 104,
    // 105 and the theme "t2".
    const int id = 100 + 2 * i;
    harness.send(R"({"cmd":"set_app_setting","callback":)" + std::to_string(id) + R"(,"error":)" +
                 std::to_string(id + 1) + R"(,"payload":{"key":"theme","value":"t)" + std::to_string(i) + R"("}})");
  }
  // Exactly one write is parked; the other five calls have not reached the disk.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return disk().held_writes() == 1; }));

  // The lambda captures nothing, so the coroutine does not depend on the temporary lambda object,
  // which is gone by the time the task runs.
  auto other = harness.runtime().spawn([]() -> runtime::Awaitable<int> { co_return 7; }());
  // It finishes while the write is still held, which proves that a worker is free.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return other.is_finished(); }));
  EXPECT_EQ(other.wait_blocking(), Result<int>(7));
  EXPECT_TRUE(harness.answers_for(100).empty());
  EXPECT_TRUE(themes_written().empty());

  disk().release_writes();
  // The last call has id 100 + 2 * 5 = 110. Waiting for its answer is enough because the answers
  // are expected in order.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return !harness.answers_for(100 + 2 * (kCalls - 1)).empty(); }));
  std::vector<std::uint64_t> answered;
  for (const auto& m : harness.page_messages<host::AnswerMessage>()) {
    EXPECT_EQ(m.answer, Answer::null());
    answered.push_back(m.callback);
  }
  // Only even ids appear, so all six calls took the success callback, in the order they were sent.
  EXPECT_EQ(answered, (std::vector<std::uint64_t>{100, 102, 104, 106, 108, 110}));
  EXPECT_EQ(themes_written(), (std::vector<std::string>{"t0", "t1", "t2", "t3", "t4", "t5"}));
  EXPECT_NE(harness.call("get_persisted_settings").text().find(R"("theme":"t5")"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::commands
