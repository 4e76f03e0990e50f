// The window backend and the application host over it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "context/context.h"
#include "context/permission_manifests.h"
#include "core/config.h"
#include "core/error_reporter.h"
#include "core/logging.h"
#include "desktop/placement.h"
#include "host/app_host.h"
#include "host/gtk/gtk_backend.h"
#include "host/gtk/gtk_module.h"
#include "host/headless/headless_backend.h"
#include "host/in_memory_tray.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/linux/opener.h"
#include "platform/linux/text_scale.h"
#include "log/log.h"
#include "platform/process.h"

namespace tolvex::app {

namespace {

// The development tier hands the web interface the effective configuration (after
// the override file), so its pages follow a local service on any port; other tiers
// keep the values compiled into the interface.
std::string stage_script(const core::AppConfig& config) {
  if (config.tier != Tier::development) return {};
  json::Object tracking{{"enabled", config.tracking_enabled},
                        {"analyticsToken", config.analytics_token},
                        {"gateKey", config.feature_gate_client_key},
                        {"gateBaseUrl", config.feature_gate_base_url},
                        {"dsn", config.error_reporting_dsn}};
  json::Object stage{{"stage", std::string(core::tier_name(config.tier))},
                     {"apiBaseUrl", config.api_base_url},
                     {"webAppOrigin", config.web_app_origin},
                     {"tracking", std::move(tracking)}};
  return "window.__TOLVEX_STAGE__ = " + json::to_string(json::Value(std::move(stage))) + ";\n";
}

}  // namespace

std::optional<int> start_host(StartUp& start, Host& host) {
  const context::Context& ctx = *start.context;
  // Windows sized for their text grow with the user's text size.
  desktop::set_text_scale_source(
      [scale = std::shared_ptr<platform::TextScale>(platform::linux_impl::make_text_scale())] {
        return scale->text_scale_factor();
      });
  const bool windowed = !host::headless_requested(platform::environment_variable);
  // Only the windowed full instance maps the toolkit and web view: their
  // module is loaded here, from beside the executable.
  if (windowed && start.full) {
    auto module = host::load_gtk_module(start.executable.parent_path());
    if (!module) return fatal(module.error().message());
    host.gtk_module = *module;
    std::shared_ptr<platform::Opener> opener = platform::linux_impl::make_xdg_opener();
    auto gtk = host.gtk_module->make_backend(host::GtkBackendOptions{
        .assets = ctx.assets,
        .runtime_dir = start.folders.runtime / "tray",
        .page_script = stage_script(core::app_config()),
        .on_key = [keys = host.keys](const platform::Shortcut& shortcut, platform::ShortcutState state) {
          return keys->key_event(shortcut, state);
        },
        .open_external = [opener](const std::string& url) {
          if (auto r = opener->open(url); !r) log::warn(kRootTarget, "cannot open a link in the browser: {}", r.error().message());
        },
    });
    if (gtk) {
      host.gtk = std::move(*gtk);
    } else {
      log::warn(kRootTarget, "the windowed backend cannot start ({}); using the headless backend", gtk.error().message());
    }
  }
  if (!host.gtk) {
    host.headless = std::make_unique<host::HeadlessBackend>(
        host::HeadlessOptions{.state_file = start.folders.runtime / "headless.json",
                              .assets = ctx.assets,
                              .page_script = stage_script(core::app_config())});
    // The minimal instance of a windowed session serves no page: nobody
    // would open one.
    host.headless_serving = !windowed || start.full;
    if (host.headless_serving) {
      if (auto r = host.headless->start(); !r) return fatal(r.error().message());
    }
    host.memory_tray = std::make_unique<host::InMemoryTray>();
    // Nobody sees this tray's icon: the user menu offers its Quit.
    host.memory_tray->set_icons_shown(false);
  }

  std::vector<host::WindowConfig> windows;
  for (const auto& w : ctx.config.windows) windows.push_back(context::host_window_config(w));
  host.app = std::make_unique<host::AppHost>(host::AppOptions{
      .runtime = start.runtime.get(),
      .backend = host.gtk ? static_cast<host::WindowBackend*>(host.gtk.get()) : host.headless.get(),
      .event_loop = host.gtk ? &host.gtk->event_loop() : nullptr,
      .windows = std::move(windows),
      .own_origins = {host.gtk ? std::string(host::kAppOrigin) : host.headless->origin()},
      .authority = ctx.authority,
      .page_events = std::vector<std::string>(context::kPageEmittedEvents.begin(), context::kPageEmittedEvents.end()),
  });
  // The tray lives as long as the backend, which outlives the host.
  host.app->manage(std::shared_ptr<host::Tray>(&host.tray(), [](host::Tray*) {}));
  if (host.memory_tray) host.app->manage(std::shared_ptr<host::InMemoryTray>(host.memory_tray.get(), [](host::InMemoryTray*) {}));
  if (host.gtk) {
    host.gtk->serve(*host.app);
  } else if (host.headless_serving) {
    host.headless->serve(*host.app);
  }
  core::attach_webview_output(host.app->events());
  if (start.error_reporting) {
    host.app->manage(start.error_reporting);
    host.app->manage<core::ErrorReporter>(start.error_reporting);
  }
  return std::nullopt;
}

}  // namespace tolvex::app
