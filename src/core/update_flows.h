// core/update_flows: checking for and installing an update of the program, as
// the tray and the idle updater ask for them.
#pragma once

#include <string>

#include "runtime/executor.h"

namespace tolvex::core {

// Registered in the host registry under this interface by the background
// services. Callers skip the call when none is registered.
//
// Threading: tasks on the runtime; any thread may start them.
//
//   if (co_await flows->check_for_update()) co_await flows->install_update_now("tray", false);
class UpdateFlows {
 public:
  virtual ~UpdateFlows() = default;
  // True when the updater reports a newer version. No log line; a missing
  // updater, no update and a failed check all give false.
  virtual runtime::Awaitable<bool> check_for_update() = 0;
  // Checks, marks the app state, downloads and installs, then restarts into
  // the installed version. `source` names the caller in analytics ("tray",
  // "idle"); `suppress_foreground` keeps the relaunched program's main window
  // in the background. Every failure is logged; nothing is returned.
  virtual runtime::Awaitable<void> install_update_now(std::string source, bool suppress_foreground) = 0;
};

}  // namespace tolvex::core
