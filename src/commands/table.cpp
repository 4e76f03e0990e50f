#include "commands/commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "commands/bodies.h"

namespace tolvex::commands {
namespace {

using host::AppHandle;
using host::args;
using host::Optional;
using host::Required;
using host::Service;
using records::OnboardingStep;

// The services the bodies take; each key names its service in error texts.
constexpr Service<core::AppSettingsService> kSettings{"appSettingsService"};
constexpr Service<core::PersistedDesktopAppState> kAppState{"appState"};
constexpr Service<host::Stores> kStores{"stores"};

constexpr Required<std::uint64_t> kUserId{"userId"};

}  // namespace

// One row per command: its name, its kind, its argument keys (in the order
// the body takes them) and its body.
void install(host::Commands& t) {
  // Settings, app state and onboarding read and write stores: blocking.
  t.blocking("get_app_settings", args(kSettings), get_app_settings);
  t.blocking("set_app_setting", args(kSettings, Required<std::string>{"key"}, Required<json::Value>{"value"}),
             set_app_setting);
  t.blocking("get_persisted_settings", args(kSettings), get_persisted_settings);
  t.blocking("set_persisted_settings", args(kSettings, Required<records::PersistedAppSettings>{"settings"}),
             set_persisted_settings);
  t.blocking("get_app_state_value", args(kAppState, Required<std::string>{"key"}), get_app_state_value);
  t.blocking("cmd_take_forced_update_restore", args(kAppState), cmd_take_forced_update_restore);
  t.blocking("get_user_metadata", args(kStores, kUserId), get_user_metadata);
  t.blocking("set_user_metadata", args(kStores, Required<records::UserMetadata>{"metadata"}), set_user_metadata);
  t.blocking("sync_enabled_steps", args(kStores, kUserId, Required<std::vector<OnboardingStep>>{"enabledSteps"}),
             sync_enabled_steps);
  t.blocking("complete_onboarding_step", args(kStores, kUserId, Required<OnboardingStep>{"step"}),
             complete_onboarding_step);
  t.blocking("reset_onboarding_progress", args(kStores, kUserId), reset_onboarding_progress);
  t.blocking("set_current_onboarding_step", args(kStores, kUserId, Optional<OnboardingStep>{"step"}),
             set_current_onboarding_step);
  t.blocking("cmd_reconcile_onboarding_arm", args(kStores, kUserId, Required<std::string>{"currentArm"}),
             cmd_reconcile_onboarding_arm);

  // The app.
  t.at_once("get_app_initialization_state", args(AppHandle{}), get_app_initialization_state);
}

}  // namespace tolvex::commands
