/*
 * Keeps one onboarding record per user in a shared store file and recomputes the progress fields
 * whenever steps change. Changes that depend on the stored progress go through change_record,
 * which decodes, modifies and writes back inside one store update. Reset and set_user_metadata
 * skip the read and overwrite the user's entry. The enabled and completed lists together determine
 * the current step and the completion flag, while the last-seen arm decides whether progress
 * survives a change of arm.
 */
#include "core/onboarding.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

namespace tolvex::core {
namespace {

using records::OnboardingProgress;
using records::OnboardingStep;
using records::UserMetadata;

bool contains(const std::vector<OnboardingStep>& steps, OnboardingStep step) {
  return std::find(steps.begin(), steps.end(), step) != steps.end();
}

// True for an empty list, as std::all_of is. complete_onboarding_step therefore returns before
// calling this when no steps are enabled.
bool all_completed(const OnboardingProgress& p, const std::vector<OnboardingStep>& steps) {
  return std::all_of(steps.begin(), steps.end(), [&](OnboardingStep s) { return contains(p.completedSteps, s); });
}

// The record of `user_id` from its stored value (none: nothing stored): the
// empty progress unless the value decodes; `userId` is always `user_id`.
UserMetadata decode_record(std::uint64_t user_id, const json::Value* stored) {
  // The id comes from the argument and only the progress is copied from the decoded value, so a
  // different id inside the stored value is dropped.
  UserMetadata metadata{.userId = user_id, .onboardingProgress = {}};
  if (stored != nullptr) {
    if (auto decoded = UserMetadata::from_value(*stored)) metadata.onboardingProgress = decoded->onboardingProgress;
  }
  return metadata;
}

Result<std::shared_ptr<host::Store>> open_store(host::Stores& stores) {
  auto store = stores.open(kUserMetadataFile);
  if (!store) return fail(fmt::format("failed to open store: {}", store.error().message()));
  return store;
}

Result<void> save_record(host::Store& store, const UserMetadata& metadata) {
  auto saved = store.update([&](json::Object& entries) {
    entries.set(user_metadata_key(metadata.userId), records::user_metadata_to_object(metadata));
  });
  if (!saved) return fail(fmt::format("failed to save user metadata: {}", saved.error().message()));
  return {};
}

// Loads the record of `user_id`, applies `change` and saves, all under the
// store's lock.
Result<UserMetadata> change_record(host::Stores& stores, std::uint64_t user_id,
                                   const std::function<void(UserMetadata&)>& change) {
  // Opening fails before `change` runs, so the callback has no effect in that case.
  auto store = open_store(stores);
  if (!store) return fail(store.error());
  // Declared outside the update so that the record written under the lock is also the one
  // returned, without a second read.
  UserMetadata metadata;
  auto saved = (*store)->update([&](json::Object& entries) {
    const std::string key = user_metadata_key(user_id);
    metadata = decode_record(user_id, entries.find(key));
    change(metadata);
    entries.set(key, records::user_metadata_to_object(metadata));
  });
  if (!saved) return fail(fmt::format("failed to save user metadata: {}", saved.error().message()));
  return metadata;
}

}  // namespace

std::string user_metadata_key(std::uint64_t user_id) { return fmt::format("{}_{}", "userMetadata", user_id); }

UserMetadata load_user_metadata(const host::Store& store, std::uint64_t user_id) {
  const auto stored = store.get(user_metadata_key(user_id));
  // `stored` is a local copy that outlives the call, so the pointer into it stays valid while
  // decode_record reads it.
  return decode_record(user_id, stored ? &*stored : nullptr);
}

Result<UserMetadata> get_user_metadata(host::Stores& stores, std::uint64_t user_id) {
  auto store = open_store(stores);
  if (!store) return fail(store.error());
  return load_user_metadata(**store, user_id);
}

Result<void> set_user_metadata(host::Stores& stores, const UserMetadata& metadata) {
  auto store = open_store(stores);
  if (!store) return fail(store.error());
  return save_record(**store, metadata);
}

Result<UserMetadata> sync_enabled_steps(host::Stores& stores, std::uint64_t user_id,
                                        std::vector<OnboardingStep> enabled_steps) {
  return change_record(stores, user_id, [&](UserMetadata& m) {
    auto& p = m.onboardingProgress;
    p.enabledSteps = enabled_steps;
    // Completion is recomputed in both directions: enabling a step that is not yet completed turns
    // a finished onboarding back to unfinished. The current step is left alone.
    p.isComplete = all_completed(p, p.enabledSteps);
  });
}

Result<UserMetadata> complete_onboarding_step(host::Stores& stores, std::uint64_t user_id, OnboardingStep step) {
  return change_record(stores, user_id, [&](UserMetadata& m) {
    auto& p = m.onboardingProgress;
    if (!contains(p.completedSteps, step)) p.completedSteps.push_back(step);
    // With no enabled steps there is nothing to point at or measure against: the step is still
    // recorded, the current step is cleared and isComplete keeps its value.
    if (p.enabledSteps.empty()) {
      p.currentStep = std::nullopt;
      return;
    }
    p.currentStep = std::nullopt;
    // The order of enabledSteps decides, not the order of completion. With steps A, B, C enabled
    // and A completed, completing C makes B current; completing B then leaves no current step and
    // sets isComplete.
    for (OnboardingStep s : p.enabledSteps) {
      if (!contains(p.completedSteps, s)) {
        p.currentStep = s;
        break;
      }
    }
    p.isComplete = all_completed(p, p.enabledSteps);
  });
}

Result<UserMetadata> reset_onboarding_progress(host::Stores& stores, std::uint64_t user_id) {
  // The last-seen arm is empty too, so the next reconcile_onboarding_arm adopts whatever arm it is
  // given.
  UserMetadata metadata{.userId = user_id, .onboardingProgress = {}};
  if (auto r = set_user_metadata(stores, metadata); !r) return fail(r.error());
  return metadata;
}

Result<UserMetadata> set_current_onboarding_step(host::Stores& stores, std::uint64_t user_id,
                                                 std::optional<OnboardingStep> step) {
  return change_record(stores, user_id, [&](UserMetadata& m) { m.onboardingProgress.currentStep = step; });
}

Result<UserMetadata> reconcile_onboarding_arm(host::Stores& stores, std::uint64_t user_id, std::string current_arm) {
  return change_record(stores, user_id, [&](UserMetadata& m) {
    auto& p = m.onboardingProgress;
    // A record without an arm takes the current one, so the first arm seen never empties progress.
    // This also guarantees a value for the dereference below.
    if (!p.lastSeenOnboardingArm) p.lastSeenOnboardingArm = current_arm;
    if (*p.lastSeenOnboardingArm == current_arm || p.isComplete) {
      p.lastSeenOnboardingArm = current_arm;
      return;
    }
    // Example: last seen "a", now "b", not complete: the enabled and completed steps are emptied.
    // The arm is set afterwards because this assignment clears it as well.
    p = OnboardingProgress{};
    p.lastSeenOnboardingArm = current_arm;
  });
}

}  // namespace tolvex::core
