/*
 * Covers the sign-in state: its tokens, current user and the reason for the last logout, read from
 * JSON and written back. A state without a user survives the round trip, but one with a user does
 * not, because the user is written with other keys than the reader takes. Logout reasons are
 * matched by exact text, and unknown text is kept instead of refused, so it can be logged and
 * written again unchanged.
 */
#include "records/auth_state.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

TEST(AuthStateTest, SignedOutStateAfterLogout) {
  AuthState s;
  s.logout_reason = LogoutReason(LogoutReason::Kind::UserLogout);
  const std::string text = auth_state_to_json(s);
  // Empty members are written as null and not left out, and the fresh state counts as not
  // authenticated.
  EXPECT_EQ(text, R"({"is_authenticated":false,"tokens":null,"current_user":null,"logout_reason":"user_logout"})");
  EXPECT_EQ(AuthState::from_json_text(text).value(), s);
  EXPECT_EQ(AuthState::from_value(s.to_value()).value(), s);
}

TEST(AuthStateTest, Reads) {
  // Both the state and the tokens inside it may be positional arrays. The reason resembles a known
  // one but matches none, so it becomes Other with its whole text, which the log name shows in
  // quotes.
  auto arr = AuthState::from_json_text(R"([true,["a","r"],null,"refresh_token_failed_401 Unauthorized"])");
  ASSERT_TRUE(arr) << arr.error().message();
  EXPECT_TRUE(arr->is_authenticated);
  EXPECT_EQ(arr->tokens, (AuthTokens{"a", "r"}));
  EXPECT_EQ(arr->logout_reason->kind(), LogoutReason::Kind::Other);
  EXPECT_EQ(arr->logout_reason->log_name(), R"(Other("refresh_token_failed_401 Unauthorized"))");
  EXPECT_EQ(arr->to_json_text(),
            R"({"is_authenticated":true,"tokens":{"access_token":"a","refresh_token":"r"},"current_user":null,)"
            R"("logout_reason":"refresh_token_failed_401 Unauthorized"})");

  // Tokens and logout reason may be missing, the unknown x is skipped, and the numeric user id 7
  // is held as text.
  auto with_user = AuthState::from_json_text(
      R"({"x":1,"current_user":{"id":7,"billing_account":{"plan":"free"},"gdpr":false},"is_authenticated":true})");
  ASSERT_TRUE(with_user) << with_user.error().message();
  EXPECT_EQ(with_user->current_user->id, "7");
}

TEST(AuthStateTest, Failures) {
  struct Case {
    std::string in;
    std::string message;
  };
  // For a fault inside a nested record the column points into that record: the missing refresh
  // token is reported at column 54, the closing brace of the tokens object. A repeated key is
  // reported at the end of its second use, here column 43.
  const Case cases[] = {
      {R"({})", "missing field `is_authenticated` at line 1 column 2"},
      {R"({"is_authenticated":true,"logout_reason":5})",
       "data did not match any variant of untagged enum LogoutReason at line 1 column 42"},
      {R"({"is_authenticated":true,"is_authenticated":true})", "duplicate field `is_authenticated` at line 1 column 43"},
      {R"({"is_authenticated":true,"tokens":{"access_token":"a"}})", "missing field `refresh_token` at line 1 column 54"},
      {R"(1)", "invalid type: integer `1`, expected struct AuthState at line 1 column 1"},
      {R"({"is_authenticated":true,"tokens":1})", "invalid type: integer `1`, expected struct AuthTokens at line 1 column 35"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(fails_with(AuthState::from_json_text(c.in), c.message));
  }
  // A current user in its written (camelCase) form does not read back.
  AuthState s;
  s.is_authenticated = true;
  s.current_user = ApiUser{};
  auto r = AuthState::from_json_text(s.to_json_text());
  ASSERT_FALSE(r);
  // Searching backwards from position 0 can only match at the very start, so this compares the
  // beginning and leaves the column open, as it depends on the length of the written user.
  EXPECT_EQ(r.error().message().rfind("missing field `billing_account`", 0), 0u) << r.error().message();
}

TEST(AuthStateTest, LogoutReasons) {
  struct Case {
    const char* text;
    LogoutReason::Kind kind;
    const char* log_name;
  };
  // The match is case-sensitive, so "User_Logout" is Other. The text must come back exactly as it
  // was read, for known kinds as well.
  const Case cases[] = {
      {"user_logout", LogoutReason::Kind::UserLogout, "UserLogout"},
      {"system_cleared", LogoutReason::Kind::SystemCleared, "SystemCleared"},
      {"token_refresh_failed", LogoutReason::Kind::TokenRefreshFailed, "TokenRefreshFailed"},
      {"token_refresh_failed401", LogoutReason::Kind::TokenRefreshFailed401, "TokenRefreshFailed401"},
      {"token_refresh_failed_no_token", LogoutReason::Kind::TokenRefreshFailedNoToken, "TokenRefreshFailedNoToken"},
      {"User_Logout", LogoutReason::Kind::Other, R"(Other("User_Logout"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = LogoutReason::from_value(json::Value(c.text));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->kind(), c.kind);
    EXPECT_EQ(r->text(), c.text);
    EXPECT_EQ(r->log_name(), c.log_name);
  }
  // Only text can fall back to Other; a null is an error.
  EXPECT_TRUE(fails_with(LogoutReason::from_value(json::Value()),
                         "data did not match any variant of untagged enum LogoutReason"));
}

}  // namespace
}  // namespace tolvex::records
