// platform/linux/detail: the one way the program starts other programs.
// Private to the Linux implementation.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tolvex::platform::linux_impl {

// What a child is started with: the program (looked up on PATH when it holds
// no "/"), its argument vector (argv[0] first), the environment (empty: the
// own environment) and the descriptors it is handed, each as (descriptor of
// ours, number in the child) with the numbers from 3 up.
struct SpawnRequest {
  std::string program;
  std::vector<std::string> argv;
  std::vector<std::string> environment;
  std::vector<std::pair<int, int>> handed_fds;
  // Standard output and error go to /dev/null instead of ours: for a child
  // whose output, and that of whatever it starts, must not reach our log.
  bool quiet = false;
};

// Starts the child with no blocked signals and SIGTERM, SIGINT and SIGPIPE at
// their default action (the program blocks the first two for its signal
// watcher and may ignore SIGPIPE; a child must not inherit that). The child
// keeps standard input, output (unless quiet) and error (unless quiet) and the handed descriptors; every
// other descriptor is closed in it, whatever its close-on-exec flag (the
// network library opens its sockets without it), so a child never holds our
// listening sockets, connections or locks. No shell is involved. Fails with
// "cannot start <program>: <reason>".
[[nodiscard]] Result<pid_t> spawn_program(const SpawnRequest& request);

}  // namespace tolvex::platform::linux_impl
