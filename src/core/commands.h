// core/commands: the web UI commands the core serves, bound to their bodies.
#pragma once

#include "host/invoke.h"

namespace tolvex::core {

// Adds get_app_settings, set_app_setting (`key`, `value`),
// get_persisted_settings, set_persisted_settings (`settings`),
// get_app_state_value (`key`), cmd_take_forced_update_restore,
// get_user_metadata (`userId`),
// set_user_metadata (`metadata`), sync_enabled_steps (`userId`,
// `enabledSteps`), complete_onboarding_step (`userId`, `step`),
// reset_onboarding_progress (`userId`), set_current_onboarding_step
// (`userId`, `step` or null) and cmd_reconcile_onboarding_arm (`userId`,
// `currentArm`). Each runs as a task; the services come from the registry
// (AppSettingsService, PersistedDesktopAppState, host::Stores).
//
//   host::Commands commands;
//   core::add_core_commands(commands);
void add_core_commands(host::Commands& commands);

}  // namespace tolvex::core
