// The role's hooks, and for the full instance its commands and test control.
#include <memory>
#include <optional>

#include "app/run.h"
#include "commands/commands.h"
#include "core/logging.h"
#include "host/app_host.h"
#include "host/headless/test_control.h"
#include "host/in_memory_tray.h"
#include "host/invoke.h"
#include "platform/process.h"
#include "tolvex/tier.h"

namespace tolvex::app {

// Fills `role` and hooks the host to it, so `role` has to stay in place while the host runs: the
// set-up hook keeps a reference to its runner. The minimal instance returns early, with no
// commands and no test control.
std::optional<int> install_role(StartUp& start, host::AppHost& app, Role& role) {
  if (!start.full) {
    app.set_setup(minimal_setup);
    app.set_run_event_handler(app_run_event_handler);
    return std::nullopt;
  }
  if (auto r = core::apply_log_filter_variable(); !r) return fatal(r.error().message());
  app.set_setup([&runner = role.runner](host::AppHost& a) { return windows_setup(a, runner); });
  app.set_run_event_handler(on_run_event);
  // Comes before both uses of the commands' handler, the pages' below and the test control's.
  commands::install(role.commands);
  app.set_invoke_handler(commands::handler(role.commands));
  if constexpr (kDevelopmentTier) {
    if (auto path = platform::environment_variable("TOLVEX_TEST_CONTROL"); path && !path->empty()) {
      // The tray pointer is null with the windowed backend, since start_host registers an
      // InMemoryTray only beside the headless one.
      role.control = std::make_shared<host::TestControl>(
          app, host::TestControlOptions{.socket_path = *path,
                                        .clock = start.manual_clock,
                                        .tray = app.try_state<host::InMemoryTray>().get(),
                                        .dialog = start.dialog_script,
                                        .native_commands = role.commands.handler()});
      if (auto r = role.control->start(); !r) return fatal(r.error().message());
    }
  }
  return std::nullopt;
}

}  // namespace tolvex::app
