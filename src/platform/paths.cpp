/*
 * Computes the program's folder paths from environment variables read through a lookup function,
 * without touching the disk. A non-empty TOLVEX_HOME puts every folder below one root; otherwise
 * the folders follow the XDG variables, with defaults below HOME. HOME is checked first, so it
 * must be absolute even when TOLVEX_HOME decides all the paths.
 */
#include "platform/paths.h"

#include <cstdlib>

#include <fmt/format.h>

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentifier = "com.tolvex.desktop";

// An XDG base folder: the variable when it holds an absolute path, otherwise
// the default under the home folder.
fs::path xdg_folder(const EnvLookup& env, std::string_view name, const fs::path& home,
                    std::string_view default_below_home) {
  if (auto value = env(name); value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  return home / default_below_home;
}

}  // namespace

Result<Folders> resolve_folders(const EnvLookup& env, unsigned uid) {
  const auto home_value = env("HOME");
  if (!home_value || home_value->empty()) return fail("HOME is not set");
  const fs::path home(*home_value);
  if (!home.is_absolute()) return fail(fmt::format("HOME is not an absolute path: {}", *home_value));

  Folders folders;
  folders.profile = home;
  if (auto tolvex_home = env("TOLVEX_HOME"); tolvex_home && !tolvex_home->empty()) {
    const fs::path root(*tolvex_home);
    // An error, unlike a relative XDG variable: falling back here would put the files in the
    // user's ordinary folders.
    if (!root.is_absolute()) return fail(fmt::format("TOLVEX_HOME is not an absolute path: {}", *tolvex_home));
    folders.data = root / "data";
    folders.logs = root / "logs";
    folders.runtime = root / "run";
    folders.autostart = root / "config" / "autostart";
    folders.applications = root / "applications";
    // The home the kept recordings go below (<profile>/Documents/Tolvex):
    // with TOLVEX_HOME nothing is written outside it.
    folders.profile = root / "home";
    return folders;
  }
  const fs::path data_home = xdg_folder(env, "XDG_DATA_HOME", home, ".local/share");
  folders.data = data_home / kIdentifier;
  folders.logs = xdg_folder(env, "XDG_STATE_HOME", home, ".local/state") / kIdentifier / "logs";
  // Autostart and applications are folders the desktop shares among programs, so they get no
  // identifier below them.
  folders.autostart = xdg_folder(env, "XDG_CONFIG_HOME", home, ".config") / "autostart";
  folders.applications = data_home / "applications";
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    folders.runtime = fs::path(*runtime) / kIdentifier;
  } else {
    // /tmp is common to all users, so the uid keeps their folders apart: uid 1000 gives
    // /tmp/tolvex-1000.
    folders.runtime = fs::path("/tmp") / fmt::format("tolvex-{}", uid);
  }
  return folders;
}

std::optional<std::string> environment_variable(std::string_view name) {
  // The copy supplies the terminating zero that getenv needs and a string_view does not promise.
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tolvex::platform
