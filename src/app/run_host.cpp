// The window backend and the application host over it.
#include <memory>
#include <optional>

#include "app/run.h"
#include "core/error_reporter.h"
#include "core/logging.h"
#include "host/app_host.h"
#include "host/headless/headless_backend.h"
#include "log/log.h"
#include "platform/process.h"
#include "tolvex/web_assets.h"

namespace tolvex::app {

std::optional<int> start_host(StartUp& start, Host& host) {
  if (!host::headless_requested(platform::environment_variable)) {
    log::warn(kRootTarget, "the windowed backend is not built; using the headless backend");
  }
  host.backend = std::make_unique<host::HeadlessBackend>(
      host::HeadlessOptions{.state_file = start.folders.runtime / "headless.json",
                            .assets = host::AssetProvider(generated::web_assets())});
  if (auto r = host.backend->start(); !r) return fatal(r.error().message());

  host.app = std::make_unique<host::AppHost>(host::AppOptions{
      .runtime = start.runtime.get(),
      .backend = host.backend.get(),
      .windows = start.context->windows,
      .own_origins = {host.backend->origin()},
  });
  host.backend->serve(*host.app);
  core::attach_webview_output(host.app->events());
  if (start.error_reporting) {
    host.app->manage(start.error_reporting);
    host.app->manage<core::ErrorReporter>(start.error_reporting);
  }
  return std::nullopt;
}

}  // namespace tolvex::app
