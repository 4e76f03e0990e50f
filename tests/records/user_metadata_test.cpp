/*
 * Checks the reading and writing of user metadata with its nested onboarding progress. Each
 * accepted text is parsed, written, converted to an object and read again, so the text and value
 * routes must agree. Failures are matched with their exact position, and the reader for a single
 * step is also tested on its own.
 */
#include "records/user_metadata.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

// Written form of the defaults: id 0 and progress with empty lists, null for the optional members
// and isComplete false.
constexpr const char* kEmpty =
    R"({"userId":0,"onboardingProgress":{"completedSteps":[],"currentStep":null,"isComplete":false,)"
    R"("enabledSteps":[],"lastSeenOnboardingArm":null}})";

TEST(UserMetadataTest, ReadsAndWrites) {
  struct Case {
    const char* name;
    const char* in;
    const char* out;
  };
  // Both records also accept arrays, with members taken by position. Missing trailing elements
  // fall back to defaults where allowed: [] gives a whole default record, and progress may stop
  // after four elements because the fifth, lastSeenOnboardingArm, is optional. The old step name
  // "notifications" is accepted but written as "analyticsOptIn". Steps are not deduplicated, so
  // calendar given as an object and again as a string appears twice.
  const Case cases[] = {
      {"empty object", "{}", kEmpty},
      {"array of two", R"([7,{"completedSteps":[],"isComplete":true,"enabledSteps":["calendar"]}])",
       R"({"userId":7,"onboardingProgress":{"completedSteps":[],"currentStep":null,"isComplete":true,)"
       R"("enabledSteps":["calendar"],"lastSeenOnboardingArm":null}})"},
      {"empty array", "[]", kEmpty},
      {"notifications alias, object step, repetitions kept",
       R"({"userId":5,"extra":[1],"onboardingProgress":{"completedSteps":["notifications",{"calendar":null},)"
       R"("calendar"],"currentStep":"integrations","isComplete":false,"enabledSteps":["audioPermissions"],)"
       R"("lastSeenOnboardingArm":"arm-b","x":{}}})",
       R"({"userId":5,"onboardingProgress":{"completedSteps":["analyticsOptIn","calendar","calendar"],)"
       R"("currentStep":"integrations","isComplete":false,"enabledSteps":["audioPermissions"],)"
       R"("lastSeenOnboardingArm":"arm-b"}})"},
      {"progress as array of four",
       R"({"onboardingProgress":[["calendar"],null,true,[]]})",
       R"({"userId":0,"onboardingProgress":{"completedSteps":["calendar"],"currentStep":null,"isComplete":true,)"
       R"("enabledSteps":[],"lastSeenOnboardingArm":null}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = UserMetadata::from_json_text(c.in);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->to_json_text(), c.out);
    // Second route: the record becomes a JSON object and is read without any text. Comparing the
    // records as well as the text catches a member that only one route handles.
    auto back = UserMetadata::from_value(user_metadata_to_object(*m));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, *m);
    EXPECT_EQ(back->to_json_text(), c.out);
  }
}

TEST(UserMetadataTest, Failures) {
  struct Case {
    const char* in;
    const char* message;
  };
  // The whole progress may be absent, but once given it needs enabledSteps, by name or as the
  // fourth element. An array of three therefore fails at its closing bracket, column 37. A surplus
  // third element in the outer array is reported as trailing characters at column 63, where the 3
  // stands. A null userId is refused, although leaving it out gives 0.
  const Case cases[] = {
      {R"({"onboardingProgress":{"completedSteps":[],"isComplete":false}})",
       "missing field `enabledSteps` at line 1 column 62"},
      {R"({"userId":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 12"},
      {R"({"userId":5.5})", "invalid type: floating point `5.5`, expected u64 at line 1 column 13"},
      {R"({"userId":null})", "invalid type: null, expected u64 at line 1 column 14"},
      {R"([1,{"completedSteps":[],"isComplete":false,"enabledSteps":[]},3])",
       "trailing characters at line 1 column 63"},
      {R"(true)", "invalid type: boolean `true`, expected struct UserMetadata at line 1 column 4"},
      {R"({"onboardingProgress":[[],null,false]})",
       "invalid length 3, expected struct OnboardingProgress with 5 elements at line 1 column 37"},
      {R"({"onboardingProgress":5})", "invalid type: integer `5`, expected struct OnboardingProgress at line 1 column 23"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(fails_with(UserMetadata::from_json_text(c.in), c.message));
  }
}

TEST(UserMetadataTest, StepReader) {
  // A step is either a name or an object with one member whose value is null. {"calendar":null} is
  // accepted, while a true payload, an empty object and a number are refused.
  EXPECT_EQ(deserialize_onboarding_step(json::Value("notifications")).value(), OnboardingStep::analyticsOptIn);
  EXPECT_EQ(deserialize_onboarding_step(json::Object{{"calendar", nullptr}}).value(), OnboardingStep::calendar);
  EXPECT_EQ(serialize_onboarding_step(OnboardingStep::analyticsOptIn), json::Value("analyticsOptIn"));
  EXPECT_FALSE(deserialize_onboarding_step(json::Object{{"calendar", true}}));
  EXPECT_FALSE(deserialize_onboarding_step(json::Object{}));
  EXPECT_FALSE(deserialize_onboarding_step(json::Value(3)));
  // Names are case-sensitive. The message also lists the alias, so it names five spellings for
  // four steps.
  EXPECT_TRUE(fails_with(deserialize_onboarding_step(json::Value("Calendar")),
                         "unknown variant `Calendar`, expected one of `audioPermissions`, `analyticsOptIn`, "
                         "`notifications`, `calendar`, `integrations`"));
}

}  // namespace
}  // namespace tolvex::records
