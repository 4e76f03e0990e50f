// host/autostart_plugin: the program's log-on autostart entry, kept as a
// string value named after the application under the current user's Run key
// of the platform Registry.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/registry_api.h"

namespace tolvex::host {

struct Plugin;

// The entry's data is the executable path followed by each argument after a
// space (e.g. "/opt/tolvex/tolvex --from-autostart"); the path is written as
// given, unquoted.
//
// Threading: any thread; each operation is short blocking registry work and
// opens and closes the key itself.
//
//   auto autostart = std::make_shared<host::AutostartManager>(registry,
//       host::AutostartManager::Config{"Tolvex", exe, {"--from-autostart"}});
//   if (auto on = autostart->is_enabled(); on && !*on) (void)autostart->enable();
class AutostartManager {
 public:
  struct Config {
    std::string app_name;    // the value name
    std::string executable;  // the path of the program
    std::vector<std::string> args;
  };

  AutostartManager(std::shared_ptr<platform::Registry> registry, Config config);

  // True when the value exists. Errors read "failed to read autostart entry: registry status N".
  [[nodiscard]] Result<bool> is_enabled() const;
  // Writes the value. Errors read "failed to write autostart entry: registry status N".
  [[nodiscard]] Result<void> enable() const;
  // Removes the value; a missing value is success. Errors read
  // "failed to remove autostart entry: registry status N".
  [[nodiscard]] Result<void> disable() const;

  // The entry's data as stored; none when there is no entry. Errors read
  // "failed to read autostart entry: registry status N".
  [[nodiscard]] Result<std::optional<std::string>> stored_entry() const;

  [[nodiscard]] const std::string& app_name() const noexcept { return config_.app_name; }
  [[nodiscard]] const std::string& executable() const noexcept { return config_.executable; }
  // The data `enable` writes.
  [[nodiscard]] std::string entry_data() const;

 private:
  std::shared_ptr<platform::Registry> registry_;
  Config config_;
};

// The host plugin "autostart": registers `manager` as a service.
[[nodiscard]] Plugin autostart_plugin(std::shared_ptr<AutostartManager> manager);

}  // namespace tolvex::host
