// core/logging: the logger's set-up for this program (outputs, levels, the log
// folder), the web-view output over host events, the logging plugin's
// command, and the log-filter variable child processes inherit.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "host/plugins.h"
#include "log/log.h"
#include "platform/paths.h"

namespace tolvex::host {
class Events;
}

namespace tolvex::core {

// The app-wide event that carries each log line to the pages; its payload is
// {"level": 1 trace .. 5 error, "message": the formatted line}.
inline constexpr std::string_view kLogEvent = "log://log";

// Targets of the libraries the program logs through: the WebSocket client's
// two (Warn) and the audio-capture library's (Off).
inline constexpr std::string_view kWebSocketLogTarget = "websocket";
inline constexpr std::string_view kWebSocketTlsLogTarget = "websocket_tls";
inline constexpr std::string_view kAudioCaptureLogTarget = "pulse";

// Standard output, the web-view hook, Tolvex.log in `folders.logs`; Info by
// default, Trace for the program's own targets and "webview", Warn for the
// WebSocket targets, Off for the audio-capture library.
[[nodiscard]] log::LoggerConfig log_plugin_config(const platform::Folders& folders);

// Installs the logger with log_plugin_config. Fails when the log folder or
// file cannot be opened.
[[nodiscard]] Result<void> init_logging(const platform::Folders& folders);

// Attaches the web-view output: every written line is emitted app-wide as
// kLogEvent through `events`, which must stay alive until
// detach_webview_output (call it before the application is destroyed).
void attach_webview_output(host::Events& events);
void detach_webview_output();

// The page's level number (1 trace, 2 debug, 3 info, 4 warn, 5 error) and back.
[[nodiscard]] std::optional<log::Level> webview_level(std::int64_t number) noexcept;
[[nodiscard]] std::int64_t webview_level_number(log::Level level) noexcept;

// The body of the logging plugin's command "log": writes `message` under the
// target "webview" at the page's level, its control characters escaped (\n,
// \r, \t, others as \u00XX) so that page text cannot forge a line of ours.
// Fails with "invalid log level N".
[[nodiscard]] Result<void> log_from_webview(std::int64_t level, std::string_view message);

// The host plugin "log" whose command "log" (`level`, `message`; the page's
// `location`, `file`, `line` and `keyValues` are not read) runs log_from_webview.
[[nodiscard]] host::Plugin logging_plugin();

// Sets the log-filter variable (log::kLogFilterVariable) to
// log::kDefaultLogFilter when it is absent or holds valid UTF-8; leaves it
// alone when it holds text that is not valid UTF-8. Fails (a broken start)
// when `set` refuses the value.
using EnvSet = std::function<bool(std::string_view name, std::string_view value)>;
[[nodiscard]] Result<void> apply_log_filter_variable(const platform::EnvLookup& get, const EnvSet& set);
// The same on the process environment.
[[nodiscard]] Result<void> apply_log_filter_variable();

}  // namespace tolvex::core
