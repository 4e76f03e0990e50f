// core/onboarding: each user's onboarding progress in user_metadata.json and
// the operations behind the onboarding commands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/store.h"
#include "records/user_metadata.h"

namespace tolvex::core {

inline constexpr std::string_view kUserMetadataFile = "user_metadata.json";

// "userMetadata_<id>".
[[nodiscard]] std::string user_metadata_key(std::uint64_t user_id);

// The stored record of `user_id`: the empty progress when nothing is stored
// or the stored value does not decode; `userId` is always `user_id`.
[[nodiscard]] records::UserMetadata load_user_metadata(const host::Store& store, std::uint64_t user_id);

// The command operations. Each opens user_metadata.json through `stores`
// ("failed to open store: <cause>"); each change is one load-change-save under
// the store's lock, so overlapping commands never lose a change, and a failed
// save answers "failed to save user metadata: <cause>". The changing
// operations return the changed record.
//
// Threading: any thread.
//
//   auto metadata = core::complete_onboarding_step(stores, 42, records::OnboardingStep::calendar);
[[nodiscard]] Result<records::UserMetadata> get_user_metadata(host::Stores& stores, std::uint64_t user_id);
// Stores `metadata` unchanged under its own `userId`.
[[nodiscard]] Result<void> set_user_metadata(host::Stores& stores, const records::UserMetadata& metadata);
// Replaces the enabled steps; complete when every given step is completed.
[[nodiscard]] Result<records::UserMetadata> sync_enabled_steps(host::Stores& stores, std::uint64_t user_id,
                                                               std::vector<records::OnboardingStep> enabled_steps);
// Adds the step once; moves the current step to the first enabled step not
// completed.
[[nodiscard]] Result<records::UserMetadata> complete_onboarding_step(host::Stores& stores, std::uint64_t user_id,
                                                                     records::OnboardingStep step);
// The empty progress, enabled steps and last-seen arm included.
[[nodiscard]] Result<records::UserMetadata> reset_onboarding_progress(host::Stores& stores, std::uint64_t user_id);
[[nodiscard]] Result<records::UserMetadata> set_current_onboarding_step(host::Stores& stores, std::uint64_t user_id,
                                                                        std::optional<records::OnboardingStep> step);
// Records `current_arm`; an arm change before the onboarding is complete
// empties the progress.
[[nodiscard]] Result<records::UserMetadata> reconcile_onboarding_arm(host::Stores& stores, std::uint64_t user_id,
                                                                     std::string current_arm);

}  // namespace tolvex::core
