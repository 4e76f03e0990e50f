// core/crash_reporter: the reporter process of the out-of-process crash
// reporter ("--crash-reporter-server"). It waits until the watched process is
// gone and, when that process died of a fatal signal, sends the crash as an
// error-reporting event with its stack trace. Its failures are silent.
#pragma once

#include <string_view>

#include "core/error_reporting.h"
#include "platform/crash_handlers.h"

namespace tolvex::core {

// One frame line of a crash record ("module(symbol+0xoff)[0xaddr]", also
// with a blank before "[") as an
// event frame: the symbol demangled ("<unknown>" without one), the module as
// package, the address.
[[nodiscard]] ErrorEvent::Frame crash_frame(std::string_view line);

// The fatal-level event of a crash: one exception whose type is the signal's
// name ("SIGSEGV"), whose value reads "Fatal signal SIGSEGV (11)", and whose
// frames are the record's, outermost first.
[[nodiscard]] ErrorEvent crash_event(const platform::CrashRecord& record);

// The whole "--crash-reporter-server" mode: configuration, trust set and
// error-reporting client (no logger, no single instance, no plugins), then
// the wait for the parent and the send of its crash, if it crashed. Returns
// the process's exit status, 0 also when something failed.
//
// Threading: the process's main thread; blocks until the parent is gone.
//
//   if (has_argument(args, kCrashReporterServerArg)) return core::run_crash_reporter_server();
[[nodiscard]] int run_crash_reporter_server();

}  // namespace tolvex::core
