#include "log/log.h"

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "log/line_format.h"
#include "log/sinks.h"
#include "runtime/clock.h"

namespace tolvex::log {
namespace {

// One installed logger. Its settings never change; `init` replaces the whole
// object, so a writer holding the old one finishes its line on the old outputs.
struct Logger {
  Level default_level = Level::Info;
  std::vector<TargetLevel> target_levels;
  bool stdout_output = true;
  std::unique_ptr<RotatingFile> file;
  std::mutex output_mutex;  // serialises writes to standard output and the file
};

struct Globals {
  std::shared_mutex mutex;
  std::shared_ptr<Logger> logger;  // guarded by mutex
  std::mutex hook_mutex;
  std::shared_ptr<const WebViewHook> hook;  // guarded by hook_mutex
  std::condition_variable hook_call_ended;   // a copy of a hook was dropped
};

Globals& globals() {
  static Globals instance;
  return instance;
}

std::shared_ptr<Logger> current_logger() {
  auto& g = globals();
  const std::shared_lock lock(g.mutex);
  return g.logger;
}

bool passes(Level threshold, Level level) noexcept {
  return level != Level::Off && static_cast<int>(level) <= static_cast<int>(threshold);
}

void flush_outputs(Logger& logger) {
  const std::lock_guard lock(logger.output_mutex);
  if (logger.file) logger.file->flush();
  if (logger.stdout_output) std::fflush(stdout);
}

// Set while this thread runs the hook, so a line the hook logs is not passed
// back to it.
thread_local bool t_inside_hook = false;

}  // namespace

std::vector<TargetLevel> default_target_levels() {
  return {{std::string(kRootTarget), Level::Trace}, {std::string(kWebViewTarget), Level::Trace}};
}

Level threshold_for(const std::vector<TargetLevel>& levels, Level fallback, std::string_view target) noexcept {
  const TargetLevel* best = nullptr;
  for (const auto& entry : levels) {
    const std::string_view name = entry.target;
    const bool matches =
        target.starts_with(name) && (target.size() == name.size() || target.substr(name.size()).starts_with("::"));
    if (matches && (best == nullptr || name.size() > best->target.size())) best = &entry;
  }
  return best != nullptr ? best->level : fallback;
}

Result<void> init(LoggerConfig config) {
  auto logger = std::make_shared<Logger>();
  logger->default_level = config.default_level;
  logger->target_levels = std::move(config.target_levels);
  logger->stdout_output = config.stdout_output;
  if (!config.log_dir.empty()) {
    auto file = RotatingFile::open(config.log_dir, config.max_file_size_bytes);
    if (!file) return fail(file.error());
    logger->file = std::move(*file);
  }
  std::shared_ptr<Logger> previous;
  {
    auto& g = globals();
    const std::unique_lock lock(g.mutex);
    previous = std::exchange(g.logger, std::move(logger));
  }
  if (previous) flush_outputs(*previous);
  return {};
}

void set_webview_hook(WebViewHook hook) {
  std::shared_ptr<const WebViewHook> next;
  if (hook) next = std::make_shared<const WebViewHook>(std::move(hook));
  auto& g = globals();
  std::unique_lock lock(g.hook_mutex);
  auto previous = std::exchange(g.hook, std::move(next));
  // Calls of the previous hook already under way on other threads end before
  // this returns, so what it refers to may go away once it has returned. A
  // hook that replaces itself does not wait for its own call.
  if (previous && !t_inside_hook) g.hook_call_ended.wait(lock, [&previous] { return previous.use_count() == 1; });
}

void flush() {
  if (auto logger = current_logger()) flush_outputs(*logger);
}

void shutdown() {
  std::shared_ptr<Logger> previous;
  {
    auto& g = globals();
    const std::unique_lock lock(g.mutex);
    previous = std::exchange(g.logger, nullptr);
  }
  if (previous) flush_outputs(*previous);
}

bool enabled(std::string_view target, Level level) noexcept {
  auto& g = globals();
  const std::shared_lock lock(g.mutex);
  return g.logger != nullptr &&
         passes(threshold_for(g.logger->target_levels, g.logger->default_level, target), level);
}

void write(std::string_view target, Level level, std::string_view message) {
  const auto logger = current_logger();
  if (!logger || !passes(threshold_for(logger->target_levels, logger->default_level, target), level)) return;
  std::string line = format_line(target, level, message, runtime::clock().utc_now());
  line.push_back('\n');
  {
    const std::lock_guard lock(logger->output_mutex);
    // Each line goes out as it is logged, as the file's do: into a pipe (a service
    // manager, a script's log) the C library would hold it until a block filled.
    if (logger->stdout_output) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (logger->file) logger->file->write_line(line);
  }
  if (t_inside_hook) return;
  std::shared_ptr<const WebViewHook> hook;
  {
    auto& g = globals();
    const std::lock_guard lock(g.hook_mutex);
    hook = g.hook;
  }
  if (!hook) return;
  // Drops this call's copy of the hook and tells a replacement waiting for
  // calls under way, however the call ends.
  struct EndCall {
    std::shared_ptr<const WebViewHook>& hook;
    ~EndCall() {
      t_inside_hook = false;
      hook.reset();
      auto& g = globals();
      const std::lock_guard lock(g.hook_mutex);
      g.hook_call_ended.notify_all();
    }
  } end_call{hook};
  t_inside_hook = true;
  (*hook)(HookLine{std::string_view(line).substr(0, line.size() - 1), level, target});
}

}  // namespace tolvex::log
