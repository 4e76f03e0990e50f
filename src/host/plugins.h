// host/plugins: plugins of the application in registration order, each with
// an optional set-up hook and a handler of its "plugin:<name>|<command>" calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/invoke.h"

namespace tolvex::host {

class AppHost;

// One plugin. Its handler receives calls of "plugin:<name>|<command>" with
// `Invocation::command` set to the bare <command>.
struct Plugin {
  std::string name;
  std::function<Result<void>(AppHost&)> setup;  // may be empty
  InvokeHandler commands;                       // may be empty: every call is "not found"
};

// The registered plugins. Plugins are added before the application runs (the
// order of `add` is the order of their set-up hooks and of `names`); lookups
// are thread-safe.
//
//   plugins.add({.name = "store", .setup = store_setup, .commands = store_commands.handler()});
class Plugins {
 public:
  // Fails with "plugin `N` is already registered".
  [[nodiscard]] Result<void> add(Plugin plugin);
  [[nodiscard]] std::vector<std::string> names() const;
  [[nodiscard]] std::shared_ptr<const Plugin> find(std::string_view name) const;
  // Runs the set-up hooks in registration order; the first failure stops them.
  [[nodiscard]] Result<void> setup_all(AppHost& app) const;

 private:
  mutable std::mutex mutex_;  // guards plugins_
  std::vector<std::shared_ptr<const Plugin>> plugins_;
};

// Splits "plugin:<module>|<command>"; none for any other name.
struct PluginCommand {
  std::string_view module;
  std::string_view command;
};
[[nodiscard]] std::optional<PluginCommand> split_plugin_command(std::string_view name) noexcept;

}  // namespace tolvex::host
