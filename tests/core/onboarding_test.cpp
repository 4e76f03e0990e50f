/*
 * Checks the onboarding progress kept for each user id in one store file. Each call reads the
 * user's record, changes it, saves it and returns the new state, so the tests compare both the
 * returned value and what was stored. The current step and completion follow from the enabled and
 * completed steps, which is why most tests sync the enabled steps first. The last test makes
 * saving and then opening fail, to check which error is reported.
 */
#include "core/onboarding.h"

#include <gtest/gtest.h>

#include "fakes.h"
#include "platform/linux/files.h"

namespace tolvex::core {
namespace {

using records::OnboardingStep;
using records::UserMetadata;
using testing::CoreFixture;
using testing::text_of;

struct OnboardingTest : CoreFixture {
  // Reads the stored JSON directly instead of through the functions under test. A record that is
  // missing or does not decode makes value() fail the test.
  UserMetadata stored_record(std::uint64_t id) {
    return UserMetadata::from_value(stored(kUserMetadataFile)[user_metadata_key(id)]).value();
  }
};

TEST_F(OnboardingTest, ReadingNeverWritesAndUsesTheRequestedId) {
  auto m = get_user_metadata(*stores, 42);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (UserMetadata{.userId = 42, .onboardingProgress = {}}));
  // Still null: the read returned a default record without storing it.
  EXPECT_EQ(stored(kUserMetadataFile), json::Value());

  seed(kUserMetadataFile,
       R"({"userMetadata_7":{"userId":99,"onboardingProgress":{"completedSteps":["calendar"],"currentStep":null,)"
       R"("isComplete":false,"enabledSteps":[]}},"userMetadata_8":{"userId":8,"onboardingProgress":5}})");
  // A new Stores over the same folder opens the seeded file, because the fixture's own was already
  // used before the seeding.
  auto fresh = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), dir.path());
  auto seven = get_user_metadata(*fresh, 7);
  // The record stored under key 7 says 99, but the id asked for wins.
  EXPECT_EQ(seven->userId, 7u);
  EXPECT_EQ(seven->onboardingProgress.completedSteps, std::vector<OnboardingStep>{OnboardingStep::calendar});
  // A value that does not decode reads as the empty progress.
  EXPECT_EQ(*get_user_metadata(*fresh, 8), (UserMetadata{.userId = 8, .onboardingProgress = {}}));
}

TEST_F(OnboardingTest, CompletingStepsMovesTheCurrentStep) {
  ASSERT_TRUE(sync_enabled_steps(*stores, 1, {OnboardingStep::calendar, OnboardingStep::integrations}));
  auto m = complete_onboarding_step(*stores, 1, OnboardingStep::calendar);
  ASSERT_TRUE(m);
  // The current step becomes the enabled step that is not yet completed: with calendar done,
  // integrations is left.
  EXPECT_EQ(m->onboardingProgress.currentStep, OnboardingStep::integrations);
  EXPECT_FALSE(m->onboardingProgress.isComplete);
  m = complete_onboarding_step(*stores, 1, OnboardingStep::calendar);  // twice: stored once
  m = complete_onboarding_step(*stores, 1, OnboardingStep::integrations);
  // With both enabled steps completed there is no next step, and the progress becomes complete.
  EXPECT_EQ(m->onboardingProgress.currentStep, std::nullopt);
  EXPECT_TRUE(m->onboardingProgress.isComplete);
  EXPECT_EQ(stored_record(1).onboardingProgress.completedSteps,
            (std::vector<OnboardingStep>{OnboardingStep::calendar, OnboardingStep::integrations}));
  EXPECT_EQ(stored_record(1), *m);
}

// With no enabled steps there is nothing to measure completion by, so the stored flag is kept. The
// current step is still cleared.
TEST_F(OnboardingTest, CompletingWithoutEnabledStepsKeepsIsComplete) {
  ASSERT_TRUE(set_user_metadata(
      *stores, UserMetadata{.userId = 3,
                            .onboardingProgress = {.completedSteps = {},
                                                   .currentStep = OnboardingStep::calendar,
                                                   .isComplete = true,
                                                   .enabledSteps = {},
                                                   .lastSeenOnboardingArm = std::nullopt}}));
  auto m = complete_onboarding_step(*stores, 3, OnboardingStep::analyticsOptIn);
  EXPECT_EQ(m->onboardingProgress.currentStep, std::nullopt);
  EXPECT_TRUE(m->onboardingProgress.isComplete);
}

