/*
 * Maps onboarding progress and per-user metadata to and from JSON. The descriptions tie JSON names
 * to enum values and struct members, and the conversion functions hand their types to the json
 * module, which works from those descriptions, so a change of format belongs in a description.
 * Reads return a Result that can carry a failure, while writes return a plain string or value.
 */
#include "records/user_metadata.h"

namespace tolvex::records {

// Entry order matters for the two texts that share a value: moving "notifications" above
// "analyticsOptIn" would change what is written.
json::Enum<OnboardingStep> json_describe(json::type_tag<OnboardingStep>) {
  // "notifications" is an older name of analyticsOptIn: read, never written
  // (writing takes the first text of a value).
  return json::enumeration<OnboardingStep>("OnboardingStep", {
                                                                 {"audioPermissions", OnboardingStep::audioPermissions},
                                                                 {"analyticsOptIn", OnboardingStep::analyticsOptIn},
                                                                 {"notifications", OnboardingStep::analyticsOptIn},
                                                                 {"calendar", OnboardingStep::calendar},
                                                                 {"integrations", OnboardingStep::integrations},
                                                             });
}

json::Record<OnboardingProgress> OnboardingProgress::describe() {
  using P = OnboardingProgress;
  // Fields take their array positions from this order, so inserting one earlier would shift the
  // meaning of existing arrays. The default on the last field is what lets a four-element array be
  // read, leaving lastSeenOnboardingArm empty.
  return json::record<P>("OnboardingProgress", {
                                                   json::field<&P::completedSteps>("completedSteps"),
                                                   json::field<&P::currentStep>("currentStep"),
                                                   json::field<&P::isComplete>("isComplete"),
                                                   json::field<&P::enabledSteps>("enabledSteps"),
                                                   json::field<&P::lastSeenOnboardingArm>("lastSeenOnboardingArm")
                                                       .with_default(),
                                               });
}

json::Record<UserMetadata> UserMetadata::describe() {
  using M = UserMetadata;
  // Each field has a default of its own, so {"userId": 7} reads as user 7 with the empty progress.
  return json::record<M>("UserMetadata", {
                                             json::field<&M::userId>("userId").with_default(),
                                             json::field<&M::onboardingProgress>("onboardingProgress").with_default(),
                                         });
}

std::string_view onboarding_step_name(OnboardingStep step) { return json::enum_text(step); }

Result<OnboardingStep> deserialize_onboarding_step(const json::Value& value) {
  return json::from_value<OnboardingStep>(value);
}

// Goes through the name lookup, so a step read from "notifications" is serialized as
// "analyticsOptIn".
json::Value serialize_onboarding_step(OnboardingStep step) { return json::Value(onboarding_step_name(step)); }

Result<std::vector<OnboardingStep>> onboarding_steps_from_value(const json::Value& value) {
  return json::from_value<std::vector<OnboardingStep>>(value);
}

Result<OnboardingProgress> OnboardingProgress::from_value(const json::Value& value) {
  return json::from_value<OnboardingProgress>(value);
}
Result<OnboardingProgress> OnboardingProgress::from_json_text(std::string_view text) {
  return json::from_text<OnboardingProgress>(text);
}
// Nothing in the record can fail to write.
std::string OnboardingProgress::to_json_text() const { return json::to_text(*this).value_or(""); }
// The fallback is a default-constructed value, so a failed write would reach the caller without an
// error.
json::Value OnboardingProgress::to_value() const { return json::to_value(*this).value_or(json::Value()); }

Result<UserMetadata> UserMetadata::from_value(const json::Value& value) { return json::from_value<UserMetadata>(value); }
Result<UserMetadata> UserMetadata::from_json_text(std::string_view text) {
  return json::from_text<UserMetadata>(text);
}
// An empty string would mean the write failed, since even a default record has text to write.
std::string UserMetadata::to_json_text() const { return json::to_text(*this).value_or(""); }
json::Value UserMetadata::to_value() const { return json::to_value(*this).value_or(json::Value()); }

json::Value user_metadata_to_object(const UserMetadata& metadata) { return metadata.to_value(); }

}  // namespace tolvex::records
