// core/autostart: keeps the log-on autostart entry in line with the user's
// stored wish (`intended_autostart`) and keeps its executable path quoted.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/registry.h"

namespace tolvex::host {
class AppHost;
}

namespace tolvex::core {

// Size of the buffer the entry's value is read into; longer values are left alone.
inline constexpr std::size_t kAutostartValueBufferBytes = 1024;

// Once per settings object: enables the entry (when off), then stores
// `autostartDefaultApplied` and `intended_autostart` true and emits
// "app-settings-changed". Errors: the store's open error, "failed to enable
// autostart: ...", "failed to save settings: ...".
// Needs AppSettingsService, host::AutostartManager and platform::Registry in
// the registry. Any thread (not under a store lock).
[[nodiscard]] Result<void> apply_default_autostart(host::AppHost& app);

// Switches the entry to the stored wish when they differ, then emits
// "app-settings-changed". Signed in without a loaded profile, only logs
// "Deferring autostart sync until user profile is loaded"; when the stored
// object does not decode, logs a warning and leaves the entry. Errors: the
// store's open error, "failed to enable autostart: ...", "failed to disable
// autostart: ...".
[[nodiscard]] Result<void> sync_autostart(host::AppHost& app);

// The entry's state as the registered host::AutostartManager reads it. A read
// failure is logged at error level and reported as "failed to read
// autostart: <cause>" and counts as off.
[[nodiscard]] bool autostart_enabled(host::AppHost& app);

// Switches the entry on (then fix_autostart_registry_quoting) or off. Errors:
// "failed to enable autostart: ...", "failed to disable autostart: ...".
[[nodiscard]] Result<void> switch_autostart(host::AppHost& app, bool on);

// When the entry exists and names as its program another path of this same
// program, one that `is_stale` accepts (an older version's folder of the
// install), it is written anew with the registered host::AutostartManager's
// data and its quoting fixed. The program is the entry's text up to the
// closing quote when it starts with one, else up to " --". Logged at info
// level ("Autostart entry names '<old>', pointing it at '<new>'"); failures
// are warnings and nothing reaches the caller.
//
//   core::repoint_autostart_entry(app, [&root](const std::filesystem::path& p) {
//     return background::install_root_of(p) == root;
//   });
void repoint_autostart_entry(host::AppHost& app, const std::function<bool(const std::filesystem::path&)>& is_stale);

// The program path of an autostart entry's text (see repoint_autostart_entry).
[[nodiscard]] std::string autostart_entry_program(std::string_view entry);

// Puts the executable path of the entry named `app_name` in double quotes
// when it contains a space and is not quoted yet; arguments after " --" stay
// as they are. Every outcome is logged; nothing reaches the caller.
//
//   core::fix_autostart_registry_quoting(registry, "Tolvex");
//   // "/opt/Tolvex App/tolvex --from-autostart" -> "\"/opt/Tolvex App/tolvex\" --from-autostart"
void fix_autostart_registry_quoting(platform::Registry& registry, std::string_view app_name);
// The same for the registered host::AutostartManager's name over the
// registered platform::Registry.
void fix_autostart_registry_quoting(host::AppHost& app);

}  // namespace tolvex::core
