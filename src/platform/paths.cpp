#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kIdentifier = "com.tolvex.desktop";

std::string errno_text(int error) { return std::error_code(error, std::generic_category()).message(); }

// An XDG base folder: the variable when it holds an absolute path, otherwise
// the default under the home folder.
fs::path xdg_folder(const EnvLookup& env, std::string_view name, const fs::path& home,
                    std::string_view default_below_home) {
  if (auto value = env(name); value && !value->empty() && fs::path(*value).is_absolute()) return fs::path(*value);
  return home / default_below_home;
}

std::optional<std::string> passwd_home(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  return std::string(found->pw_dir);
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
    if (!root.is_absolute()) return fail(fmt::format("TOLVEX_HOME is not an absolute path: {}", *tolvex_home));
    folders.data = root / "data";
    folders.logs = root / "logs";
    folders.runtime = root / "run";
    folders.autostart = root / "config" / "autostart";
    folders.applications = root / "applications";
    return folders;
  }
  const fs::path data_home = xdg_folder(env, "XDG_DATA_HOME", home, ".local/share");
  folders.data = data_home / kIdentifier;
  folders.logs = xdg_folder(env, "XDG_STATE_HOME", home, ".local/state") / kIdentifier / "logs";
  folders.autostart = xdg_folder(env, "XDG_CONFIG_HOME", home, ".config") / "autostart";
  folders.applications = data_home / "applications";
  if (auto runtime = env("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && fs::path(*runtime).is_absolute()) {
    folders.runtime = fs::path(*runtime) / kIdentifier;
  } else {
    folders.runtime = fs::path("/tmp") / fmt::format("tolvex-{}", uid);
  }
  return folders;
}

Result<Folders> process_folders() {
  const uid_t uid = ::geteuid();
  const EnvLookup env = [uid](std::string_view name) -> std::optional<std::string> {
    if (auto value = environment_variable(name)) return value;
    if (name == "HOME") return passwd_home(uid);
    return std::nullopt;
  };
  return resolve_folders(env, uid);
}

Result<void> prepare_runtime_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(fmt::format("failed to create runtime folder {}: {}", folder.string(), ec.message()));
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("failed to create runtime folder {}: {}", folder.string(), errno_text(errno)));
  }
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail(fmt::format("failed to inspect runtime folder {}: {}", folder.string(), errno_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("runtime folder {} is not a directory", folder.string()));
  if (info.st_uid != ::geteuid()) {
    return fail(fmt::format("runtime folder {} is owned by another user", folder.string()));
  }
  if ((info.st_mode & 077) != 0) {
    return fail(fmt::format("runtime folder {} is open to group or others", folder.string()));
  }
  return {};
}

std::optional<std::string> environment_variable(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace tolvex::platform
