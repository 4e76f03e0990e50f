// commands/bodies: the bodies of the web UI's commands, each named after its
// command. A body takes the services and arguments its table row names, in
// that order, and returns its outcome (see host::to_answer). Bodies of the
// blocking kind are plain synchronous code that may wait on the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "core/app_settings.h"
#include "core/app_state.h"
#include "host/store.h"
#include "json/value.h"
#include "records/settings.h"
#include "records/user_metadata.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::commands {

// ---- Settings (AppSettingsService) ------------------------------------------

[[nodiscard]] Result<records::AppSettings> get_app_settings(std::shared_ptr<core::AppSettingsService> settings);
[[nodiscard]] Result<void> set_app_setting(std::shared_ptr<core::AppSettingsService> settings, std::string key,
                                           json::Value value);
[[nodiscard]] Result<records::PersistedAppSettings> get_persisted_settings(
    std::shared_ptr<core::AppSettingsService> settings);
[[nodiscard]] Result<void> set_persisted_settings(std::shared_ptr<core::AppSettingsService> settings,
                                                  records::PersistedAppSettings persisted);

// ---- App state (PersistedDesktopAppState) -------------------------------------

[[nodiscard]] std::optional<json::Value> get_app_state_value(std::shared_ptr<core::PersistedDesktopAppState> state,
                                                             std::string key);
[[nodiscard]] bool cmd_take_forced_update_restore(std::shared_ptr<core::PersistedDesktopAppState> state);

// ---- Onboarding (host::Stores) --------------------------------------------------

[[nodiscard]] Result<records::UserMetadata> get_user_metadata(std::shared_ptr<host::Stores> stores,
                                                              std::uint64_t user_id);
[[nodiscard]] Result<void> set_user_metadata(std::shared_ptr<host::Stores> stores, records::UserMetadata metadata);
[[nodiscard]] Result<records::UserMetadata> sync_enabled_steps(std::shared_ptr<host::Stores> stores,
                                                               std::uint64_t user_id,
                                                               std::vector<records::OnboardingStep> steps);
[[nodiscard]] Result<records::UserMetadata> complete_onboarding_step(std::shared_ptr<host::Stores> stores,
                                                                     std::uint64_t user_id,
                                                                     records::OnboardingStep step);
[[nodiscard]] Result<records::UserMetadata> reset_onboarding_progress(std::shared_ptr<host::Stores> stores,
                                                                      std::uint64_t user_id);
[[nodiscard]] Result<records::UserMetadata> set_current_onboarding_step(
    std::shared_ptr<host::Stores> stores, std::uint64_t user_id, std::optional<records::OnboardingStep> step);
[[nodiscard]] Result<records::UserMetadata> cmd_reconcile_onboarding_arm(std::shared_ptr<host::Stores> stores,
                                                                         std::uint64_t user_id, std::string arm);

// ---- The app ------------------------------------------------------------------

// The initialization flag the web UI polls: false until Ready was handled
// (and false when the flag is not registered).
[[nodiscard]] bool get_app_initialization_state(host::AppHost* app);

}  // namespace tolvex::commands
