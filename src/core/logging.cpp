/*
 * Configures the logger, connects it to the web view in both directions and sets the log-filter
 * variable. Outward, a hook turns each written line into a host event with a numeric level;
 * inward, the plugin's command maps such a number back to a level and writes through the same
 * logger.
 */
#include "core/logging.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "host/events.h"
#include "host/invoke.h"
#include "json/record.h"
#include "platform/paths.h"

namespace tolvex::core {

log::LoggerConfig log_plugin_config(const platform::Folders& folders) {
  log::LoggerConfig config;
  config.log_dir = folders.logs;
  config.stdout_output = true;
  config.default_level = log::Level::Info;
  config.target_levels = log::default_target_levels();
  config.target_levels.push_back({std::string(kWebSocketLogTarget), log::Level::Warn});
  config.target_levels.push_back({std::string(kWebSocketTlsLogTarget), log::Level::Warn});
  config.target_levels.push_back({std::string(kAudioCaptureLogTarget), log::Level::Off});
  return config;
}

Result<void> init_logging(const platform::Folders& folders) { return log::init(log_plugin_config(folders)); }

std::optional<log::Level> webview_level(std::int64_t number) noexcept {
  switch (number) {
    case 1: return log::Level::Trace;
    case 2: return log::Level::Debug;
    case 3: return log::Level::Info;
    case 4: return log::Level::Warn;
    case 5: return log::Level::Error;
    default: return std::nullopt;
  }
}

std::int64_t webview_level_number(log::Level level) noexcept {
  switch (level) {
    case log::Level::Trace: return 1;
    case log::Level::Debug: return 2;
    case log::Level::Info: return 3;
    case log::Level::Warn: return 4;
    case log::Level::Error: return 5;
    // Off has no page number. The 0 given here is refused by `webview_level`, so this one level
    // does not survive a round trip.
    case log::Level::Off: return 0;
  }
  return 0;
}

void attach_webview_output(host::Events& events) {
  // The hook keeps a reference to `events`, not a copy, so it must be detached before that object
  // goes.
  log::set_webview_hook([&events](const log::HookLine& line) {
    json::Object payload;
    payload.set("level", json::Value(webview_level_number(line.level)));
    payload.set("message", json::Value(line.line));
    (void)events.emit(kLogEvent, json::Value(std::move(payload)));
  });
}

// An empty function replaces the hook, and with it the stored reference.
void detach_webview_output() { log::set_webview_hook({}); }

Result<void> log_from_webview(std::int64_t level, std::string_view message) {
  auto mapped = webview_level(level);
  // Numbers outside 1 to 5, such as 0 or 6, end here and nothing is written.
  if (!mapped) return fail(fmt::format("invalid log level {}", level));
  log::write(log::kWebViewTarget, *mapped, message);
  return {};
}

host::Plugin logging_plugin() {
  auto commands = std::make_shared<host::Commands>();
  commands->at_once("log",
                    host::args(host::Required<std::int64_t>{"level"}, host::Required<std::string>{"message"}),
                    [](std::int64_t level, const std::string& message) { return log_from_webview(level, message); });
  host::Plugin plugin;
  plugin.name = "log";
  plugin.commands = [commands](host::Invocation& invocation) { return commands->dispatch(invocation); };
  return plugin;
}

Result<void> apply_log_filter_variable(const platform::EnvLookup& get, const EnvSet& set) {
  auto current = get(log::kLogFilterVariable);
  // Only a present value that is not valid UTF-8 stops here; an absent one goes on to be set, and
  // a readable one is overwritten.
  if (current && !json::is_valid_utf8(*current)) return {};
  if (!set(log::kLogFilterVariable, log::kDefaultLogFilter)) {
    return fail(fmt::format("failed to set {}", log::kLogFilterVariable));
  }
  return {};
}

Result<void> apply_log_filter_variable() {
  return apply_log_filter_variable(
      platform::environment_variable,
      [](std::string_view name, std::string_view value) {
        // `setenv` needs null-terminated text, which a string view does not promise, hence the
        // temporary strings; it copies them, so they may go afterwards. The 1 lets it replace an
        // existing value. Call this before other threads use the environment, since `setenv` is
        // not synchronised with them.
        return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
      });
}

}  // namespace tolvex::core
