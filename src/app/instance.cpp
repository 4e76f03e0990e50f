// The minimal instance (update check, relaunch) and what both roles share:
// the process arguments and the single-instance callback.
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "desktop/main_window.h"
#include "app/app.h"
#include "background/analytics_service.h"
#include "background/updater.h"
#include "core/analytics_plugin.h"
#include "backend/auth_manager.h"
#include "core/app_settings.h"
#include "core/autostart.h"
#include "core/app_state.h"
#include "core/current_user.h"
#include "core/error_reporter.h"
#include "host/app_host.h"
#include "host/autostart_plugin.h"
#include "host/store.h"
#include "host/single_instance_plugin.h"
#include "log/log.h"
#include "platform/linux/credential_store.h"
#include "platform/process.h"

namespace tolvex::app {

namespace {

// A function-local static is built on first use, so the order of static initialisation does not
// matter. The vector has no lock: it has to be filled before other threads read it.
std::vector<std::string>& arguments_storage() {
  static std::vector<std::string> args;
  return args;
}

// Releases the single-instance lock, starts `executable` with `args` and asks
// the host to exit with 0 (1 when the start fails).
void spawn_and_exit(host::AppHost& app, const std::filesystem::path& executable,
                    const std::vector<std::string>& args) {
  // Released before the start, not after: a child that found the lock still held would count as a
  // second start, hand over its arguments and end.
  if (auto single = app.try_state<host::SingleInstancePlugin>()) single->release();
  if (auto r = platform::spawn_detached(executable, args); !r) {
    log::error(kRootTarget, "Failed to spawn full app: {}", r.error().message());
    app.exit(1);
    return;
  }
  log::info(kRootTarget, "Spawned full app, exiting minimal app");
  app.exit(0);
}

// The install's current version.
std::filesystem::path current_program(const std::filesystem::path& install_root) {
  // An install root of /opt/app gives /opt/app/current/bin/tolvex-desktop. The path is only put
  // together here, not checked for existence.
  return install_root / "current" / "bin" / "tolvex-desktop";
}

// After an installed update: the installed copy's minimal instance, with the
// same arguments.
void restart_installed(host::AppHost& app) {
  auto updater = app.try_state<background::Updater>();
  if (!updater || !updater->config().install_root) {
    log::error(kRootTarget, "Failed to spawn full app: {}", "no install root");
    app.exit(1);
    return;
  }
  spawn_and_exit(app, current_program(*updater->config().install_root), own_arguments());
}

}  // namespace

// Unlike restart_installed, this starts nothing itself: it records the program and arguments
// first, then asks the host to exit with 0. A "--full-app" among the arguments is carried over
// unchanged. Without an updater or an install root it returns and the program keeps running.
void restart_into_installed_version(host::AppHost& app) {
  auto updater = app.try_state<background::Updater>();
  if (!updater || !updater->config().install_root) return;
  request_restart_on_exit(current_program(*updater->config().install_root), own_arguments());
  app.exit(0);
}

// Compares whole arguments, so "--flag=1" does not match "--flag". The program name in the first
// element is compared too.
bool has_argument(const std::vector<std::string>& args, std::string_view flag) {
  for (const auto& arg : args) {
    if (arg == flag) return true;
  }
  return false;
}

// Replaces the whole list. Until it has run, own_arguments answers an empty list and
// is_launched_from_autostart answers false.
void set_process_arguments(std::vector<std::string> args) { arguments_storage() = std::move(args); }

// Hands out the storage itself, not a copy: a later set_process_arguments changes what the
// reference shows and invalidates iterators into it.
const std::vector<std::string>& process_arguments() { return arguments_storage(); }

std::vector<std::string> own_arguments() {
  const auto& args = process_arguments();
  // Without this check, begin() + 1 would step past the end of an empty vector. Otherwise only the
  // program name is dropped: {"tolvex-desktop", "--a"} gives {"--a"}.
  if (args.empty()) return {};
  return {args.begin() + 1, args.end()};
}

bool is_launched_from_autostart() { return has_argument(process_arguments(), kFromAutostartArg); }

// For an install, the answer goes through "current" and so names no version. Without an install
// root, it is the given executable.
std::filesystem::path autostart_program(const std::filesystem::path& executable,
                                        const std::optional<std::filesystem::path>& install_root) {
  return install_root ? current_program(*install_root) : executable;
}

void repoint_stale_autostart_entry(host::AppHost& app) {
  auto updater = app.try_state<background::Updater>();
  if (!updater || !updater->config().install_root) return;
  const std::filesystem::path root = *updater->config().install_root;
  // The predicate accepts a program only when its install root equals this one's, so a program
  // from another install does not match. The entry is used without a null check: manage_settings
  // has to have registered it.
  app.state<core::AutostartEntry>()->repoint(
      [&root](const std::filesystem::path& program) { return background::install_root_of(program) == root; });
}

// Has to run before manage_settings, which looks up both the AuthManager and the CurrentUser
// registered here.
void manage_sign_in(host::AppHost& app) {
  auto auth = std::make_shared<backend::AuthManager>(backend::AuthManager::Neighbours{
      .runtime = app.runtime(),
      .events = app.events(),
      .store = platform::linux_impl::secret_service_credential_store(),
      .app_state = app.try_state<core::PersistedDesktopAppState>(),
      .reporter = app.try_state<core::ErrorReporter>(),
  });
  app.manage(auth);
  // The same object under a second type: code that needs only the signed-in user finds it without
  // knowing the AuthManager.
  app.manage(std::shared_ptr<core::CurrentUser>(auth));
}

std::shared_ptr<core::AppSettingsService> manage_settings(host::AppHost& app) {
  auto user = app.try_state<core::CurrentUser>();
  auto reporter = app.try_state<core::ErrorReporter>();
  auto entry = std::make_shared<core::AutostartEntry>(app.state<host::AutostartManager>(),
                                                      app.state<platform::Registry>(), reporter);
  auto settings = std::make_shared<core::AppSettingsService>(core::AppSettingsService::Neighbours{
      .events = app.events(),
      .stores = app.state<host::Stores>(),
      .autostart = entry,
      .user = user,
      .reporter = reporter,
  });
  app.manage(entry);
  app.manage(settings);
  app.manage(std::make_shared<core::AutostartService>(
      core::AutostartService::Neighbours{.settings = settings, .entry = entry, .user = user}));
  // Closes a circle that constructors alone cannot: the settings take the user when they are
  // built, so the AuthManager gets the settings only afterwards.
  app.state<backend::AuthManager>()->connect_settings(settings);
  return settings;
}

Result<void> minimal_setup(host::AppHost& app) {
  manage_sign_in(app);
  auto settings = manage_settings(app);
  // No queue runs here: the updater's events take the direct path.
  auto relay = app.try_state<background::AnalyticsRelay>();
  auto plugin = app.try_state<core::AnalyticsPluginState>();
  // With either one absent the relay stays unconnected, and the set-up still succeeds.
  if (relay && plugin) {
    auto client = std::make_shared<background::AnalyticsClient>(plugin, app.try_state<core::CurrentUser>());
    relay->connect(std::make_shared<background::DirectMixpanel>(
        background::DirectAnalyticsNeighbours{.runtime = app.runtime(), .settings = settings, .client = client}));
  }
  return {};
}

// Acts on two kinds of event: exit releases the lock, ready starts the update check as a task on
// the runtime. Other kinds are ignored.
void app_run_event_handler(host::AppHost& app, const host::RunEvent& event) {
  if (event.kind == host::RunEvent::Kind::exit) {
    // The process ends right after this event: the lock is freed here so that
    // what only its holder publishes is withdrawn first.
    if (auto single = app.try_state<host::SingleInstancePlugin>()) single->release();
    return;
  }
  if (event.kind != host::RunEvent::Kind::ready) return;
  // The two actions hold the host by reference, so it has to outlive the task. The autostart flag
  // is read now and passed as a plain value.
  background::StartupActions actions{
      .spawn_full_app = [&app] { spawn_full_app(app); },
      .restart_installed = [&app] { restart_installed(app); },
      .from_autostart = is_launched_from_autostart(),
  };
  app.runtime().spawn(background::startup_update_check(app, std::move(actions)));
}

// A start with "--a" leads to a child started with "--a --full-app". When the executable's path
// cannot be found, the host is asked to exit with 1 and the lock is not released here.
void spawn_full_app(host::AppHost& app) {
  auto executable = platform::current_executable();
  if (!executable) {
    log::error(kRootTarget, "Failed to get current executable: {}", executable.error().message());
    app.exit(1);
    return;
  }
  auto args = own_arguments();
  args.emplace_back(kFullAppArg);
  spawn_and_exit(app, *executable, args);
}

void on_second_instance(host::AppHost& app) {
  log::info(kRootTarget,
            "[init] Single instance callback called: a duplicate instance was opened and closed automatically");
  desktop::focus_main_window(app.windows());
}

}  // namespace tolvex::app
