/*
 * Keeps the plugins in a mutex-guarded list as shared const objects, so one returned by `find`
 * stays usable after the lock is released, and splits command names for routing.
 */
#include "host/plugins.h"

#include <algorithm>

namespace tolvex::host {

Result<void> Plugins::add(Plugin plugin) {
  std::lock_guard lock(mutex_);
  bool taken = std::any_of(plugins_.begin(), plugins_.end(), [&](const auto& p) { return p->name == plugin.name; });
  if (taken) return fail("plugin `" + plugin.name + "` is already registered");
  plugins_.push_back(std::make_shared<const Plugin>(std::move(plugin)));
  return {};
}

std::vector<std::string> Plugins::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(plugins_.size());
  for (const auto& p : plugins_) out.push_back(p->name);
  return out;
}

std::shared_ptr<const Plugin> Plugins::find(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : plugins_) {
    if (p->name == name) return p;
  }
  return nullptr;
}

Result<void> Plugins::setup_all(AppHost& app) const {
  std::vector<std::shared_ptr<const Plugin>> plugins;
  {
    // Hooks run on a copy, outside the lock, so a hook may call `find` or `add`; a plugin added
    // that way is not set up in this run.
    std::lock_guard lock(mutex_);
    plugins = plugins_;
  }
  for (const auto& p : plugins) {
    if (!p->setup) continue;
    if (auto r = p->setup(app); !r) return r;
  }
  return {};
}

std::optional<PluginCommand> split_plugin_command(std::string_view name) noexcept {
  constexpr std::string_view prefix = "plugin:";
  if (!name.starts_with(prefix)) return std::nullopt;
  std::string_view rest = name.substr(prefix.size());
  // The first bar splits: "plugin:a|b|c" gives "a" and "b|c". Both views point into `name`, which
  // must outlive them.
  auto bar = rest.find('|');
  if (bar == std::string_view::npos) return std::nullopt;
  return PluginCommand{rest.substr(0, bar), rest.substr(bar + 1)};
}

}  // namespace tolvex::host
