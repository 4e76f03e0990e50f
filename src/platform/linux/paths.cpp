// The folders of this process and the runtime folder's checks: the user's
// passwd entry and the file modes come from the system.
#include "platform/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "base/errno_text.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;


// Gives nothing both when the lookup fails and when the user has no entry: getpwuid_r then returns
// 0 but leaves `found` null.
std::optional<std::string> passwd_home(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_dir == nullptr) {
    return std::nullopt;
  }
  // The entry's strings lie in `buffer`, so the folder is copied before that goes away.
  return std::string(found->pw_dir);
}

}  // namespace

Result<Folders> process_folders() {
  const uid_t uid = ::geteuid();
  const EnvLookup env = [uid](std::string_view name) -> std::optional<std::string> {
    if (auto value = environment_variable(name)) return value;
    // Only HOME has a fallback; any other unset variable stays unset.
    if (name == "HOME") return passwd_home(uid);
    return std::nullopt;
  };
  return resolve_folders(env, uid);
}

Result<void> prepare_runtime_folder(const fs::path& folder) {
  std::error_code ec;
  if (folder.has_parent_path()) fs::create_directories(folder.parent_path(), ec);
  if (ec) return fail(fmt::format("failed to create runtime folder {}: {}", folder.string(), ec.message()));
  // An existing folder is accepted here because the checks below decide whether it can be used.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return fail(fmt::format("failed to create runtime folder {}: {}", folder.string(), errno_text(errno)));
  }
  struct stat info {};
  // lstat does not follow a final symbolic link, so a link to a directory is refused as not being
  // one.
  if (::lstat(folder.c_str(), &info) != 0) {
    return fail(fmt::format("failed to inspect runtime folder {}: {}", folder.string(), errno_text(errno)));
  }
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("runtime folder {} is not a directory", folder.string()));
  if (info.st_uid != ::geteuid()) {
    return fail(fmt::format("runtime folder {} is owned by another user", folder.string()));
  }
  // Any group or other bit is enough to refuse: 0750 leaves 050, while 0700 leaves 0.
  if ((info.st_mode & 077) != 0) {
    return fail(fmt::format("runtime folder {} is open to group or others", folder.string()));
  }
  return {};
}

}  // namespace tolvex::platform
