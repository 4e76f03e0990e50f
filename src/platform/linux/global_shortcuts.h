// platform/linux: shortcuts delivered through the program's own windows.
#pragma once

#include "platform/global_shortcuts.h"

namespace tolvex::platform::linux_impl {

// On Linux the program sees keys only through its own windows: there is no
// system-wide key grab that works across X11 and Wayland sessions. This
// backend keeps the registrations; the windowed backend hands every key event
// of a focused window to `key_event`, which reports it when it matches a
// registration. The headless backend has no keys, so nothing ever fires there.
//
// Threading: register/unregister from any thread; `key_event` from the window
// backend's thread, where the listener then runs.
//
//   shortcuts->key_event(Shortcut{shortcut_modifier::ctrl, "W"}, ShortcutState::pressed);
class WindowKeyShortcuts final : public ShortcutTable {
 public:
  // Reports a key event of one of the program's windows; true when it matched
  // a registered shortcut (the window then does not handle the key itself).
  bool key_event(const Shortcut& shortcut, ShortcutState state) { return deliver(shortcut, state); }
};

}  // namespace tolvex::platform::linux_impl
