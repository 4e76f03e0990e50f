#include "platform/sim/global_shortcuts.h"

namespace tolvex::platform::sim {

Result<void> SimGlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  {
    const std::lock_guard lock(mutex_);
    if (!failure_.empty()) return fail(failure_);
  }
  return ShortcutTable::register_shortcut(shortcut);
}

bool SimGlobalShortcuts::press(std::string_view text) { return fire(text, ShortcutState::pressed); }
bool SimGlobalShortcuts::release(std::string_view text) { return fire(text, ShortcutState::released); }

bool SimGlobalShortcuts::fire(std::string_view text, ShortcutState state) {
  auto shortcut = parse_shortcut(text);
  return shortcut && deliver(*shortcut, state);
}

void SimGlobalShortcuts::fail_register_with(std::string text) {
  const std::lock_guard lock(mutex_);
  failure_ = std::move(text);
}

}  // namespace tolvex::platform::sim
