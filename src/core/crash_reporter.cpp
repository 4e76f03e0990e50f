/*
 * Runs the process that reports its parent's crash: it loads the configuration, starts the
 * reporting client, blocks until the parent is gone, then turns the crash record into a fatal
 * event and sends it. crash_event builds that event and passes each raw stack line through
 * crash_frame.
 */
#include "core/crash_reporter.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "base/text.h"
#include "core/config.h"
#include "net/trust.h"
#include "runtime/executor.h"

namespace tolvex::core {

namespace {

std::string demangle(const std::string& symbol) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> name(abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status),
                                                   &std::free);
  // Plain C names such as "main" are not mangled, so the call reports a non-zero status and the
  // symbol is kept as it came.
  if (status == 0 && name) return std::string(name.get());
  return symbol;
}

}  // namespace

// Works from the end of the line: "app(_Z3foov+0x1a) [0x401136]" first loses its address, then
// splits into package "app" and symbol "_Z3foov", shown as "foo()".
ErrorEvent::Frame crash_frame(std::string_view line) {
  ErrorEvent::Frame frame;
  frame.function = "<unknown>";
  std::string_view location = line;
  if (auto open = line.rfind('['); open != std::string_view::npos && line.ends_with(']')) {
    frame.instruction_addr = std::string(line.substr(open + 1, line.size() - open - 2));
    location = line.substr(0, open);
    location = ascii_trim_end(location, " ");
  }
  auto paren = location.rfind('(');
  if (paren == std::string_view::npos || !location.ends_with(')')) {
    if (!location.empty()) frame.package = std::string(location);
    return frame;
  }
  if (paren > 0) frame.package = std::string(location.substr(0, paren));
  std::string_view symbol = location.substr(paren + 1, location.size() - paren - 2);
  // "app(+0x1a)" leaves an empty symbol after this cut, so the function stays "<unknown>".
  if (auto plus = symbol.rfind('+'); plus != std::string_view::npos) symbol = symbol.substr(0, plus);
  if (!symbol.empty()) frame.function = demangle(std::string(symbol));
  return frame;
}

ErrorEvent crash_event(const platform::CrashRecord& record) {
  ErrorEvent event;
  event.level = "fatal";
  ErrorEvent::Exception exception;
  exception.type = record.signal_name;
  exception.value = "Fatal signal " + record.signal_name + " (" + std::to_string(record.signal) + ")";
  // Walks the record backwards because events list the outermost frame first.
  for (auto it = record.frames.rbegin(); it != record.frames.rend(); ++it) {
    exception.frames.push_back(crash_frame(*it));
  }
  event.exceptions.push_back(std::move(exception));
  return event;
}

int run_crash_reporter_server() {
  if (!init_app_config()) return 0;
  const AppConfig& config = app_config();
  if (!config.tracking_enabled) return 0;
  (void)net::configure_trust(config.ca_file);
  runtime::Runtime rt;
  auto client = ErrorReportingClient::start(config.error_reporting_dsn, rt);
  // The wait precedes the check of client, so this process outlasts its parent even when the DSN
  // was refused.
  auto record = platform::wait_for_parent_crash();
  if (!client || !record) return 0;
  (void)rt.block_on((*client)->send(crash_event(*record)));
  return 0;
}

}  // namespace tolvex::core
