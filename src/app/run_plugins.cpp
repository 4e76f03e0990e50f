// The plugins of both roles, then the full instance's own, in their order.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "app/dialogs.h"
#include "app/run.h"
#include "context/context.h"
#include "background/analytics_service.h"
#include "background/update_flows.h"
#include "background/updater.h"
#include "background/updater_commands.h"
#include "backend/http_plugin.h"
#include "core/analytics.h"
#include "core/analytics_plugin.h"
#include "core/config.h"
#include "core/error_reporting_plugin.h"
#include "core/logging.h"
#include "host/app_host.h"
#include "host/autostart_plugin.h"
#include "host/core_modules.h"
#include "host/deep_link.h"
#include "host/desktop_plugins.h"
#include "host/gtk/gtk_backend.h"
#include "host/single_instance_plugin.h"
#include "host/store.h"
#include "log/log.h"
#include "platform/linux/files.h"
#include "platform/linux/global_shortcuts.h"
#include "platform/linux/opener.h"
#include "platform/linux/registry.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/url_scheme.h"
#include "platform/machine_id.h"
#include "platform/process.h"
#include "tolvex/tier.h"

namespace tolvex::app {

namespace {

constexpr std::string_view kAutostartName = "Tolvex";

host::Plugin store_plugin(std::shared_ptr<host::Stores> stores) {
  return host::Plugin{.name = "store", .setup = [stores](host::AppHost& app) -> Result<void> {
                        app.manage(stores);
                        return {};
                      }};
}

host::Plugin updater_plugin(background::Updater::Config config, std::filesystem::path scratch_folder) {
  auto commands = background::updater_page_commands(std::move(scratch_folder));
  return host::Plugin{.name = "updater",
                      .setup = [config](host::AppHost& app) -> Result<void> {
                        // Built before the analytics: its events reach the
                        // service the set-up connects to the relay later.
                        auto relay = std::make_shared<background::AnalyticsRelay>();
                        app.manage(relay);
                        app.manage(std::make_shared<background::Updater>(
                            config, app.runtime(), background::Updater::OptionalNeighbours{.analytics = relay}));
                        // One install at a time, the page's and the update flows'.
                        app.manage(std::make_shared<background::InstallFlight>());
                        return {};
                      },
                      .commands = [commands](host::Invocation& call) { return commands->dispatch(call); }};
}

// Adds `plugins` in their order; the first refusal stops the adding.
Result<void> add_in_order(host::AppHost& app, std::vector<host::Plugin> plugins) {
  for (host::Plugin& plugin : plugins) {
    if (auto added = app.plugins().add(std::move(plugin)); !added) return added;
  }
  return {};
}

}  // namespace

std::optional<int> add_plugins(const std::vector<std::string>& args, StartUp& start, Host& host) {
  const auto& config = core::app_config();
  const auto& folders = start.folders;
  host::AppHost& app = *host.app;
  host::HeadlessBackend* headless = host.headless_serving ? host.headless.get() : nullptr;

  // Plugins common to both roles, in their order: error reporting (only with
  // an active client), analytics, single instance, updater, log.
  // A plugin that cannot be added fails the start.
  std::vector<host::Plugin> first;
  if (start.error_reporting) first.push_back(core::error_reporting_plugin(start.error_reporting));
  first.push_back(core::analytics_plugin({config.analytics_token, config.analytics_base_url}));
  if (auto added = add_in_order(app, std::move(first)); !added) return fatal(added.error().message());
  std::shared_ptr<host::DeepLink> links;
  if (start.full) {
    links = std::make_shared<host::DeepLink>(
        host::DeepLink::Config{context::deep_link_schemes(start.context->config)},
        platform::linux_impl::make_url_scheme(folders.applications, start.executable),
        host::emit_through(app));
    links->set_launch_arguments(args);
  }
  auto single = std::make_shared<host::SingleInstancePlugin>(
      platform::linux_impl::make_single_instance(folders, platform::current_uid()), links,
      [&app](const std::vector<std::string>&, const std::string&) { on_second_instance(app); });
  std::error_code cwd_error;
  auto cwd = std::filesystem::current_path(cwd_error);
  auto outcome = single->start({args, cwd.string()});
  if (!outcome) return fatal(outcome.error().message());
  if (*outcome == platform::AcquireOutcome::handed_over) {
    core::detach_webview_output();
    log::flush();
    return 0;
  }
  // Only the single instance announces its address, and withdraws it before
  // the lock goes to the next one.
  if (headless != nullptr) {
    single->set_before_release([headless] { headless->withdraw_state(); });
    if (auto r = headless->publish_state(); !r) return fatal(r.error().message());
  }
  std::vector<host::Plugin> plugins;
  plugins.push_back(host::single_instance_plugin(single));
  // A copy outside the install layout downloads the page's update here (and
  // cannot install it).
  plugins.push_back(updater_plugin(start.updater, folders.data / "updates"));
  plugins.push_back(core::logging_plugin());

  // Both roles: autostart ("--from-autostart") and store.
  std::shared_ptr<platform::Registry> registry = platform::linux_impl::make_registry(
      platform::linux_impl::LinuxRegistryPaths{folders.autostart, platform::default_machine_id_files()});
  app.manage<platform::Registry>(registry);
  plugins.push_back(host::autostart_plugin(std::make_shared<host::AutostartManager>(
      registry,
      host::AutostartManager::Config{std::string(kAutostartName),
                                     autostart_program(start.executable, start.updater.install_root).string(),
                                     {std::string(kFromAutostartArg)}})));
  plugins.push_back(
      store_plugin(std::make_shared<host::Stores>(platform::linux_impl::posix_files(), folders.data)));

  // The full instance's own plugins, in their order: the shell's core
  // modules the pages call, then the desktop plugins.
  if (start.full) {
    const auto& ctx = *start.context;
    plugins.push_back(host::app_module({.name = ctx.config.product_name,
                                        .version = ctx.config.version,
                                        .identifier = ctx.config.identifier,
                                        .shell_version = std::string(kAppVersion)}));
    plugins.push_back(host::window_module());
    auto dialogs = make_dialogs();
    start.dialog_script = std::move(dialogs.script);
    // Under a window system the message boxes are its own; the choosers stay the chosen ones.
    std::shared_ptr<platform::Dialogs> shown = std::move(dialogs.dialogs);
    if (host.gtk && !start.dialog_script) shown = host.gtk_module->make_dialogs(*host.gtk, std::move(shown));
    // Also the file chooser of the report pages' saves.
    app.manage<platform::Dialogs>(shown);
    plugins.push_back(host::dialog_plugin(std::move(shown)));
    plugins.push_back(host::opener_plugin(platform::linux_impl::make_xdg_opener()));
    plugins.push_back(host::os_plugin());
    plugins.push_back(backend::http_plugin());
    plugins.push_back(host::shell_plugin());
    plugins.push_back(host::deep_link_plugin(links));
    plugins.push_back(host::process_plugin({
        .arguments = own_arguments,
        // An installed copy restarts into the install's current version, which
        // an update the page installed has just switched.
        .executable = [program = autostart_program(start.executable, start.updater.install_root)]()
            -> Result<std::filesystem::path> { return program; },
        // The new instance starts from the Exit path, after this one has
        // recorded its clean end and released the single-instance lock.
        .spawn = [](const std::filesystem::path& program, const std::vector<std::string>& arguments) -> Result<void> {
          request_restart_on_exit(program, arguments);
          return {};
        },
    }));
    // Keys reach the program only through its windows; the windowed backend
    // feeds them to this facility. It starts with no shortcuts.
    plugins.push_back(host::global_shortcut_plugin(
        std::make_shared<host::GlobalShortcuts>(host.keys)));
  }
  if (auto added = add_in_order(app, std::move(plugins)); !added) return fatal(added.error().message());
  return std::nullopt;
}

}  // namespace tolvex::app
