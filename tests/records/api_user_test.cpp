/*
 * Pins how a user record is read from JSON, how it is written back and which name is shown for the
 * user. Reading takes snake_case keys while writing gives camelCase ones, so a written record does
 * not pass through the reader again. Errors from text end in a line and column, those from a
 * parsed value do not. The tables pair an input with its expected result, and user() supplies a
 * valid base record wherever a case only needs something added to it.
 */
#include "records/api_user.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

// The members are spliced in right after the value of gdpr, so a non-empty argument must start
// with its own comma. The id, the account and gdpr are already there, and naming one of them again
// makes a duplicate.
std::string user(const std::string& members) {
  return R"({"id":"u1","billing_account":{"plan":"pro"},"gdpr":false)" + members + "}";
}

// The pieces join into one line of 552 characters, with the 28 keys in the writer's order. Adding,
// renaming or moving a member changes this text, and a change of length also moves the column
// expected in the test below, which is that of the closing brace.
constexpr const char* kAllNull =
    R"({"id":"u1","billingAccount":{"plan":"pro"},"email":null,"firstName":null,"lastName":null,"gdpr":false,)"
    R"("preferredReportLanguage":null,"avatarUri":null,"createdOn":null,"stale":null,"isEmailVerified":null,)"
    R"("hasEduEmail":null,"isEduEligible":null,"isCompanyEmail":null,"hasEmailAccount":null,"workspaceId":null,)"
    R"("recordingQuota":null,"zoomPlanType":null,"calendarProvider":null,"deployment":null,)"
    R"("appBundleParticipant":null,"workspace":null,"accessPermissions":null,"alerts":null,"editOptions":null,)"
    R"("deleteAccess":null,"createAccess":null,"editAccess":null})";

TEST(ApiUserTest, MinimalRecordWritesAllMembers) {
  auto u = ApiUser::from_json_text(user(""));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->to_json_text(), kAllNull);
  // The written form is not readable: its keys are unknown to the reader.
  EXPECT_TRUE(fails_with(ApiUser::from_json_text(u->to_json_text()), "missing field `billing_account` at line 1 column 552"));
  // A parsed value has no text position, so here the message ends without a line and column.
  EXPECT_TRUE(fails_with(ApiUser::from_value(u->to_value()), "missing field `billing_account`"));
}

TEST(ApiUserTest, FieldValues) {
  struct Case {
    const char* name;
    std::string in;
    std::string id;
    PlanTier plan;
  };
  // An integer id becomes its decimal text, so 42 gives "42", while a string id is kept as it is,
  // with its leading zeros or empty. A plan may be a bare name or an object with that name as its
  // key and null as its value, and an account may be an array that holds just the plan.
  const Case cases[] = {
      {"number id", R"({"id":42,"billing_account":{"plan":"pro"},"gdpr":true})", "42", PlanTier::Pro},
      {"negative id", R"({"id":-42,"billing_account":{"plan":"free"},"gdpr":true})", "-42", PlanTier::Free},
      {"string id kept", R"({"id":"00042","billing_account":{"plan":"pro"},"gdpr":true})", "00042", PlanTier::Pro},
      {"plan with extra member", R"({"id":"","billing_account":{"x":[1],"plan":"enterprise_plus"},"gdpr":true})", "",
       PlanTier::EnterprisePlus},
      {"plan as object", R"({"id":"a","billing_account":{"plan":{"pro":null}},"gdpr":true})", "a", PlanTier::Pro},
      {"account as array", R"({"id":"a","billing_account":["zoom_bundle_trial"],"gdpr":true})", "a",
       PlanTier::ZoomBundleTrial},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto u = ApiUser::from_json_text(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->id, c.id);
    EXPECT_EQ(u->billing_account.plan, c.plan);
  }
}

TEST(ApiUserTest, KeepsGenericValuesInReadOrder) {
  // The workspace has b before a, so a container that sorted its keys would fail the text search
  // below.
  auto u = ApiUser::from_json_text(user(
      R"(,"workspace":{"b":1,"a":[true,-1.5]},"alerts":"x","recording_quota":10,"created_on":"2024-01-01T00:00:00Z",)"
      R"("firstName":"skipped")"));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->recording_quota, 10);
  EXPECT_EQ(u->created_on, "2024-01-01T00:00:00Z");
  // The camelCase key is unknown to the reader and is skipped without an error, which leaves the
  // first name empty.
  EXPECT_FALSE(u->first_name);
  const std::string text = u->to_json_text();
  EXPECT_NE(text.find(R"("workspace":{"b":1,"a":[true,-1.5]})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("recordingQuota":10,)"), std::string::npos);
}

