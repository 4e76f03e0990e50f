// The window backend and the application host over it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "context/context.h"
#include "context/permissions.h"
#include "core/error_reporter.h"
#include "core/logging.h"
#include "host/app_host.h"
#include "host/headless/headless_backend.h"
#include "host/in_memory_tray.h"
#include "log/log.h"
#include "platform/process.h"

namespace tolvex::app {

std::optional<int> start_host(StartUp& start, Host& host) {
  if (!host::headless_requested(platform::environment_variable)) {
    log::warn(kRootTarget, "the windowed backend is not built; using the headless backend");
  }
  const context::Context& ctx = *start.context;
  host.backend = std::make_unique<host::HeadlessBackend>(
      host::HeadlessOptions{.state_file = start.folders.runtime / "headless.json", .assets = ctx.assets});
  if (auto r = host.backend->start(); !r) return fatal(r.error().message());

  std::vector<host::WindowConfig> windows;
  for (const auto& w : ctx.config.windows) windows.push_back(context::host_window_config(w));
  host.app = std::make_unique<host::AppHost>(host::AppOptions{
      .runtime = start.runtime.get(),
      .backend = host.backend.get(),
      .windows = std::move(windows),
      .own_origins = {host.backend->origin()},
      .authority = ctx.authority,
      .page_events = std::vector<std::string>(context::kPageEmittedEvents.begin(), context::kPageEmittedEvents.end()),
  });
  host.backend->serve(*host.app);
  // Headless runs keep the tray in memory, where test control reads it.
  auto tray = std::make_shared<host::InMemoryTray>();
  host.app->manage(tray);
  host.app->manage<host::Tray>(tray);
  core::attach_webview_output(host.app->events());
  if (start.error_reporting) {
    host.app->manage(start.error_reporting);
    host.app->manage<core::ErrorReporter>(start.error_reporting);
  }
  return std::nullopt;
}

}  // namespace tolvex::app
