/*
 * Connects the web UI's commands to the settings, state, onboarding and tray code: each body hands
 * its arguments to one service or core function and returns the outcome unchanged, adding no
 * validation or logging of its own. Service pointers and the app pointer are dereferenced without
 * a test, so callers must pass non-null ones. What may be absent is state looked up in the app
 * host, and those bodies choose an answer for that case.
 */
#include "commands/bodies.h"

#include <utility>

#include "core/onboarding.h"
#include "core/system_tray.h"
#include "host/app_host.h"

namespace tolvex::commands {

Result<records::AppSettings> get_app_settings(std::shared_ptr<core::AppSettingsService> settings) {
  return settings->get_app_settings();
}

Result<void> set_app_setting(std::shared_ptr<core::AppSettingsService> settings, std::string key, json::Value value) {
  return settings->set_app_setting(key, value);
}

Result<records::PersistedAppSettings> get_persisted_settings(std::shared_ptr<core::AppSettingsService> settings) {
  return settings->get_persisted_settings();
}

Result<void> set_persisted_settings(std::shared_ptr<core::AppSettingsService> settings,
                                    records::PersistedAppSettings persisted) {
  return settings->set_persisted_settings(persisted);
}

std::optional<json::Value> get_app_state_value(std::shared_ptr<core::PersistedDesktopAppState> state,
                                               std::string key) {
  return state->get_value(key);
}

bool cmd_take_forced_update_restore(std::shared_ptr<core::PersistedDesktopAppState> state) {
  return core::take_forced_update_restore_pending(*state);
}

Result<records::UserMetadata> get_user_metadata(std::shared_ptr<host::Stores> stores, std::uint64_t user_id) {
  return core::get_user_metadata(*stores, user_id);
}

Result<void> set_user_metadata(std::shared_ptr<host::Stores> stores, records::UserMetadata metadata) {
  return core::set_user_metadata(*stores, metadata);
}

Result<records::UserMetadata> sync_enabled_steps(std::shared_ptr<host::Stores> stores, std::uint64_t user_id,
                                                 std::vector<records::OnboardingStep> steps) {
  // The body owns its by-value arguments, so the list can be moved on instead of copied.
  return core::sync_enabled_steps(*stores, user_id, std::move(steps));
}

Result<records::UserMetadata> complete_onboarding_step(std::shared_ptr<host::Stores> stores, std::uint64_t user_id,
                                                       records::OnboardingStep step) {
  return core::complete_onboarding_step(*stores, user_id, step);
}

Result<records::UserMetadata> reset_onboarding_progress(std::shared_ptr<host::Stores> stores, std::uint64_t user_id) {
  return core::reset_onboarding_progress(*stores, user_id);
}

Result<records::UserMetadata> set_current_onboarding_step(std::shared_ptr<host::Stores> stores, std::uint64_t user_id,
                                                          std::optional<records::OnboardingStep> step) {
  // An empty step is passed on as it is, not turned into an error here.
  return core::set_current_onboarding_step(*stores, user_id, step);
}

Result<records::UserMetadata> cmd_reconcile_onboarding_arm(std::shared_ptr<host::Stores> stores,
                                                           std::uint64_t user_id, std::string arm) {
  return core::reconcile_onboarding_arm(*stores, user_id, std::move(arm));
}

bool get_app_initialization_state(host::AppHost* app) {
  auto state = app->try_state<core::AppInitializationState>();
  // The pointer test must come first: it keeps an unregistered state from being dereferenced and
  // makes that case read as not initialized.
  return state && state->get();
}

// The tray is looked up on each call, so the answer follows whatever is registered at that moment.
bool cmd_is_tray_icon_shown(host::AppHost* app) {
  auto tray = app->try_state<core::SystemTray>();
  return tray && tray->icon_shown();
}

void cmd_quit_app(host::AppHost* app) {
  if (auto tray = app->try_state<core::SystemTray>()) {
    tray->quit();
    // Without this return the exit below would run right after the tray's quit and end the program
    // whatever the user answered to its question.
    return;
  }
  app->exit(0);
}

}  // namespace tolvex::commands
