// app/run: the pieces `run` is made of, in the order it calls them: the
// start-up before any host exists, the host over its window backend, the
// plugins of both roles, and the role's hooks with the commands. Each piece
// fills an object `run` owns, so what it built lives until `run` returns,
// and answers the exit status when the start ends in it (none to go on).
// Only the process entry uses them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "background/updater.h"
#include "context/context.h"
#include "core/error_reporting.h"
#include "json/json.h"
#include "host/app_host.h"
#include "host/headless/headless_backend.h"
#include "host/headless/test_control.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_module.h"
#include "host/in_memory_tray.h"
#include "host/invoke.h"
#include "host/windows.h"
#include "platform/crash_handlers.h"
#include "platform/linux/global_shortcuts.h"
#include "platform/paths.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"

namespace tolvex::app {

// A broken start: the text on standard error (and in the log once it
// exists), exit status 101.
[[nodiscard]] int fatal(std::string_view what);

// What the start-up made, in the order it made it.
struct StartUp {
  bool full = false;
  // The process clock when TOLVEX_CLOCK=manual (development tier, full
  // instance); null otherwise.
  std::shared_ptr<runtime::ManualClock> manual_clock;
  std::unique_ptr<runtime::Runtime> runtime;
  // Null when tracking is off.
  std::shared_ptr<core::ErrorReportingClient> error_reporting;
  // Null when error reporting is off or the reporter could not start.
  std::unique_ptr<platform::CrashReporter> crash_reporter;
  platform::Folders folders;
  std::filesystem::path executable;
  std::optional<context::Context> context;
  // The updater's configuration from the context's "updater" settings.
  background::Updater::Config updater;
  // The simulated dialogs' script for the test control (TOLVEX_DIALOGS=sim);
  // empty otherwise.
  std::function<Result<json::Value>(const json::Value& request)> dialog_script;
};

// In order: the manual clock (installed before anything is built, so that
// every service receives it), the configuration, the trust set, the runtime,
// error reporting and the crash reporter, the folders and the records'
// sources, the logger, the runtime folder, and the application context on a
// thread with an 8 MiB stack.
[[nodiscard]] std::optional<int> start_up(const std::vector<std::string>& args, StartUp& start);

// The window backend and the application host over it.
struct Host {
  // One of the two backends: the windowed one (from its module) when a
  // display is present in the full instance (TOLVEX_HOST=headless forces the
  // other), else the headless one. The minimal instance of a windowed session
  // shows no window: it has the headless backend's window model alone, with
  // no server (`headless_serving` false).
  const host::GtkModule* gtk_module = nullptr;
  std::unique_ptr<host::GtkBackend> gtk;
  std::unique_ptr<host::HeadlessBackend> headless;
  bool headless_serving = false;
  // The headless runs' tray.
  std::unique_ptr<host::InMemoryTray> memory_tray;
  // Key presses of the windows (the windowed backend feeds them).
  std::shared_ptr<platform::linux_impl::WindowKeyShortcuts> keys =
      std::make_shared<platform::linux_impl::WindowKeyShortcuts>();
  std::unique_ptr<host::AppHost> app;

  Host() = default;
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;
  // The headless server's thread reaches the host (page requests, page-loaded
  // notices): it ends before the host is destroyed.
  ~Host() {
    if (headless) headless->stop();
  }

  [[nodiscard]] host::Tray& tray() const { return gtk ? gtk->tray() : *memory_tray; }
};

// The backend (windowed with a display in the full instance, else headless;
// the windowed one failing to open the display falls back to headless with a
// warning, its module failing to load ends the start), started; the host
// over it serving the backend's pages; the tray registered as host::Tray; the
// web-view log output; the error reporting client registered.
[[nodiscard]] std::optional<int> start_host(StartUp& start, Host& host);

// The plugins of both roles in their order (error reporting, analytics,
// single instance, updater, log, autostart, store), then the full instance's
// own. A second start hands its arguments to the running instance here and
// ends with 0, before it announces any address.
[[nodiscard]] std::optional<int> add_plugins(const std::vector<std::string>& args, StartUp& start, Host& host);

// The role's set-up hook and run-event handler, and what the full instance
// answers its pages with.
struct Role {
  host::Commands commands;
  // Made only in the development tier. A shared handle, whose deleter comes
  // from where it is made, so that a production build refers to none of the
  // test-control code.
  std::shared_ptr<host::TestControl> control;
  SetupRunner runner = full_setup_runner();
};

// The minimal instance's hooks; or the full instance's: the log-filter
// variable, the set-up hook and run-event handler, the commands and (in the
// development tier) test control.
[[nodiscard]] std::optional<int> install_role(StartUp& start, host::AppHost& app, Role& role);

}  // namespace tolvex::app
