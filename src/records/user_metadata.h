// records/user_metadata: a user's onboarding progress as the user-metadata
// store keeps it. Each type is described once; json::from_text / from_value /
// to_text work on them directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace tolvex::records {

// One onboarding step. Written by its JSON name; "notifications" is read as
// `analyticsOptIn` and never written.
enum class OnboardingStep { audioPermissions, analyticsOptIn, calendar, integrations };
[[nodiscard]] json::Enum<OnboardingStep> json_describe(json::type_tag<OnboardingStep>);

[[nodiscard]] std::string_view onboarding_step_name(OnboardingStep step);
[[nodiscard]] Result<OnboardingStep> deserialize_onboarding_step(const json::Value& value);
[[nodiscard]] json::Value serialize_onboarding_step(OnboardingStep step);
// A JSON array of steps (the `enabledSteps` command argument).
[[nodiscard]] Result<std::vector<OnboardingStep>> onboarding_steps_from_value(const json::Value& value);

// A user's progress through the onboarding. Plain value.
// The array form has five positions; the last may be missing.
//   auto p = OnboardingProgress::from_value(v);   // object or 4/5-element array
struct OnboardingProgress {
  std::vector<OnboardingStep> completedSteps;
  std::optional<OnboardingStep> currentStep;
  bool isComplete = false;
  std::vector<OnboardingStep> enabledSteps;
  std::optional<std::string> lastSeenOnboardingArm;

  [[nodiscard]] static json::Record<OnboardingProgress> describe();
  [[nodiscard]] static Result<OnboardingProgress> from_value(const json::Value& value);
  [[nodiscard]] static Result<OnboardingProgress> from_json_text(std::string_view text);
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] json::Value to_value() const;

  friend bool operator==(const OnboardingProgress&, const OnboardingProgress&) = default;
};

// The per-user onboarding record of the user-metadata store. Plain value;
// an empty object (or an empty array) reads as user 0 with the empty progress.
struct UserMetadata {
  std::uint64_t userId = 0;
  OnboardingProgress onboardingProgress;

  [[nodiscard]] static json::Record<UserMetadata> describe();
  [[nodiscard]] static Result<UserMetadata> from_value(const json::Value& value);
  [[nodiscard]] static Result<UserMetadata> from_json_text(std::string_view text);
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] json::Value to_value() const;

  friend bool operator==(const UserMetadata&, const UserMetadata&) = default;
};

// The store's object form of a user's metadata.
[[nodiscard]] json::Value user_metadata_to_object(const UserMetadata& metadata);

}  // namespace tolvex::records
