// app: process entry. "--check-screen-permission" answers 1;
// "--crash-reporter-server" runs only the crash reporter process; otherwise
// the program starts as the minimal instance (update check, then relaunch
// with "--full-app") or, with "--full-app", as the full instance, from the
// pieces in app/run.h.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/run.h"
#include "core/crash_reporter.h"
#include "core/logging.h"
#include "log/log.h"
#include "platform/process.h"
#include "runtime/executor.h"
#include "runtime/timers.h"

namespace tolvex::app {

namespace {

// How long after the main loop starts the start-up's freed memory is handed
// back: past the set-up, the restored sign-in's first fetches and the pages'
// loads.
constexpr auto kStartUpSettle = std::chrono::seconds(20);

// The allocator gives back only the free top of each arena, so the start-up's
// reads, parses and fetches leave free pages between blocks still in use
// (about 3 MB of the main process's private dirty memory, across the arenas of
// the threads that did the work). They are handed back once, on a blocking
// thread, when the start has settled; nothing repeats it.
runtime::Awaitable<void> release_start_up_memory() {
  co_await runtime::sleep(kStartUpSettle);
  co_await runtime::spawn_blocking([] { return malloc_trim(0); });
}

}  // namespace

int fatal(std::string_view what) {
  std::fprintf(stderr, "tolvex-desktop: %.*s\n", static_cast<int>(what.size()), what.data());
  log::error(kRootTarget, "{}", what);
  log::flush();
  return 101;
}

int run(std::vector<std::string> args) {
  // Before any thread exists, so that every thread inherits the blocked mask.
  platform::TerminationSignals signals;
  set_process_arguments(args);

  StartUp start;
  if (auto code = start_up(args, start)) return *code;
  Host host;
  if (auto code = start_host(start, host)) return *code;
  if (auto code = add_plugins(args, start, host)) return *code;
  Role role;
  if (auto code = install_role(start, *host.app, role)) return *code;

  signals.start([&app = *host.app](int) { app.exit(0); });
  (void)host.app->runtime().spawn(release_start_up_memory());
  int code = host.app->run();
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
