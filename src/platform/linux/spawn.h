// platform/linux: the one way the program starts other programs.
#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace tolvex::platform::linux_impl {

// What a child is started with: the program (looked up on PATH when it holds
// no "/"), its argument vector (argv[0] first), the environment (empty: the
// own environment) and optional file actions.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  const posix_spawn_file_actions_t* file_actions = nullptr;
};

// Starts the child with no blocked signals and SIGTERM, SIGINT and SIGPIPE at
// their default action (the program blocks the first two for its signal
// watcher and may ignore SIGPIPE; a child must not inherit that). No shell is
// involved. Fails with "cannot start <program>: <reason>".
[[nodiscard]] Result<pid_t> spawn_program(const SpawnRequest& request);

}  // namespace tolvex::platform::linux_impl
