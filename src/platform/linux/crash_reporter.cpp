// The crash reporter on Linux: a socketpair to the reporter process started
// with posix_spawn, sigaction handlers on an alternate stack, backtrace() and
// backtrace_symbols_fd() for the frames.
#include "platform/crash_handlers.h"
#include "base/errno_text.h"
#include "platform/linux/detail/spawn.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace tolvex::platform {

namespace {

constexpr std::array kFatalSignals = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
// The reporter's end of the socket in the reporter process.
constexpr int kChildFd = 3;
constexpr int kMaxFrames = 128;

// State the handler reads; written once by start() before the handlers are
// installed.
std::atomic<int> g_fd{-1};
std::atomic_flag g_reported = ATOMIC_FLAG_INIT;
char g_header[4096 + 64];
std::size_t g_header_length = 0;  // "exe <path>\nframes\n"
alignas(16) char g_alt_stack[64 * 1024];

void write_all(int fd, const char* data, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::write(fd, data, length);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    length -= static_cast<std::size_t>(n);
  }
}

// Async-signal-safe: fixed buffers, write(2), backtrace() (preloaded by
// start()), close(2) and sigaction(2).
void on_fatal_signal(int signal) {
  const int saved_errno = errno;
  if (!g_reported.test_and_set()) {
    const int fd = g_fd.load();
    if (fd >= 0) {
      // A reporter that is already gone must not turn this into SIGPIPE.
      struct sigaction ignore {};
      ignore.sa_handler = SIG_IGN;
      ::sigaction(SIGPIPE, &ignore, nullptr);
      char line[32] = "signal ";
      auto [end, ec] = std::to_chars(line + 7, line + sizeof line - 1, signal);
      (void)ec;
      *end++ = '\n';
      write_all(fd, line, static_cast<std::size_t>(end - line));
      write_all(fd, g_header, g_header_length);
      void* frames[kMaxFrames];
      const int count = ::backtrace(frames, kMaxFrames);
      ::backtrace_symbols_fd(frames, count, fd);
      ::close(fd);
    }
  }
  // The default action ends the process once this handler returns: the
  // signal is blocked while it runs, so the raised one stays pending; a
  // fault would also recur at the faulting instruction.
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  ::sigaction(signal, &default_action, nullptr);
  ::raise(signal);
  errno = saved_errno;
}


}  // namespace

std::string fatal_signal_name(int signal) {
  switch (signal) {
    case SIGSEGV: return "SIGSEGV";
    case SIGABRT: return "SIGABRT";
    case SIGBUS: return "SIGBUS";
    case SIGFPE: return "SIGFPE";
    case SIGILL: return "SIGILL";
    default: return "signal " + std::to_string(signal);
  }
}

std::optional<CrashRecord> parse_crash_record(std::string_view text) {
  auto next_line = [&text]() -> std::optional<std::string_view> {
    auto end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    return line;
  };
  auto signal_line = next_line();
  if (!signal_line || !signal_line->starts_with("signal ")) return std::nullopt;
  CrashRecord record;
  std::string_view number = signal_line->substr(7);
  auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), record.signal);
  if (ec != std::errc() || ptr != number.data() + number.size() || record.signal <= 0) return std::nullopt;
  record.signal_name = fatal_signal_name(record.signal);
  auto exe_line = next_line();
  if (!exe_line || !exe_line->starts_with("exe ")) return std::nullopt;
  record.executable = std::string(exe_line->substr(4));
  auto frames_line = next_line();
  if (!frames_line || *frames_line != "frames") return std::nullopt;
  // A last frame cut off by the parent's death is dropped.
  while (auto frame = next_line()) {
    if (!frame->empty()) record.frames.emplace_back(*frame);
  }
  return record;
}

Result<std::unique_ptr<CrashReporter>> CrashReporter::start(const std::filesystem::path& executable,
                                                            const std::vector<std::string>& args) {
  auto failed = [](std::string_view cause) { return fail("cannot start the crash reporter: " + std::string(cause)); };
  if (g_fd.load() >= 0) return failed("already running");
  const std::string exe = executable.string();
  constexpr std::string_view kExe = "exe ";
  constexpr std::string_view kFrames = "\nframes\n";
  if (exe.size() + kExe.size() + kFrames.size() > sizeof g_header) return failed("executable path too long");

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return failed(errno_text(errno));
  // Only the reporter reads; the watched process only writes.
  (void)::shutdown(fds[0], SHUT_RD);

  linux_impl::SpawnRequest request{.program = exe, .argv = {exe}};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  const std::string fd_assignment = std::string(kCrashReporterFdVariable) + "=";
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with(fd_assignment)) request.environment.emplace_back(*e);
  }
  request.environment.push_back(fd_assignment + std::to_string(kChildFd));
  request.handed_fds = {{fds[1], kChildFd}};
  auto spawned = linux_impl::spawn_program(request);
  ::close(fds[1]);
  if (!spawned) {
    ::close(fds[0]);
    return failed(spawned.error().message());
  }

  std::memcpy(g_header, kExe.data(), kExe.size());
  std::memcpy(g_header + kExe.size(), exe.data(), exe.size());
  std::memcpy(g_header + kExe.size() + exe.size(), kFrames.data(), kFrames.size());
  g_header_length = kExe.size() + exe.size() + kFrames.size();
  // The first backtrace() loads the unwinder; that must not happen inside a
  // signal handler.
  void* warm[1];
  (void)::backtrace(warm, 1);
  g_fd.store(fds[0]);

  // A stack overflow leaves no stack for the handler on this thread.
  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  (void)::sigaltstack(&alt, nullptr);
  struct sigaction action {};
  action.sa_handler = on_fatal_signal;
  action.sa_flags = SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (int signal : kFatalSignals) sigaddset(&action.sa_mask, signal);
  for (int signal : kFatalSignals) ::sigaction(signal, &action, nullptr);
  return std::unique_ptr<CrashReporter>(new CrashReporter(*spawned, fds[0]));
}

CrashReporter::~CrashReporter() {
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  for (int signal : kFatalSignals) ::sigaction(signal, &default_action, nullptr);
  if (g_fd.exchange(-1) >= 0) ::close(fd_);
  (void)::waitpid(pid_, nullptr, 0);
}

std::optional<CrashRecord> wait_for_parent_crash() {
  const char* value = std::getenv(std::string(kCrashReporterFdVariable).c_str());
  if (value == nullptr) return std::nullopt;
  int fd = -1;
  const std::string_view text(value);
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fd);
  if (ec != std::errc() || ptr != text.data() + text.size() || fd < 0) return std::nullopt;
  std::string received;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    received.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return parse_crash_record(received);
}

}  // namespace tolvex::platform
