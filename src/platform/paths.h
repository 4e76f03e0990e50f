// platform: the operating-system interfaces. This unit owns the one resolver
// of the program's folders (data, logs, runtime, autostart entries, desktop
// entries, profile), which every module and platform implementation uses.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::platform {

// Looks up an environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment's value of `name`; nullopt when it is unset.
[[nodiscard]] std::optional<std::string> environment_variable(std::string_view name);

// The program's folders. Resolving computes paths only; nothing is created.
//
// Without TOLVEX_HOME (XDG rules: an unset, empty or relative XDG variable
// falls back to its default under $HOME):
//   data          $XDG_DATA_HOME/com.tolvex.desktop    (~/.local/share/com.tolvex.desktop)
//   logs          $XDG_STATE_HOME/com.tolvex.desktop/logs  (~/.local/state/com.tolvex.desktop/logs)
//   runtime       $XDG_RUNTIME_DIR/com.tolvex.desktop  (/tmp/tolvex-<uid> when unset)
//   autostart     $XDG_CONFIG_HOME/autostart           (~/.config/autostart)
//   applications  $XDG_DATA_HOME/applications          (~/.local/share/applications)
// With TOLVEX_HOME (absolute): data, logs, run, config/autostart,
// applications and home (the profile folder) under it, so an instance shares
// nothing with another and writes nothing outside it.
// The profile folder (below which kept recordings go, Documents/Tolvex) is
// $HOME without TOLVEX_HOME.
struct Folders {
  std::filesystem::path data;
  std::filesystem::path logs;
  std::filesystem::path runtime;
  std::filesystem::path autostart;
  std::filesystem::path applications;
  std::filesystem::path profile;
};

// Resolves the folders from `env` for the user `uid`. Fails when HOME is unset
// or relative, or TOLVEX_HOME is set but not absolute. Pure; any thread.
//
//   auto folders = platform::resolve_folders(env, uid);
//   if (!folders) return fail(folders.error());
[[nodiscard]] Result<Folders> resolve_folders(const EnvLookup& env, unsigned uid);

// The folders of this process: its environment (HOME falls back to the
// user's passwd entry) and its effective user.
[[nodiscard]] Result<Folders> process_folders();

// Creates the runtime folder (mode 0700, parents as needed) or checks the
// existing one. Refused when it is not a directory, is owned by another user
// or is open to group or others.
[[nodiscard]] Result<void> prepare_runtime_folder(const std::filesystem::path& folder);

}  // namespace tolvex::platform
