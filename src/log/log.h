// log: the process-wide logger. It owns the line format, the log targets and
// their levels, the three outputs (standard output, the web-view hook, the log
// file in a folder the caller gives) and the rotation of that file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/error.h"

namespace tolvex::log {

// Severity of a line, from the least to the most verbose. `Off` is only a
// threshold: a target set to Off writes nothing.
enum class Level : std::uint8_t { Off, Error, Warn, Info, Debug, Trace };

// A per-target threshold: applies to `target` and to every target below it
// ("target::..."). When several entries match, the longest target wins.
struct TargetLevel {
  std::string target;
  Level level;
};

// The program's root target and the web view's target.
inline constexpr std::string_view kRootTarget = "tolvex_desktop";
inline constexpr std::string_view kWebViewTarget = "webview";

// The current log file's name; rotated files are "<stamp>_Tolvex.log".
inline constexpr std::string_view kLogFileName = "Tolvex.log";
inline constexpr std::size_t kRotatedFilesKept = 2;

// The log-filter environment variable that child processes inherit, and its
// default value. The logger itself never reads it.
inline constexpr std::string_view kLogFilterVariable = "SPDLOG_LEVEL";
inline constexpr std::string_view kDefaultLogFilter = "info,pulse=warn,pulse::simple=off,screencap=debug";

// Trace for `tolvex_desktop` (and every target below it) and for "webview".
[[nodiscard]] std::vector<TargetLevel> default_target_levels();

// The threshold for `target`: the level of the longest entry that is `target`
// itself or a prefix of it followed by "::"; `fallback` when none matches.
[[nodiscard]] Level threshold_for(const std::vector<TargetLevel>& levels, Level fallback,
                                  std::string_view target) noexcept;

// The logger's set-up.
struct LoggerConfig {
  // Folder of Tolvex.log; empty writes no file. Created when missing.
  std::filesystem::path log_dir;
  // The file is rotated as soon as it holds at least this many bytes.
  std::uint64_t max_file_size_bytes = 50'000'000;
  bool stdout_output = true;
  Level default_level = Level::Info;
  std::vector<TargetLevel> target_levels = default_target_levels();
};

// What the web-view hook receives for each written line: the formatted line
// without its newline, its level and its full target. The views are valid for
// the duration of the call.
struct HookLine {
  std::string_view line;
  Level level;
  std::string_view target;
};
using WebViewHook = std::function<void(const HookLine&)>;

// Installs the process-wide logger, replacing any earlier one (which is
// flushed). Fails when the log folder or file cannot be opened; the earlier
// logger then stays. An attached web-view hook stays attached.
//
//   if (auto r = log::init({.log_dir = folders.logs}); !r) return fail(r.error());
//   log::info("tolvex_desktop::services::upload_queue", "[upload_queue] {} items", n);
//
// Threading: every function here may be called from any thread at any time.
// Lines of one thread reach each output in order; each output gets whole lines.
[[nodiscard]] Result<void> init(LoggerConfig config);

// Attaches (or, with an empty function, detaches) the web-view hook. The hook
// runs on the logging thread outside the logger's locks; a line that the hook
// itself logs reaches the other outputs but is not passed back to the hook.
// Returns once no other thread still runs the hook it replaces.
void set_webview_hook(WebViewHook hook);

// Flushes the file and standard output.
void flush();
// Flushes and removes the logger; later lines go nowhere (the hook stays).
void shutdown();

// Whether a line of `level` for `target` would be written.
[[nodiscard]] bool enabled(std::string_view target, Level level) noexcept;
// Writes one line when `enabled`; the time is taken from the runtime clock.
void write(std::string_view target, Level level, std::string_view message);

// Formatting front ends; the format string is checked at compile time.
template <class... Args>
void at(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(target, level)) write(target, level, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  at(Level::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace tolvex::log
