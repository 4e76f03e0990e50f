/*
 * Runs one-time settings corrections, each described by a constant table entry and carried out by
 * the same function. A run checks the user first, then edits the settings object in a single store
 * update, and announces the change only after the save succeeded.
 */
#include "core/recoveries.h"

#include <string_view>

#include <fmt/format.h>

#include "core/analytics.h"
#include "core/app_settings.h"
#include "core/current_user.h"
#include "host/app_host.h"
#include "log/log.h"

namespace tolvex::core {
namespace {

// What distinguishes one recovery from another. The views must outlive the run; the entries below
// use string literals.
struct Recovery {
  std::string_view setting;
  std::string_view flag;
  std::string_view wait_message;
  bool skip_gdpr_users;
  std::string_view change_message;
  std::string_view save_error;  // followed by ": " and the store's error
  std::string_view analytics_event;
};

constexpr Recovery kShowToolbar{
    .setting = "show_toolbar",
    .flag = "showToolbarRecoveryApplied",
    .wait_message = "Deferring show toolbar recovery until user profile is loaded",
    .skip_gdpr_users = false,
    .change_message = "Show toolbar recovery: flipped show_toolbar back to true",
    .save_error = "failed to save show toolbar recovery",
    .analytics_event = "desktop_show_toolbar_recovered",
};

constexpr Recovery kMixpanelV120{
    .setting = "mixpanel_enabled",
    .flag = "mixpanelV120RecoveryApplied",
    .wait_message = "Deferring mixpanel v1.20 recovery until user profile is loaded",
    .skip_gdpr_users = true,
    .change_message = "Mixpanel v1.20 recovery: flipped mixpanel_enabled back to true",
    .save_error = "failed to save mixpanel recovery",
    .analytics_event = "desktop_mixpanel_v120_recovered",
};

// The early returns for a missing service, a missing user or a skipped GDPR user come before the
// flag is written, so a later call can still apply the recovery.
Result<void> run_recovery(host::AppHost& app, const Recovery& recovery) {
  auto current = app.try_state<CurrentUser>();
  if (!current) return {};
  auto user = current->current_user();
  if (!user) {
    log::info(kSettingsLogTarget, "{}", recovery.wait_message);
    return {};
  }
  if (recovery.skip_gdpr_users && user->gdpr) {
    log::info(kSettingsLogTarget, "Skipping mixpanel v1.20 recovery: GDPR user");
    return {};
  }

  auto settings = app.state<AppSettingsService>();
  auto store = settings->open_store();
  if (!store) return fail(store.error());
  std::string key = settings->resolve_key(**store);
  bool changed = false;
  bool already_applied = false;
  auto saved = (*store)->update([&](json::Object& entries) {
    json::Object object = settings_object(entries, key);
    // Only a stored boolean true counts as done; a missing flag or another value lets the recovery
    // run.
    if (const json::Value* flag = object.find(recovery.flag); flag && *flag == json::Value(true)) {
      already_applied = true;
      return false;
    }
    // Only an explicit false is flipped; a missing setting stays missing.
    if (const json::Value* setting = object.find(recovery.setting); setting && *setting == json::Value(false)) {
      object.set(std::string(recovery.setting), json::Value(true));
      changed = true;
    }
    // The flag is set even when nothing was flipped. A user who turns the setting off afterwards
    // thus keeps that choice, because the next run stops at the flag.
    object.set(std::string(recovery.flag), json::Value(true));
    entries.set(key, json::Value(std::move(object)));
    return true;
  });
  if (already_applied) return {};
  if (changed) log::info(kSettingsLogTarget, "{}", recovery.change_message);
  if (!saved) return fail(fmt::format("{}: {}", recovery.save_error, saved.error().message()));
  // If the setting was already true, the flag is saved but no event is emitted or tracked.
  if (changed) {
    settings->emit_changed(false);
    track_event(app.registry(), recovery.analytics_event);
  }
  return {};
}

}  // namespace

Result<void> show_toolbar_recovery(host::AppHost& app) { return run_recovery(app, kShowToolbar); }

Result<void> mixpanel_v120_recovery(host::AppHost& app) { return run_recovery(app, kMixpanelV120); }

}  // namespace tolvex::core
