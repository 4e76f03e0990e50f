// platform/process: the process-level operating-system services the program's
// entry needs: the user id, the own executable, starting a detached program,
// a thread with a chosen stack size and the termination signals.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// The effective user id of this process.
[[nodiscard]] unsigned current_uid() noexcept;

// The absolute, resolved path of the running executable. Errors read
// "cannot read /proc/self/exe: <cause>".
[[nodiscard]] Result<std::filesystem::path> current_executable();

// Starts `executable` with `args` (argv[1..]) and returns without waiting
// for it. The child gets an empty signal mask and this process's environment.
// Errors read "cannot start <path>: <cause>".
[[nodiscard]] Result<void> spawn_detached(const std::filesystem::path& executable,
                                          const std::vector<std::string>& args);

// Runs `body` on a new thread named `name` (at most 15 bytes are used) with a
// stack of `stack_bytes`, and waits for it. Fails when the thread cannot be
// created.
//
//   auto r = platform::run_on_thread_with_stack("ctx-create", 8 << 20, [&] { context = make(); });
// Names the calling thread; the system keeps the first 15 bytes
// ("diarization-lifecycle" shows as "diarization-lif").
void set_current_thread_name(std::string_view name);

[[nodiscard]] Result<void> run_on_thread_with_stack(const std::string& name, std::size_t stack_bytes,
                                                    const std::function<void()>& body);

// SIGTERM and SIGINT, taken on a thread of their own instead of the default
// action, so that a session's log-out ends the program through its normal
// exit path.
//
// Threading: construct it on the main thread before any other thread exists
// (it blocks the two signals, and threads inherit the mask); `start` once.
// `on_signal` runs on the watcher's thread, once per signal received.
//
//   platform::TerminationSignals signals;          // first thing in main
//   signals.start([&](int) { app.exit(0); });
class TerminationSignals {
 public:
  TerminationSignals();
  ~TerminationSignals();
  TerminationSignals(const TerminationSignals&) = delete;
  TerminationSignals& operator=(const TerminationSignals&) = delete;

  void start(std::function<void(int signal)> on_signal);
};

}  // namespace tolvex::platform
