/*
 * Decides whether this process becomes the primary instance or hands its start over to one already
 * running. acquire() tries the lock in a loop: the winner goes through serve(), which binds the
 * socket and starts a listener thread, while a loser goes through hand_over(), which sends its
 * working folder and arguments and waits for a one-byte answer. The listener thread decodes what
 * arrives and runs the handler itself. It shares the descriptor members with the owning object, so
 * they are set before it starts and closed only after release() has woken it through a pipe and
 * joined it.
 */
#include "platform/linux/single_instance.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/errno_text.h"
#include "log/log.h"
#include "runtime/threads.h"

namespace tolvex::platform::linux_impl {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tolvex_desktop::platform::single_instance";
// 1 MiB. receive_request() compares after appending a chunk, so a request of exactly 1048576 bytes
// still passes.
constexpr std::size_t kMaxRequestBytes = 1 << 20;
// A start that finds the lock taken but no socket yet (the primary is between
// taking the lock and listening, or just ended) tries again this many times.
constexpr int kHandOverAttempts = 200;
// With 200 attempts and no pause before the first, the pauses add up to 199 * 10 ms, just under 2
// seconds.
constexpr auto kRetryPause = std::chrono::milliseconds(10);
constexpr char kAck = 'A';


// Each digest byte gives two digits, so 16 digits use the first 8 bytes. For an odd count the loop
// overshoots by one digit and the resize cuts it: 5 digits come from 3 bytes.
std::string sha256_hex_prefix(std::string_view text, std::size_t hex_digits) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length && hex.size() < hex_digits; ++i) hex += fmt::format("{:02x}", digest[i]);
  hex.resize(hex_digits);
  return hex;
}

// Sole owner of a descriptor, closed on every way out of a scope. Copying is deleted because two
// owners would close the same number twice; release() gives the descriptor up without closing it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The address starts zeroed and the text is at most 107 bytes, so the byte after the copied path
// is already the terminating zero.
Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() > kMaxSocketPathBytes) return fail(fmt::format("socket path too long: {}", text));
  std::memcpy(address.sun_path, text.data(), text.size());
  return address;
}

// The kernel recorded these credentials when the peer connected or, seen from the connecting side,
// when the other process called listen(). The peer does not supply them in its message.
Result<unsigned> peer_uid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
    return fail(fmt::format("failed to read peer credentials: {}", errno_text(errno)));
  }
  return static_cast<unsigned>(credentials.uid);
}

// send() may take only part of the bytes, so the loop drops what was taken and goes on.
// MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE, and hand_over() reads that
// errno after a false.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// Request on the wire: the working folder, then each argument, each followed
// by a zero byte (none of them can contain one); the sender then shuts down
// its writing side.
std::string encode(const StartRequest& request) {
  // Working folder "/a" with the one argument "x" becomes 5 bytes: "/a", zero, "x", zero. An empty
  // argument survives as a lone zero byte.
  std::string bytes = request.cwd;
  bytes += '\0';
  for (const auto& arg : request.args) {
    bytes += arg;
    bytes += '\0';
  }
  return bytes;
}

Result<StartRequest> decode(std::string_view bytes) {
  // The final zero byte guarantees that find() below succeeds for every field, so end + 1 never
  // runs past the text. It also rejects a request cut off inside a field.
  if (bytes.empty() || bytes.back() != '\0') return fail("malformed start request");
  StartRequest request;
  bool first = true;
  while (!bytes.empty()) {
    auto end = bytes.find('\0');
    std::string field(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (first) {
      request.cwd = std::move(field);
      first = false;
    } else {
      request.args.push_back(std::move(field));
    }
  }
  return request;
}

// The stream carries no length: the request ends when the sender shuts down its writing side and
// recv() returns 0. A receive timeout set on the socket shows up here as an error.
Result<std::string> receive_request(int fd) {
  std::string bytes;
  std::array<char, 4096> chunk{};
  for (;;) {
    ssize_t got = ::recv(fd, chunk.data(), chunk.size(), 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(fmt::format("failed to read start request: {}", errno_text(errno)));
    if (got == 0) return bytes;
    bytes.append(chunk.data(), static_cast<std::size_t>(got));
    if (bytes.size() > kMaxRequestBytes) return fail("start request too large");
  }
}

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
  // Needs the lock to be held already, since it removes whatever socket file is at the path. On
  // failure acquire() calls release() to give the lock back.
  [[nodiscard]] Result<void> serve(Handler handler);
  // True when handed over, false when nobody listens on the socket.
  [[nodiscard]] Result<bool> hand_over(const StartRequest& self);
  void listen_loop(Handler handler);

  Folders folders_;
  // Both sides compare the peer's user id with this one.
  unsigned uid_;
  SingleInstancePaths paths_;
  // -1 means not held; holds_lock() reads nothing else.
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  // release() writes a byte to this pipe to end the listener's poll(), which has no timeout.
  int wake_read_fd_ = -1;
  int wake_write_fd_ = -1;
  std::thread listener_;
};

}  // namespace

