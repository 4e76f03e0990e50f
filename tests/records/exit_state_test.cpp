/*
 * Checks the two small records kept about a run: how it ended, stored as one of two names, and
 * which permissions were granted. Exit states are read from text and from parsed values and
 * written to both. The permission tests cover the fixed two-member answer and the strict reading
 * of a stored flag.
 */
#include "records/exit_state.h"

#include <gtest/gtest.h>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

TEST(ExitStateTest, ReadsNamesAndSingleNullMembers) {
  struct Case {
    const char* in;
    std::optional<PersistedExitState> out;  // none: reading fails
  };
  // As with other variants without content, a name alone or an object with that name and null is
  // accepted. A wrong case, another content, no member or two members all fail.
  const Case cases[] = {
      {R"("run_in_progress")", PersistedExitState::run_in_progress},
      {R"("clean_shutdown")", PersistedExitState::clean_shutdown},
      {R"({"run_in_progress":null})", PersistedExitState::run_in_progress},
      {R"({"run_in_progress":true})", std::nullopt},
      {R"("Run_in_progress")", std::nullopt},
      {R"({})", std::nullopt},
      {R"({"clean_shutdown":null,"run_in_progress":null})", std::nullopt},
      {R"(1)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = exit_state_from_json_text(c.in);
    // Compares success before `*r` is used, since a failed result holds no state to compare. On a
    // mismatch the reader's message is printed.
    ASSERT_EQ(r.has_value(), c.out.has_value()) << (r ? "" : r.error().message());
    if (c.out) {
      EXPECT_EQ(*r, *c.out);
    }
  }
  EXPECT_TRUE(fails_with(exit_state_from_value(json::Value("Run_in_progress")),
                         "unknown variant `Run_in_progress`, expected `clean_shutdown` or `run_in_progress`"));
}

TEST(ExitStateTest, WritesNames) {
  EXPECT_EQ(exit_state_to_json_text(PersistedExitState::run_in_progress), R"("run_in_progress")");
  EXPECT_EQ(exit_state_to_value(PersistedExitState::clean_shutdown), json::Value("clean_shutdown"));
}

TEST(PermissionsStateTest, AnswerAlwaysHoldsBothMembers) {
  EXPECT_EQ(PermissionsState::serialize(false, false), R"({"microphone_granted":false,"system_audio_granted":false})");
  EXPECT_EQ((PermissionsState{true, false}).to_json_text(),
            R"({"microphone_granted":true,"system_audio_granted":false})");
}

TEST(PermissionsStateTest, StoredFlagIsFalseUnlessBooleanTrue) {
  // Only a boolean true counts as granted. The string "true" does not, and a null pointer,
  // standing for no stored value, gives false.
  const json::Value yes(true), text("true"), no(false);
  EXPECT_TRUE(PermissionsState::stored_flag(&yes));
  EXPECT_FALSE(PermissionsState::stored_flag(&text));
  EXPECT_FALSE(PermissionsState::stored_flag(&no));
  EXPECT_FALSE(PermissionsState::stored_flag(nullptr));
}

}  // namespace
}  // namespace tolvex::records
