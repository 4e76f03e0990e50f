/*
 * Puts a switchable failure in front of the shared shortcut table and turns text into key events
 * for it. A refused registration never reaches the table.
 */
#include "platform/sim/global_shortcuts.h"

namespace tolvex::platform::sim {

Result<void> SimGlobalShortcuts::register_shortcut(const Shortcut& shortcut) {
  if (auto failed = failure_.failure()) return fail(*failed);
  return ShortcutTable::register_shortcut(shortcut);
}

bool SimGlobalShortcuts::press(std::string_view text) { return fire(text, ShortcutState::pressed); }
bool SimGlobalShortcuts::release(std::string_view text) { return fire(text, ShortcutState::released); }

bool SimGlobalShortcuts::fire(std::string_view text, ShortcutState state) {
  auto shortcut = parse_shortcut(text);
  // Text that does not parse yields false without reaching deliver.
  return shortcut && deliver(*shortcut, state);
}

}  // namespace tolvex::platform::sim
