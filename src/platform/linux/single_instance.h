// platform/linux: single instance over flock(2) on a lock file and an
// AF_UNIX stream socket, both per user and per TOLVEX_HOME.
#pragma once

#include <filesystem>
#include <thread>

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

// The lock is an exclusive flock on the lock file, held for the life of the
// primary and freed by the kernel when the process dies, so a stale lock never
// blocks a start. A later start connects to the socket, sends its working
// folder and arguments, and waits for the primary's acknowledgement. Both
// sides check the peer's user id (SO_PEERCRED) and refuse another user.
class LinuxSingleInstance final : public SingleInstance {
 public:
  LinuxSingleInstance(Folders folders, unsigned uid);
  ~LinuxSingleInstance() override;
  LinuxSingleInstance(const LinuxSingleInstance&) = delete;
  LinuxSingleInstance& operator=(const LinuxSingleInstance&) = delete;

  [[nodiscard]] Result<AcquireOutcome> acquire(const StartRequest& self, Handler on_second_start) override;
  void release() override;
  [[nodiscard]] bool holds_lock() const override;

 private:
  [[nodiscard]] Result<void> serve(Handler handler);
  // True when handed over, false when nobody listens on the socket.
  [[nodiscard]] Result<bool> hand_over(const StartRequest& self);
  void listen_loop(Handler handler);

  Folders folders_;
  unsigned uid_;
  SingleInstancePaths paths_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  std::thread listener_;
};

}  // namespace tolvex::platform::linux_impl
