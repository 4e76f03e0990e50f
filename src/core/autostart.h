// core/autostart: keeps the log-on autostart entry in line with the user's
// stored wish (`intended_autostart`) and keeps its executable path quoted.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/registry_api.h"

namespace tolvex::host {
class AutostartManager;
}

namespace tolvex::core {

class AppSettingsService;
class CurrentUser;
class ErrorReporter;

// Size of the buffer the entry's value is read into; longer values are left alone.
inline constexpr std::size_t kAutostartValueBufferBytes = 1024;

// The program's log-on entry as the settings and the autostart sync use it:
// its state, the switch, the quoting fix and the repointing, over the host's
// AutostartManager and the platform Registry under it. Lines go to the
// settings target. Any thread (not under a store lock); each call is short
// blocking registry work.
//
//   core::AutostartEntry entry(manager, registry, reporter);
//   if (!entry.enabled()) (void)entry.switch_to(true);
class AutostartEntry {
 public:
  // `reporter` may be null.
  AutostartEntry(std::shared_ptr<host::AutostartManager> manager, std::shared_ptr<platform::Registry> registry,
                 std::shared_ptr<ErrorReporter> reporter)
      : manager_(std::move(manager)), registry_(std::move(registry)), reporter_(std::move(reporter)) {}

  // The entry's state. A read failure is logged at error level and reported
  // as "failed to read autostart: <cause>" and counts as off.
  [[nodiscard]] bool enabled() const;

  // Switches the entry on (then fix_quoting) or off. Errors: "failed to enable
  // autostart: ...", "failed to disable autostart: ...".
  [[nodiscard]] Result<void> switch_to(bool on) const;

  // fix_autostart_registry_quoting for the manager's name.
  void fix_quoting() const;

  // When the entry exists and names as its program another path of this same
  // program, one that `is_stale` accepts (an older version's folder of the
  // install), it is written anew with the manager's data and its quoting
  // fixed. The program is the entry's text up to the closing quote when it
  // starts with one, else up to " --". Logged at info level ("Autostart entry
  // names '<old>', pointing it at '<new>'"); failures are warnings and nothing
  // reaches the caller.
  //
  //   entry.repoint([&root](const std::filesystem::path& p) { return background::install_root_of(p) == root; });
  void repoint(const std::function<bool(const std::filesystem::path&)>& is_stale) const;

 private:
  std::shared_ptr<host::AutostartManager> manager_;
  std::shared_ptr<platform::Registry> registry_;
  std::shared_ptr<ErrorReporter> reporter_;
};

// Keeps the log-on entry in line with the user's stored wish
// (`intended_autostart`). Built with the settings service it reads and
// writes, the entry and the current user. Any thread (not under a store lock).
//
//   core::AutostartService autostart({.settings = settings, .entry = entry, .user = auth});
//   if (auto r = autostart.sync(); !r) log::warn(target, "{}", r.error().message());
class AutostartService {
 public:
  struct Neighbours {
    std::shared_ptr<AppSettingsService> settings;
    std::shared_ptr<const AutostartEntry> entry;
    // May be null: no user is known, nothing is deferred.
    std::shared_ptr<const CurrentUser> user;
  };

  explicit AutostartService(Neighbours neighbours) : n_(std::move(neighbours)) {}

  // Once per settings object: enables the entry (when off), then stores
  // `autostartDefaultApplied` and `intended_autostart` true and emits
  // "app-settings-changed". Errors: the store's open error, "failed to enable
  // autostart: ...", "failed to save settings: ...".
  [[nodiscard]] Result<void> apply_default();

  // Switches the entry to the stored wish when they differ, then emits
  // "app-settings-changed". Signed in without a loaded profile, only logs
  // "Deferring autostart sync until user profile is loaded"; when the stored
  // object does not decode, logs a warning and leaves the entry. Errors: the
  // store's open error, "failed to enable autostart: ...", "failed to disable
  // autostart: ...".
  [[nodiscard]] Result<void> sync();

 private:
  Neighbours n_;
};

// The program path of an autostart entry's text (see AutostartEntry::repoint).
[[nodiscard]] std::string autostart_entry_program(std::string_view entry);

// Puts the executable path of the entry named `app_name` in double quotes
// when it contains a space and is not quoted yet; arguments after " --" stay
// as they are. Every outcome is logged; nothing reaches the caller.
//
//   core::fix_autostart_registry_quoting(registry, "Tolvex");
//   // "/opt/Tolvex App/tolvex --from-autostart" -> "\"/opt/Tolvex App/tolvex\" --from-autostart"
void fix_autostart_registry_quoting(platform::Registry& registry, std::string_view app_name);

}  // namespace tolvex::core