TEST(ApiUserTest, Failures) {
  const char* nos = "data did not match any variant of untagged enum NumberOrString";
  struct Case {
    std::string in;
    std::string message;  // without the position suffix
  };
  // When several required members are missing, the first in record order is named: an id alone
  // reports the account, not gdpr. A float is no id even when it is whole, as 42.0 and 1e3 show,
  // and 9223372036854775808 is one above the largest signed 64-bit integer. A repeated key fails
  // before its value is looked at, and an earlier null counts as a first use. Unknown members are
  // skipped but must still be valid JSON.
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"a","gdpr":true})", "missing field `billing_account`"},
      {R"({"id":"a"})", "missing field `billing_account`"},
      {R"({"id":"a","billing_account":{"plan":"pro"}})", "missing field `gdpr`"},
      {R"({"id":42.0,"billing_account":{"plan":"pro"},"gdpr":true})", nos},
      {R"({"id":1e3,"billing_account":{"plan":"pro"},"gdpr":true})", nos},
      {R"({"id":9223372036854775808,"billing_account":{"plan":"pro"},"gdpr":true})", nos},
      {R"({"id":true,"billing_account":{"plan":"pro"},"gdpr":true})", nos},
      {R"({"id":null,"billing_account":{"plan":"pro"},"gdpr":true})", nos},
      {user(R"(,"gdpr":null)"), "duplicate field `gdpr`"},
      {R"({"id":"a","billing_account":{"plan":"pro"},"gdpr":null})", "invalid type: null, expected a boolean"},
      {user(R"(,"email":null,"email":"a@b")"), "duplicate field `email`"},
      {user(R"(,"unknown":[1,})"), "expected value"},
      {R"({"id":"a","billing_account":{"plan":null},"gdpr":true})", "expected value"},
      {R"({"id":"a","billing_account":{"plan":"Pro"},"gdpr":true})",
       "unknown variant `Pro`, expected one of `free`, `zoom_bundle_trial`, `pro_edu`, `enterprise_edu`, `pro`, "
       "`enterprise`, `enterprise_plus`"},
      {R"({"id":"a","billing_account":{},"gdpr":true})", "missing field `plan`"},
      {R"({"id":"a","billing_account":[],"gdpr":true})", "invalid length 0, expected struct BillingAccount with 1 element"},
      {user(R"(,"recording_quota":10.0)"), "invalid type: floating point `10.0`, expected i64"},
      {user(R"(,"recording_quota":"10")"), "invalid type: string \"10\", expected i64"},
      {user(R"(,"recording_quota":9223372036854775808)"), "invalid value: integer `9223372036854775808`, expected i64"},
      {"null", "invalid type: null, expected struct ApiUser"},
      {user("") + " x", "trailing characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ApiUser::from_json_text(c.in);
    ASSERT_FALSE(r);
    // Only the start of the message is compared, so the table needs no columns; the next check
    // makes sure that a position follows.
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message) << r.error().message();
    EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos) << r.error().message();
  }
}

TEST(ApiUserTest, PositionalForm) {
  std::string values = R"("u1",{"plan":"pro"})";
  values += ",null,null,null,false";
  // The text so far holds elements 0 to 5, with gdpr as the sixth. The loop adds 21 nulls for 6 to
  // 26, which makes 27, one short of the full record. Column 147 is the closing bracket, where the
  // reader learns that the array is too short.
  for (int i = 6; i < 27; ++i) values += ",null";
  auto r27 = ApiUser::from_json_text("[" + values + "]");
  EXPECT_TRUE(fails_with(r27, "invalid length 27, expected struct ApiUser with 28 elements at line 1 column 147"));
  auto r28 = ApiUser::from_json_text("[" + values + ",null]");
  ASSERT_TRUE(r28) << r28.error().message();
  // Explicit nulls in the array give the same record as members left out of the object.
  EXPECT_EQ(*r28, ApiUser::from_json_text(user("")).value());
}

TEST(ApiUserTest, DisplayName) {
  struct Case {
    std::optional<std::string> first, last, email;
    const char* out;
  };
  // Names are trimmed before use and joined by one space when both are left. If both are blank,
  // the part of the email before the @ is taken, or the whole text if it has no @. An email that
  // starts with @ gives an empty name, not the fallback, which is used when there is no email at
  // all.
  const Case cases[] = {
      {"  Ann ", std::nullopt, "a@b", "Ann"},
      {"", "Lee", std::nullopt, "Lee"},
      {"Ann", "Lee", std::nullopt, "Ann Lee"},
      {" ", "\t", "ann@x.org", "ann"},
      {std::nullopt, std::nullopt, "plain", "plain"},
      {std::nullopt, std::nullopt, "@x.org", ""},
      {std::nullopt, std::nullopt, std::nullopt, "Desktop User"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    ApiUser u;
    u.first_name = c.first;
    u.last_name = c.last;
    u.email = c.email;
    EXPECT_EQ(u.display_name(), c.out);
  }
}

// The two texts differ on purpose: the first is the spelling used in JSON, the second the name of
// the enumerator for logs.
TEST(ApiUserTest, PlanNames) {
  EXPECT_EQ(plan_tier_text(PlanTier::EnterprisePlus), "enterprise_plus");
  EXPECT_EQ(plan_tier_log_name(PlanTier::ZoomBundleTrial), "ZoomBundleTrial");
}

}  // namespace
}  // namespace tolvex::records
