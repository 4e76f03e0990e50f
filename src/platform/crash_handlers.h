// platform/crash_handlers: the operating-system side of the out-of-process
// crash reporter. The watched process spawns the reporter process connected
// by a socket and installs fatal-signal handlers that write a crash record
// (signal, executable, stack frames) to it; the reporter process waits on the
// socket until its parent is gone and then reads what it received.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// What a crashed process reports about itself.
struct CrashRecord {
  int signal = 0;
  std::string signal_name;  // "SIGSEGV", "SIGABRT", "SIGBUS", "SIGFPE", "SIGILL"
  std::string executable;
  // One line per frame, innermost (the signal handler) first, as the C
  // library's symbolizer writes them: "module(symbol+0xoff)[0xaddr]".
  std::vector<std::string> frames;
};

// The name of a fatal signal this reporter handles, else "signal <n>".
[[nodiscard]] std::string fatal_signal_name(int signal);

// The record text a crashing process writes: "signal <n>", "exe <path>",
// "frames" and then one frame per line. None when the text does not begin
// with a complete header (the parent died while writing, or never crashed).
[[nodiscard]] std::optional<CrashRecord> parse_crash_record(std::string_view text);

// The watched side: the reporter process and the fatal-signal handlers
// (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL). On the first fatal signal the
// handler writes the record with async-signal-safe calls only, closes the
// socket and lets the signal's default action end the process, so the exit
// status still names the signal. Dropping the handle restores the default
// handlers, closes the socket (the reporter then exits) and reaps the
// reporter.
//
// Threading: at most one per process; start it on the main thread. The
// handlers run on whichever thread receives the signal.
//
//   auto reporter = platform::CrashReporter::start(*executable, {"--crash-reporter-server"});
//   // a failure is dropped: the program goes on without a reporter
class CrashReporter {
 public:
  // Starts `executable` with `args` (argv[1..]), its end of the socket in
  // the environment variable kCrashReporterFdVariable, then installs the
  // handlers. Errors read "cannot start the crash reporter: <cause>".
  [[nodiscard]] static Result<std::unique_ptr<CrashReporter>> start(const std::filesystem::path& executable,
                                                                    const std::vector<std::string>& args);
  ~CrashReporter();
  CrashReporter(const CrashReporter&) = delete;
  CrashReporter& operator=(const CrashReporter&) = delete;

  // The reporter process's id.
  [[nodiscard]] int reporter_pid() const noexcept { return pid_; }

 private:
  CrashReporter(int pid, int fd) : pid_(pid), fd_(fd) {}
  int pid_;
  int fd_;
};

inline constexpr std::string_view kCrashReporterFdVariable = "TOLVEX_CRASH_REPORTER_FD";

// The reporter side: blocks until the parent has closed its end of the
// socket (it exited, was killed or crashed) and returns the record it wrote,
// or none (no socket in the environment, no crash, an incomplete record).
//
// Threading: any thread, once per process.
//
//   if (auto record = platform::wait_for_parent_crash()) send(*record);
[[nodiscard]] std::optional<CrashRecord> wait_for_parent_crash();

}  // namespace tolvex::platform
