// core/recoveries: the two one-time corrections of a user's settings object.
#pragma once

#include "base/error.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::core {

// Each recovery runs at most once per settings object and marks itself done
// with a flag member of the object. Both need a loaded user profile (signed
// out or not loaded yet: only an info line, success). When the setting was
// stored as false it becomes true, "app-settings-changed" is emitted and the
// analytics event is tracked. Errors: the store's open error or the
// recovery's save error.
// Needs AppSettingsService in the registry; CurrentUser and Analytics are
// optional. Any thread (not under a store lock).
//
//   if (auto r = core::mixpanel_v120_recovery(app); !r) log::warn(target, "{}", r.error().message());
//   if (auto r = core::show_toolbar_recovery(app); !r) log::warn(target, "{}", r.error().message());

// `show_toolbar` false -> true; flag `showToolbarRecoveryApplied`;
// event "desktop_show_toolbar_recovered".
[[nodiscard]] Result<void> show_toolbar_recovery(host::AppHost& app);

// `mixpanel_enabled` false -> true, never for a user whose `gdpr` is set;
// flag `mixpanelV120RecoveryApplied`; event "desktop_mixpanel_v120_recovered".
[[nodiscard]] Result<void> mixpanel_v120_recovery(host::AppHost& app);

}  // namespace tolvex::core