TEST_F(OnboardingTest, SyncSetCurrentAndReset) {
  auto m = sync_enabled_steps(*stores, 5, {});
  // An empty list of enabled steps counts as complete at once.
  EXPECT_TRUE(m->onboardingProgress.isComplete);
  m = sync_enabled_steps(*stores, 5, {OnboardingStep::calendar, OnboardingStep::calendar});
  // Duplicates in the enabled list are stored as given, unlike repeated completions.
  EXPECT_EQ(m->onboardingProgress.enabledSteps.size(), 2u);
  EXPECT_FALSE(m->onboardingProgress.isComplete);
  m = set_current_onboarding_step(*stores, 5, OnboardingStep::integrations);
  EXPECT_EQ(m->onboardingProgress.currentStep, OnboardingStep::integrations);
  m = set_current_onboarding_step(*stores, 5, std::nullopt);
  EXPECT_EQ(m->onboardingProgress.currentStep, std::nullopt);
  // Records an arm first, so that the comparison below shows the reset clears it too.
  m = reconcile_onboarding_arm(*stores, 5, "arm-a");
  m = reset_onboarding_progress(*stores, 5);
  EXPECT_EQ(*m, (UserMetadata{.userId = 5, .onboardingProgress = {}}));
  EXPECT_EQ(stored_record(5), *m);
}

// Covers the three outcomes in turn on one record: no arm seen before, a new arm while unfinished,
// and a new arm once finished. Each part relies on the state the one before it left.
TEST_F(OnboardingTest, ReconcileArm) {
  ASSERT_TRUE(sync_enabled_steps(*stores, 9, {OnboardingStep::calendar, OnboardingStep::integrations}));
  // One of two steps is done, so the progress is unfinished when the arm changes.
  ASSERT_TRUE(complete_onboarding_step(*stores, 9, OnboardingStep::calendar));

  auto m = reconcile_onboarding_arm(*stores, 9, "arm-a");  // first arm: recorded, progress kept
  EXPECT_EQ(m->onboardingProgress.lastSeenOnboardingArm, "arm-a");
  EXPECT_EQ(m->onboardingProgress.completedSteps.size(), 1u);

  m = reconcile_onboarding_arm(*stores, 9, "arm-b");  // changed while unfinished: emptied
  EXPECT_EQ(m->onboardingProgress,
            (records::OnboardingProgress{.completedSteps = {},
                                         .currentStep = std::nullopt,
                                         .isComplete = false,
                                         .enabledSteps = {},
                                         .lastSeenOnboardingArm = "arm-b"}));

  ASSERT_TRUE(sync_enabled_steps(*stores, 9, {}));  // complete
  // The enabled list is empty here, so this adds a completed step without ending completion,
  // giving the next check something that must survive.
  ASSERT_TRUE(complete_onboarding_step(*stores, 9, OnboardingStep::calendar));
  m = reconcile_onboarding_arm(*stores, 9, "arm-c");  // finished: only the arm changes
  EXPECT_EQ(m->onboardingProgress.lastSeenOnboardingArm, "arm-c");
  EXPECT_TRUE(m->onboardingProgress.isComplete);
  EXPECT_EQ(m->onboardingProgress.completedSteps.size(), 1u);
}

TEST_F(OnboardingTest, StoreFailures) {
  // Opens the store while it still works, so that the failures below come from saving.
  ASSERT_TRUE(get_user_metadata(*stores, 1));
  break_saves(kUserMetadataFile);
  auto m = complete_onboarding_step(*stores, 1, OnboardingStep::calendar);
  // rfind from position 0 tests for a prefix; the rest of the message is left unchecked.
  EXPECT_EQ(m.error().message().rfind("failed to save user metadata: failed to write ", 0), 0u);
  EXPECT_EQ(reset_onboarding_progress(*stores, 1).error().message().rfind("failed to save user metadata: ", 0), 0u);

  tolvex::testing::TempDir other;
  // A folder in the place of the store file makes opening fail, for reads and for changes alike.
  std::filesystem::create_directories(other.path() / kUserMetadataFile);
  host::Stores broken(platform::linux_impl::posix_files(), other.path());
  EXPECT_EQ(get_user_metadata(broken, 1).error().message().rfind("failed to open store: ", 0), 0u);
  EXPECT_EQ(sync_enabled_steps(broken, 1, {}).error().message().rfind("failed to open store: ", 0), 0u);
}

}  // namespace
}  // namespace tolvex::core
