// platform/global_shortcuts: keyboard shortcuts as text ("Ctrl+Shift+Alt+9"),
// and the backend that reports when a registered one is pressed or released.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

namespace shortcut_modifier {
inline constexpr std::uint8_t ctrl = 1;
inline constexpr std::uint8_t shift = 2;
inline constexpr std::uint8_t alt = 4;
inline constexpr std::uint8_t super = 8;
}  // namespace shortcut_modifier

// A key with its modifiers. `key` is canonical: an upper-case letter, a
// digit, "F1".."F24", a named key ("Space", "Enter", "Tab", "Escape",
// "Backspace", "Delete", "Insert", "Home", "End", "PageUp", "PageDown",
// "Up", "Down", "Left", "Right") or one punctuation character of - = [ ] \ ; ' , . / `.
struct Shortcut {
  std::uint8_t modifiers = 0;  // shortcut_modifier bits
  std::string key;

  // The canonical text: modifiers in the order Ctrl, Shift, Alt, Super, then the key.
  [[nodiscard]] std::string text() const;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
  friend auto operator<=>(const Shortcut&, const Shortcut&) = default;
};

// Reads "Mod+Mod+Key": parts separated by "+", case-insensitive; modifiers
// Ctrl/Control, Shift, Alt, Super and CommandOrControl (Ctrl here); exactly
// one key, last. Key aliases: "Return" (Enter), "Esc" (Escape), "ArrowUp" and
// the other arrows, "Plus" ("+" itself cannot be a key). Errors read
// "invalid shortcut \"<text>\": <reason>".
[[nodiscard]] Result<Shortcut> parse_shortcut(std::string_view text);

enum class ShortcutState : std::uint8_t { pressed, released };

// Owns the registrations of shortcuts with the system and reports their key
// presses and releases to one listener.
//
// Threading: register/unregister from any thread; the listener runs on the
// thread that observes the key (the window backend's thread for the Linux
// implementation) and must not call back into the backend.
//
//   backend.set_listener([](const Shortcut& s, ShortcutState st) { ... });
//   if (auto r = backend.register_shortcut(*parse_shortcut("Ctrl+W")); !r) ...
class GlobalShortcutBackend {
 public:
  using Listener = std::function<void(const Shortcut&, ShortcutState)>;

  virtual ~GlobalShortcutBackend() = default;

  // Set once, before the first registration.
  virtual void set_listener(Listener listener) = 0;
  [[nodiscard]] virtual Result<void> register_shortcut(const Shortcut& shortcut) = 0;
  [[nodiscard]] virtual Result<void> unregister_shortcut(const Shortcut& shortcut) = 0;
};

// The registrations a backend keeps in memory, and the delivery of a key event
// that matches one. The Linux backend and the simulated one are built on it.
//
// Threading: every method from any thread; `deliver` calls the listener on
// the calling thread, outside the lock.
class ShortcutTable : public GlobalShortcutBackend {
 public:
  void set_listener(Listener listener) override;
  // Fails with "shortcut <text> is already registered".
  [[nodiscard]] Result<void> register_shortcut(const Shortcut& shortcut) override;
  // Fails with "shortcut <text> is not registered".
  [[nodiscard]] Result<void> unregister_shortcut(const Shortcut& shortcut) override;

  // Reports the event when `shortcut` is registered; true when it was.
  bool deliver(const Shortcut& shortcut, ShortcutState state);
  // The canonical texts of the registrations, sorted.
  [[nodiscard]] std::vector<std::string> registered() const;

 private:
  mutable std::mutex mutex_;  // guards listener_ and registered_
  Listener listener_;
  std::set<Shortcut> registered_;
};

}  // namespace tolvex::platform
