// The process start before any host exists: clock, configuration, trust,
// runtime, error reporting, folders, logger and the application context.
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/run.h"
#include "core/config.h"
#include "core/error_reporting.h"
#include "core/logging.h"
#include "net/trust.h"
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
constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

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
      start.context = make_context(config, start.executable);
    } catch (const std::exception& e) {
      context_failure = e.what();
    }
  });
  if (!built) return fatal("unable to create thread with 8MiB stack");
  if (!start.context) return fatal("the generated application context panicked during creation: " + context_failure);
  return std::nullopt;
}

}  // namespace tolvex::app