SingleInstancePaths single_instance_paths(const Folders& folders, unsigned uid) {
  SingleInstancePaths paths;
  paths.lock_file = folders.runtime / "single-instance.lock";
  paths.socket = folders.runtime / "single-instance.sock";
  // "/single-instance.sock" takes 21 bytes, so a runtime folder of 86 bytes just fits at 107 and
  // one of 87 needs the short path. The lock file stays in the runtime folder either way.
  if (paths.socket.native().size() > kMaxSocketPathBytes) {
    paths.socket = fs::path(fmt::format("/tmp/tolvex-{}", uid)) /
                   fmt::format("si-{}.sock", sha256_hex_prefix(folders.data.native(), 16));
  }
  return paths;
}

LinuxSingleInstance::LinuxSingleInstance(Folders folders, unsigned uid)
    : folders_(std::move(folders)), uid_(uid), paths_(single_instance_paths(folders_, uid_)) {}

// The listener must be joined before its std::thread member is destroyed, or the process would
// terminate.
LinuxSingleInstance::~LinuxSingleInstance() { release(); }

bool LinuxSingleInstance::holds_lock() const { return lock_fd_ >= 0; }

Result<AcquireOutcome> LinuxSingleInstance::acquire(const StartRequest& self, Handler on_second_start) {
  // A second flock through a new descriptor would conflict with our own lock, and the process
  // would hand its start over to itself.
  if (holds_lock()) return fail("single instance already acquired");
  if (auto r = prepare_runtime_folder(folders_.runtime); !r) return fail(r.error());
  // True only for the short path under /tmp, whose folder has to be prepared as well.
  if (paths_.socket.parent_path() != folders_.runtime) {
    if (auto r = prepare_runtime_folder(paths_.socket.parent_path()); !r) return fail(r.error());
  }

  for (int attempt = 0; attempt < kHandOverAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kRetryPause);
    // Opened anew on each attempt and closed by Fd when the lock is taken. O_CLOEXEC keeps started
    // programs from inheriting the descriptor, which would hold the lock after this process ends.
    Fd lock(::open(paths_.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0) {
      return fail(fmt::format("failed to open {}: {}", paths_.lock_file.native(), errno_text(errno)));
    }
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      lock_fd_ = lock.release();
      if (auto r = serve(std::move(on_second_start)); !r) {
        release();
        return fail(r.error());
      }
      return AcquireOutcome::primary;
    }
    // EWOULDBLOCK means another holder; other errors would not be cured by trying again.
    if (errno != EWOULDBLOCK) {
      return fail(fmt::format("failed to lock {}: {}", paths_.lock_file.native(), errno_text(errno)));
    }
    auto reached = hand_over(self);
    // Only a missing listener is retried. A refusal or a socket of another user ends the start at
    // once.
    if (!reached) return fail(reached.error().with_context("failed to hand over to the running instance"));
    if (*reached) return AcquireOutcome::handed_over;
  }
  return fail(fmt::format("failed to reach the running instance at {}", paths_.socket.native()));
}

Result<void> LinuxSingleInstance::serve(Handler handler) {
  auto address = socket_address(paths_.socket);
  if (!address) return fail(address.error());
  // A socket left by an instance that died is stale: we hold the lock now.
  ::unlink(paths_.socket.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(fmt::format("failed to create socket: {}", errno_text(errno)));
  // bind() creates the socket file and fails if the path exists, which is why the old one is
  // removed first.
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return fail(fmt::format("failed to listen on {}: {}", paths_.socket.native(), errno_text(errno)));
  }
  std::array<int, 2> wake{};
  if (::pipe2(wake.data(), O_CLOEXEC) != 0) return fail(fmt::format("failed to create pipe: {}", errno_text(errno)));
  // The members are filled only after the last call that reports failure, and before the thread
  // starts, because the thread reads them.
  listen_fd_ = listener.release();
  wake_read_fd_ = wake[0];
  wake_write_fd_ = wake[1];
  // The thread uses this object through `this`, so the object must outlive it; the join in
  // release() ensures that.
  listener_ = std::thread([this, handler = std::move(handler)] {
    runtime::name_this_thread("single-instance");
    listen_loop(handler);
  });
  return {};
}

