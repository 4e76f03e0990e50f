// app: process entry. "--check-screen-permission" answers 1;
// "--crash-reporter-server" runs only the crash reporter process; otherwise
// the program starts as the minimal instance (update check, then relaunch
// with "--full-app") or, with "--full-app", as the full instance.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "background/updater.h"
#include "backend/http_plugin.h"
#include "commands/commands.h"
#include "core/analytics.h"
#include "core/analytics_plugin.h"
#include "core/config.h"
#include "core/crash_reporter.h"
#include "core/error_reporting.h"
#include "core/error_reporting_plugin.h"
#include "core/logging.h"
#include "host/app_host.h"
#include "host/autostart_plugin.h"
#include "host/deep_link.h"
#include "host/desktop_plugins.h"
#include "host/headless/headless_backend.h"
#include "host/headless/test_control.h"
#include "host/invoke.h"
#include "host/single_instance_plugin.h"
#include "host/store.h"
#include "log/log.h"
#include "net/trust.h"
#include "platform/linux/files.h"
#include "platform/linux/global_shortcuts.h"
#include "platform/linux/opener.h"
#include "platform/linux/portal_dialogs.h"
#include "platform/linux/registry.h"
#include "platform/linux/single_instance.h"
#include "platform/linux/url_scheme.h"
#include "platform/machine_id.h"
#include "platform/crash_reporter.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/record_sources.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"
#include "tolvex/tier.h"
#include "tolvex/update_pubkey.h"

