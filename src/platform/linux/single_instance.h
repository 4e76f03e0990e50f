// platform/linux: single instance over flock(2) on a lock file and an
// AF_UNIX stream socket, both per user and per TOLVEX_HOME.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "platform/paths.h"
#include "platform/single_instance.h"

namespace tolvex::platform::linux_impl {

// Longest socket path that fits sockaddr_un with its terminating zero.
inline constexpr std::size_t kMaxSocketPathBytes = 107;

// Where the lock file and the socket live for `folders` and user `uid`.
// The socket is `<runtime>/single-instance.sock`; when that path would exceed
// kMaxSocketPathBytes it is `/tmp/tolvex-<uid>/si-<first 16 hex digits of the
// SHA-256 of the data folder>.sock`, still distinct per TOLVEX_HOME.
struct SingleInstancePaths {
  std::filesystem::path lock_file;
  std::filesystem::path socket;
};
[[nodiscard]] SingleInstancePaths single_instance_paths(const Folders& folders, unsigned uid);

// The single instance of this system. The lock is an exclusive flock on the lock file, held for the life of the
// primary and freed by the kernel when the process dies, so a stale lock never
// blocks a start. A later start connects to the socket, sends its working
// folder and arguments, and waits for the primary's acknowledgement. Both
// sides check the peer's user id (SO_PEERCRED) and refuse another user.
[[nodiscard]] std::unique_ptr<SingleInstance> make_single_instance(Folders folders, unsigned uid);

}  // namespace tolvex::platform::linux_impl
