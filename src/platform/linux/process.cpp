// Process-level services on Linux: /proc/self/exe, posix_spawn, pthread
// attributes and sigwait for the termination signals.
#include "platform/process.h"
#include "base/errno_text.h"
#include "platform/linux/detail/spawn.h"
#include "runtime/threads.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

extern char** environ;

namespace tolvex::platform {

namespace {

// The one set used for blocking, for waiting and for the reset in spawned children, so the three
// stay in step.
sigset_t termination_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

struct ThreadBody {
  const std::function<void()>* body;
};

// Runs the body through a pointer into the creator's stack, which holds because
// run_on_thread_with_stack joins before it returns.
void* thread_entry(void* arg) {
  auto* body = static_cast<ThreadBody*>(arg);
  (*body->body)();
  return nullptr;
}

}  // namespace

// The effective user, which decides access rights, and not the real one.
unsigned current_uid() noexcept { return static_cast<unsigned>(::geteuid()); }

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail("cannot read /proc/self/exe: " + ec.message());
  return path;
}

// The executable is also passed as argv[0], ahead of the given arguments. The request sets no
// environment, so the child inherits ours. The pid is dropped: the caller learns only whether the
// start worked.
Result<void> spawn_detached(const std::filesystem::path& executable, const std::vector<std::string>& args) {
  linux_impl::SpawnRequest request{.program = executable.string(), .argv = {executable.string()}};
  request.argv.insert(request.argv.end(), args.begin(), args.end());
  auto pid = linux_impl::spawn_program(request);
  if (!pid) return std::unexpected(pid.error());
  return {};
}

void set_current_thread_name(std::string_view name) {
  // The copy also supplies the closing zero, which a string_view need not have.
  const std::string cut(name.substr(0, 15));  // the system keeps 15 bytes and the end
  (void)pthread_setname_np(pthread_self(), cut.c_str());
}

namespace {
// The runtime names its threads through this layer; installed before main, so
// before any thread the program starts.
[[maybe_unused]] const bool g_thread_namer_installed = [] {
  runtime::set_thread_namer(&set_current_thread_name);
  return true;
}();
}  // namespace

// Blocks until the body has run on a thread with the asked stack size, so the body may use the
// caller's locals by reference.
Result<void> run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                      const std::function<void()>& body) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return fail("pthread_attr_init: " + errno_text(rc));
  // Sizes below the system's minimum are refused here, before any thread exists.
  if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
    pthread_attr_destroy(&attr);
    return fail("pthread_attr_setstacksize: " + errno_text(rc));
  }
  ThreadBody arg{&body};
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, thread_entry, &arg);
  // The attributes matter only during creation, so they can go whether or not it worked.
  pthread_attr_destroy(&attr);
  if (rc != 0) return fail("pthread_create: " + errno_text(rc));
  (void)pthread_setname_np(thread, name.substr(0, 15).c_str());
  pthread_join(thread, nullptr);
  return {};
}

namespace {

// Threads that libraries start before main (a web engine's allocator starts
// one at load time) do not inherit the blocked mask, so a termination signal
// may land on one of them. The handler hands it on to the waiting thread, or
// keeps it until that thread exists.
std::atomic<bool> waiter_running{false};
// Written before waiter_running becomes true and read by the handler only after it sees true.
pthread_t waiter_thread;
// Zero means none. There is one slot, so a later signal replaces an earlier one.
volatile std::sig_atomic_t pending_signal = 0;

// Runs in signal context, so it is limited to an atomic load, pthread_kill and a plain store. The
// waiter has these signals blocked, so a forwarded one stays pending there until sigwait takes it.
extern "C" void forward_termination(int signal) {
  if (waiter_running.load()) {
    pthread_kill(waiter_thread, signal);
  } else {
    pending_signal = signal;
  }
}

}  // namespace

// Construct this before starting other threads: a new thread inherits its creator's mask, and
// sigwait needs the signals blocked.
TerminationSignals::TerminationSignals() {
  sigset_t set = termination_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  struct sigaction action {};
  action.sa_handler = forward_termination;
  sigemptyset(&action.sa_mask);
  // Lets restartable system calls on the interrupted thread carry on instead of failing with
  // EINTR.
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGTERM, SIGINT}) {
    if (sigismember(&set, signal) == 1) sigaction(signal, &action, nullptr);
  }
}

TerminationSignals::~TerminationSignals() = default;

// The waiter is detached and loops for the life of the process, so it shares ownership of the
// handler. The handler runs on an ordinary thread and not in signal context, so it may lock and
// allocate.
void TerminationSignals::start(std::function<void(int)> on_signal) {
  auto handler = std::make_shared<std::function<void(int)>>(std::move(on_signal));
  std::thread waiter([handler] {
    runtime::name_this_thread("signal-wait");
    sigset_t set = termination_set();
    for (;;) {
      int signal = 0;
      if (sigwait(&set, &signal) != 0) continue;
      (*handler)(signal);
    }
  });
  // The order matters: the handle is stored before the flag that lets the handler use it, then a
  // signal kept from earlier is sent on. The handle is taken before detach, which gives it up.
  waiter_thread = waiter.native_handle();
  waiter_running.store(true);
  if (int signal = pending_signal; signal != 0) pthread_kill(waiter_thread, signal);
  waiter.detach();
}

}  // namespace tolvex::platform

namespace tolvex::platform::linux_impl {

Result<pid_t> spawn_program(const SpawnRequest& request) {
  // The arrays borrow the request's strings, which outlive the call, and end with the null pointer
  // that exec expects.
  auto pointers = [](const std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (const auto& text : texts) out.push_back(const_cast<char*>(text.c_str()));
    out.push_back(nullptr);
    return out;
  };
  auto argv = pointers(request.argv);
  auto envp = pointers(request.environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Starts past the standard streams and ends one above the highest target. With targets 3 and 5
  // it becomes 6, so everything from 6 up is closed in the child. The actions run in the order
  // added, so a pair's target must not be the source of a later pair.
  int first_closed = 3;
  for (const auto& [ours, theirs] : request.handed_fds) {
    // dup2 clears close-on-exec on the target (also when the numbers match).
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
    first_closed = std::max(first_closed, theirs + 1);
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);
  if (request.quiet) {
    for (int fd : {STDOUT_FILENO, STDERR_FILENO}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0);
  }

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty;
  sigemptyset(&empty);
  // The signal mask survives exec. Without an empty one the child would start with the termination
  // signals blocked.
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults = termination_set();
  // An ignored signal also stays ignored across exec, so SIGPIPE is put back to its default as
  // well.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  // An empty environment means ours, not a child without variables.
  char* const* env = request.environment.empty() ? environ : envp.data();
  pid_t pid = 0;
  // A bare name such as "tool" is looked up in PATH; "/usr/bin/tool" is used as given.
  const int rc = request.program.find('/') == std::string::npos
                     ? ::posix_spawnp(&pid, request.program.c_str(), &actions, &attr, argv.data(), env)
                     : ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), env);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number, so the text comes from rc and not from errno.
  if (rc != 0) return fail("cannot start " + request.program + ": " + errno_text(rc));
  return pid;
}

}  // namespace tolvex::platform::linux_impl