namespace tolvex::app {

namespace {

constexpr std::string_view kIdentifier = "com.tolvex.desktop";
constexpr std::string_view kAutostartName = "Tolvex";
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// A broken start: the text on standard error (and in the log once it
// exists), exit status 101.
int fatal(std::string_view what) {
  std::fprintf(stderr, "tolvex-desktop: %.*s\n", static_cast<int>(what.size()), what.data());
  log::error(kRootTarget, "{}", what);
  log::flush();
  return 101;
}

// What the generated application context holds: the windows, the
// identifier and the updater's configuration.
struct AppContext {
  std::string identifier;
  std::vector<host::WindowConfig> windows;
  background::Updater::Config updater;
};

AppContext make_context(const core::AppConfig& config, const std::filesystem::path& executable) {
  AppContext context;
  context.identifier = std::string(kIdentifier);
  context.windows.push_back(host::WindowConfig{.label = "main", .title = "Tolvex", .url = "index.html"});
  context.updater.feed_url = config.update_feed_url;
  context.updater.pubkey =
      config.updater_pubkey.empty() ? std::string(generated::kUpdatePublicKeyFile) : config.updater_pubkey;
  context.updater.current_version = std::string(kAppVersion);
  context.updater.install_root = background::install_root_of(executable);
  return context;
}

host::Plugin store_plugin(std::shared_ptr<host::Stores> stores) {
  return host::Plugin{.name = "store", .setup = [stores](host::AppHost& app) -> Result<void> {
                        app.manage(stores);
                        return {};
                      }};
}

host::Plugin updater_plugin(background::Updater::Config config) {
  return host::Plugin{.name = "updater", .setup = [config](host::AppHost& app) -> Result<void> {
                        app.manage(std::make_shared<background::Updater>(
                            config, app.runtime(),
                            background::Updater::OptionalNeighbours{.analytics = app.try_state<core::Analytics>()}));
                        return {};
                      }};
}

}  // namespace

int run(std::vector<std::string> args) {
  // Before any thread exists, so that every thread inherits the blocked mask.
  platform::TerminationSignals signals;
  set_process_arguments(args);
  const bool full = has_argument(args, kFullAppArg);

  // The manual clock is installed before anything is built, so that every
  // service receives it as the process clock.
  std::shared_ptr<runtime::ManualClock> manual_clock;
  if constexpr (kDevelopmentTier) {
    if (full && platform::environment_variable("TOLVEX_CLOCK") == std::optional<std::string>("manual")) {
      manual_clock = std::make_shared<runtime::ManualClock>();
      runtime::set_clock(manual_clock);
    }
  }

  if (auto r = core::init_app_config(); !r) return fatal(r.error().message());
  const auto& config = core::app_config();

  // The trust set first: every HTTP client keeps the one it was built with.
  if (auto r = net::configure_trust(config.ca_file); !r) return fatal(r.error().message());

  // Error reporting comes first; no logger exists yet, so it logs nothing.
  runtime::Runtime rt;
  std::shared_ptr<core::ErrorReportingClient> error_reporting;
  if (config.tracking_enabled) {
    auto client = core::ErrorReportingClient::start(config.error_reporting_dsn, rt);
    if (!client) return fatal(client.error().message());
    error_reporting = std::move(*client);
  }
  // Both roles are watched by the crash reporter process; when it cannot
  // start, the program goes on without it and says nothing.
  auto executable = platform::current_executable();
  std::unique_ptr<platform::CrashReporter> crash_reporter;
  if (error_reporting && executable) {
    auto started = platform::CrashReporter::start(*executable, {std::string(kCrashReporterServerArg)});
    if (started) crash_reporter = std::move(*started);
  }

  auto folders = platform::process_folders();
  if (!folders) return fatal(folders.error().message());
  platform::install_record_sources(folders->profile);
  if (auto r = core::init_logging(*folders); !r) return fatal(r.error().message());
  if (auto r = platform::prepare_runtime_folder(folders->runtime); !r) return fatal(r.error().message());

  if (!executable) return fatal(executable.error().message());

  // The application context is built on a thread of its own with a large stack.
  std::optional<AppContext> context;
  std::string context_failure;
  auto built = platform::run_on_thread_with_stack("gen-ctx-create", kContextStackBytes, [&] {
    try {
      context = make_context(config, *executable);
    } catch (const std::exception& e) {
      context_failure = e.what();
    }
  });
  if (!built) return fatal("unable to create thread with 8MiB stack");
  if (!context) return fatal("the generated application context panicked during creation: " + context_failure);

  if (!host::headless_requested(platform::environment_variable)) {
    log::warn(kRootTarget, "the windowed backend is not built; using the headless backend");
  }
  host::HeadlessBackend backend({.state_file = folders->runtime / "headless.json"});
  if (auto r = backend.start(); !r) return fatal(r.error().message());

  host::AppHost app({
      .runtime = &rt,
      .backend = &backend,
      .windows = context->windows,
      .own_origins = {backend.origin()},
  });
  backend.serve(app);
  core::attach_webview_output(app.events());
  if (error_reporting) {
    app.manage(error_reporting);
    app.manage<core::ErrorReporter>(error_reporting);
  }

  // Plugins common to both roles, in their order: error reporting (only with
  // an active client), analytics, single instance, updater, log.
  if (error_reporting) (void)app.plugins().add(core::error_reporting_plugin(error_reporting));
  (void)app.plugins().add(core::analytics_plugin({config.analytics_token, config.analytics_base_url}));
  std::shared_ptr<host::DeepLink> links;
  if (full) {
    links = std::make_shared<host::DeepLink>(
        host::DeepLink::Config{{std::string(kDeepLinkScheme)}},
        std::make_shared<platform::linux_impl::LinuxUrlScheme>(folders->applications, *executable),
        host::emit_through(app));
    links->set_launch_arguments(args);
  }
  auto single = std::make_shared<host::SingleInstancePlugin>(
      std::make_shared<platform::linux_impl::LinuxSingleInstance>(*folders, platform::current_uid()), links,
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
  single->set_before_release([&backend] { backend.withdraw_state(); });
  if (auto r = backend.publish_state(); !r) return fatal(r.error().message());
  (void)app.plugins().add(host::single_instance_plugin(single));
  (void)app.plugins().add(updater_plugin(context->updater));
  (void)app.plugins().add(core::logging_plugin());

  // Both roles: autostart ("--from-autostart") and store.
  auto registry = std::make_shared<platform::linux_impl::LinuxRegistry>(platform::linux_impl::LinuxRegistryPaths{
      folders->autostart, platform::default_machine_id_files()});
  app.manage<platform::Registry>(registry);
  (void)app.plugins().add(host::autostart_plugin(std::make_shared<host::AutostartManager>(
      registry, host::AutostartManager::Config{std::string(kAutostartName),
                                               autostart_program(*executable, context->updater.install_root).string(),
                                               {std::string(kFromAutostartArg)}})));
  (void)app.plugins().add(
      store_plugin(std::make_shared<host::Stores>(platform::linux_impl::posix_files(), folders->data)));

  // The full instance's own plugins, in their order.
  if (full) {
    (void)app.plugins().add(host::dialog_plugin(std::make_shared<platform::linux_impl::PortalDialogs>()));
    (void)app.plugins().add(host::opener_plugin(std::make_shared<platform::linux_impl::XdgOpener>()));
    (void)app.plugins().add(host::os_plugin());
    (void)app.plugins().add(backend::http_plugin());
    (void)app.plugins().add(host::shell_plugin());
    (void)app.plugins().add(host::deep_link_plugin(links));
    (void)app.plugins().add(host::process_plugin({
        .arguments = own_arguments,
        // The new instance starts from the Exit path, after this one has
        // recorded its clean end and released the single-instance lock.
        .spawn = [](const std::filesystem::path& program, const std::vector<std::string>& arguments) -> Result<void> {
          request_restart_on_exit(program, arguments);
          return {};
        },
    }));
    // Keys reach the program only through its windows; the windowed backend
    // feeds them to this facility. It starts with no shortcuts.
    (void)app.plugins().add(host::global_shortcut_plugin(
        std::make_shared<host::GlobalShortcuts>(std::make_shared<platform::linux_impl::WindowKeyShortcuts>())));
  }

  host::Commands commands;
  std::unique_ptr<host::TestControl> control;
  SetupRunner runner = full_setup_runner();
  if (!full) {
    app.set_setup(minimal_setup);
    app.set_run_event_handler(app_run_event_handler);
  } else {
    if (auto r = core::apply_log_filter_variable(); !r) return fatal(r.error().message());
    app.set_setup([&runner](host::AppHost& a) { return windows_setup(a, runner); });
    app.set_run_event_handler(on_run_event);
    commands::install(commands);
    app.set_invoke_handler(commands.handler());
    if constexpr (kDevelopmentTier) {
      if (auto path = platform::environment_variable("TOLVEX_TEST_CONTROL"); path && !path->empty()) {
        control = std::make_unique<host::TestControl>(
            app, host::TestControlOptions{.socket_path = *path, .clock = manual_clock});
        if (auto r = control->start(); !r) return fatal(r.error().message());
      }
    }
  }

  signals.start([&app](int) { app.exit(0); });
  int code = app.run();
  core::detach_webview_output();
  return code;
}

}  // namespace tolvex::app

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  if (tolvex::app::has_argument(args, tolvex::app::kCheckScreenPermissionArg)) return 1;
  if (tolvex::app::has_argument(args, tolvex::app::kCrashReporterServerArg)) {
    return tolvex::core::run_crash_reporter_server();
  }
  return tolvex::app::run(std::move(args));
}