void LinuxSingleInstance::listen_loop(Handler handler) {
  for (;;) {
    std::array<pollfd, 2> fds{{{listen_fd_, POLLIN, 0}, {wake_read_fd_, POLLIN, 0}}};
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      log::error(kTarget, "single-instance poll failed: {}", errno_text(errno));
      return;
    }
    // The wake pipe is looked at first, so a release wins over connections that are still waiting.
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0) continue;
    auto uid = peer_uid(peer.get());
    // Unreadable credentials count as a foreign user. The connection closes without an
    // acknowledgement, which the sender takes as a refusal.
    if (!uid || *uid != uid_) {
      log::warn(kTarget, "refused a single-instance connection from another user");
      continue;
    }
    // A peer that stalls must not hold the channel for ever.
    timeval timeout{5, 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto bytes = receive_request(peer.get());
    if (!bytes) {
      log::warn(kTarget, "{}", bytes.error().message());
      continue;
    }
    auto request = decode(*bytes);
    if (!request) {
      log::warn(kTarget, "{}", request.error().message());
      continue;
    }
    // Acknowledged before the handler runs, so the second start can end without waiting for the
    // handler's work.
    send_all(peer.get(), std::string_view(&kAck, 1));
    peer.reset();
    // Runs on the listener thread. Further connections wait in the backlog until it returns, and
    // it must not call release(), which would join the thread from within itself.
    if (handler) handler(std::move(*request));
  }
}

Result<bool> LinuxSingleInstance::hand_over(const StartRequest& self) {
  auto address = socket_address(paths_.socket);
  if (!address) return fail(address.error());
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(fmt::format("failed to create socket: {}", errno_text(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0) {
    // Not listening (yet, or any more): the caller tries the lock again.
    if (errno == ENOENT || errno == ECONNREFUSED || errno == EAGAIN) return false;
    return fail(fmt::format("failed to connect to {}: {}", paths_.socket.native(), errno_text(errno)));
  }
  auto uid = peer_uid(fd.get());
  if (!uid) return fail(uid.error());
  if (*uid != uid_) return fail(fmt::format("{} belongs to another user", paths_.socket.native()));
  // Shutting down the writing side marks the end of the request. Without it the primary would keep
  // reading until its timeout while we wait for the answer.
  if (!send_all(fd.get(), encode(self)) || ::shutdown(fd.get(), SHUT_WR) != 0) {
    // The running instance closes a connection it refuses, possibly before
    // the request is written.
    if (errno == EPIPE || errno == ECONNRESET) return fail("the running instance refused the start request");
    return fail(fmt::format("failed to send start request: {}", errno_text(errno)));
  }
  char ack = 0;
  ssize_t got = 0;
  do {
    got = ::recv(fd.get(), &ack, 1, 0);
  } while (got < 0 && errno == EINTR);
  // A primary that drops the request closes the connection, so recv() returns 0 here rather than
  // the acknowledgement byte.
  if (got != 1 || ack != kAck) return fail("the running instance refused the start request");
  return true;
}

void LinuxSingleInstance::release() {
  // The checks here and below make a repeated call, or one before acquire(), do nothing.
  if (wake_write_fd_ >= 0) {
    char byte = 1;
    [[maybe_unused]] auto written = ::write(wake_write_fd_, &byte, 1);
  }
  // Waits for a handler that is still running. Closing the descriptors before this would pull them
  // from under the listener's poll().
  if (listener_.joinable()) listener_.join();
  // Removed while the lock is still held. After the unlock a new primary may already have bound
  // its own socket at this path, and this would delete it.
  if (listen_fd_ >= 0) ::unlink(paths_.socket.c_str());
  close_fd(listen_fd_);
  close_fd(wake_read_fd_);
  close_fd(wake_write_fd_);
  close_fd(lock_fd_);
}

// Only works out the paths; no folder, lock or socket is touched before acquire().
std::unique_ptr<SingleInstance> make_single_instance(Folders folders, unsigned uid) {
  return std::make_unique<LinuxSingleInstance>(std::move(folders), uid);
}

}  // namespace tolvex::platform::linux_impl
