// The process start before any host exists: clock, configuration, trust,
// runtime, error reporting, folders, logger and the application context.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "context/context.h"
#include "core/config.h"
#include "core/error_reporting.h"
#include "core/logging.h"
#include "net/trust.h"
#include "platform/crash_handlers.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/record_sources.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"
#include "tolvex/tier.h"
#include "tolvex/web_assets.h"

namespace tolvex::app {

namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

}  // namespace

std::optional<int> start_up(const std::vector<std::string>& args, StartUp& start) {
  start.full = has_argument(args, kFullAppArg);

  // The manual clock is installed before anything is built, so that every
  // service receives it as the process clock.
  if constexpr (kDevelopmentTier) {
    if (start.full && platform::environment_variable("TOLVEX_CLOCK") == std::optional<std::string>("manual")) {
      start.manual_clock = std::make_shared<runtime::ManualClock>();
      runtime::set_clock(start.manual_clock);
    }
  }

  if (auto r = core::init_app_config(); !r) return fatal(r.error().message());
  const auto& config = core::app_config();

  // The trust set first: every HTTP client keeps the one it was built with.
  if (auto r = net::configure_trust(config.ca_file); !r) return fatal(r.error().message());
  // A full instance's first requests are TLS: their certificate store is
  // read while the rest starts, not when the first of them waits for it.
  if (start.full) net::prepare_trust_store();

  // Error reporting comes first; no logger exists yet, so it logs nothing.
  start.runtime = std::make_unique<runtime::Runtime>();
  if (config.tracking_enabled) {
    auto client = core::ErrorReportingClient::start(config.error_reporting_dsn, *start.runtime);
    if (!client) return fatal(client.error().message());
    start.error_reporting = std::move(*client);
  }
  // Both roles are watched by the crash reporter process; when it cannot
  // start, the program goes on without it and says nothing.
  auto executable = platform::current_executable();
  if (start.error_reporting && executable) {
    auto started = platform::CrashReporter::start(*executable, {std::string(kCrashReporterServerArg)});
    if (started) start.crash_reporter = std::move(*started);
  }

  auto folders = platform::process_folders();
  if (!folders) return fatal(folders.error().message());
  start.folders = *folders;
  platform::install_record_sources(folders->profile);
  if (auto r = core::init_logging(*folders); !r) return fatal(r.error().message());
  if (auto r = platform::prepare_runtime_folder(folders->runtime); !r) return fatal(r.error().message());

  if (!executable) return fatal(executable.error().message());
  start.executable = *executable;

  // The application context is built on a thread of its own with a large stack.
  std::string context_failure;
  auto built = platform::run_on_thread_with_stack("gen-ctx-create", kContextStackBytes, [&] {
    try {
      start.context.emplace(context::build_context(generated::web_assets()));
    } catch (const std::exception& e) {
      context_failure = e.what();
    }
  });
  if (!built) return fatal("unable to create thread with 8MiB stack");
  if (!start.context) return fatal("the generated application context panicked during creation: " + context_failure);

  // The updater takes its feed and key from the context's plugin settings.
  auto updater = context::updater_settings(start.context->config);
  start.updater.feed_url = updater.endpoints.empty() ? std::string() : updater.endpoints.front();
  start.updater.pubkey = updater.pubkey;
  start.updater.current_version = start.context->config.version;
  start.updater.install_root = background::install_root_of(start.executable);
  return std::nullopt;
}

}  // namespace tolvex::app
