// app: process entry. For now it starts the host over the headless backend
// with the `main` window, the development tier's test control and manual clock
// when asked for, and ends with the host's exit code. The settings, services
// and instance modes are composed here as they are built.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "host/app_host.h"
#include "host/headless/headless_backend.h"
#include "host/headless/test_control.h"
#include "log/log.h"
#include "platform/paths.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/manual_clock.h"
#include "tolvex/tier.h"

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::app";

std::optional<std::string> env(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

int fail_start(std::string_view what) {
  std::fprintf(stderr, "tolvex-desktop: %.*s\n", static_cast<int>(what.size()), what.data());
  tolvex::log::error(kLogTarget, "{}", what);
  tolvex::log::flush();
  return 1;
}

int run() {
  using namespace tolvex;

  // The manual clock is read before anything is built, so that every service
  // receives it as the process clock.
  std::shared_ptr<runtime::ManualClock> manual_clock;
  if constexpr (kDevelopmentTier) {
    if (env("TOLVEX_CLOCK") == std::optional<std::string>("manual")) {
      manual_clock = std::make_shared<runtime::ManualClock>();
      runtime::set_clock(manual_clock);
    }
  }

  auto folders = platform::process_folders();
  if (!folders) return fail_start(folders.error().message());
  if (auto r = log::init({.log_dir = folders->logs}); !r) return fail_start(r.error().message());
  if (auto r = platform::prepare_runtime_folder(folders->runtime); !r) return fail_start(r.error().message());

  runtime::Runtime rt;

  if (!host::headless_requested(env)) {
    log::warn(kLogTarget, "the windowed backend is not built; using the headless backend");
  }
  host::HeadlessBackend backend({.state_file = folders->runtime / "headless.json"});
  if (auto r = backend.start(); !r) return fail_start(r.error().message());

  host::AppHost app({
      .runtime = &rt,
      .backend = &backend,
      .windows = {host::WindowConfig{.label = "main", .title = "Tolvex", .url = "index.html"}},
      .own_origins = {backend.origin()},
  });
  backend.serve(app);

  std::unique_ptr<host::TestControl> control;
  if constexpr (kDevelopmentTier) {
    if (auto path = env("TOLVEX_TEST_CONTROL"); path && !path->empty()) {
      control = std::make_unique<host::TestControl>(app, host::TestControlOptions{.socket_path = *path,
                                                                                 .clock = manual_clock});
      if (auto r = control->start(); !r) return fail_start(r.error().message());
    }
  }

  return app.run();
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--check-screen-permission") return 1;
  }
  return run();
}
