#include "platform/global_shortcuts.h"

#include <algorithm>
#include <array>
#include <utility>

#include "base/text.h"

namespace tolvex::platform {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The modifier bit of a part (upper case), or 0 when it is no modifier.
std::uint8_t modifier_of(std::string_view part) {
  if (part == "CTRL" || part == "CONTROL" || part == "COMMANDORCONTROL") return shortcut_modifier::ctrl;
  if (part == "SHIFT") return shortcut_modifier::shift;
  if (part == "ALT") return shortcut_modifier::alt;
  if (part == "SUPER") return shortcut_modifier::super;
  return 0;
}

// The canonical key of a part (upper case), or empty when it is no key.
std::string key_of(std::string_view part) {
  if (part.size() == 1) {
    char c = part.front();
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return std::string(part);
    if (std::string_view("-=[]\\;',./`").find(c) != std::string_view::npos) return std::string(part);
    return {};
  }
  if (part.size() <= 3 && part.front() == 'F') {
    int n = 0;
    for (char c : part.substr(1)) {
      if (c < '0' || c > '9') return {};
      n = n * 10 + (c - '0');
    }
    if (part[1] != '0' && n >= 1 && n <= 24) return std::string(part);
    return {};
  }
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kNamed = {{
      {"SPACE", "Space"},         {"ENTER", "Enter"},         {"RETURN", "Enter"},     {"TAB", "Tab"},
      {"ESCAPE", "Escape"},       {"ESC", "Escape"},          {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"},
      {"INSERT", "Insert"},       {"HOME", "Home"},           {"END", "End"},          {"PAGEUP", "PageUp"},
      {"PAGEDOWN", "PageDown"},   {"UP", "Up"},               {"DOWN", "Down"},        {"LEFT", "Left"},
      {"RIGHT", "Right"},         {"ARROWUP", "Up"},          {"ARROWDOWN", "Down"},   {"ARROWLEFT", "Left"},
      {"ARROWRIGHT", "Right"},    {"PLUS", "+"},
  }};
  for (const auto& [name, key] : kNamed) {
    if (part == name) return std::string(key);
  }
  return {};
}

}  // namespace

std::string Shortcut::text() const {
  std::string out;
  if ((modifiers & shortcut_modifier::ctrl) != 0) out += "Ctrl+";
  if ((modifiers & shortcut_modifier::shift) != 0) out += "Shift+";
  if ((modifiers & shortcut_modifier::alt) != 0) out += "Alt+";
  if ((modifiers & shortcut_modifier::super) != 0) out += "Super+";
  return out + key;
}

Result<Shortcut> parse_shortcut(std::string_view text) {
  auto invalid = [&](std::string_view reason) {
    return fail("invalid shortcut \"" + std::string(text) + "\": " + std::string(reason));
  };
  Shortcut shortcut;
  bool have_key = false;
  std::string_view rest = text;
  for (;;) {
    auto plus = rest.find('+');
    std::string_view raw = ascii_trim(rest.substr(0, plus), " ");
    if (raw.empty()) return invalid("empty part");
    std::string part = upper(raw);
    if (have_key) return invalid("more than one key");
    if (std::uint8_t bit = modifier_of(part); bit != 0) {
      if ((shortcut.modifiers & bit) != 0) return invalid("modifier " + std::string(raw) + " given twice");
      shortcut.modifiers = static_cast<std::uint8_t>(shortcut.modifiers | bit);
    } else {
      shortcut.key = key_of(part);
      if (shortcut.key.empty()) return invalid("unknown key " + std::string(raw));
      have_key = true;
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  if (!have_key) return invalid("no key");
  return shortcut;
}

void ShortcutTable::set_listener(Listener listener) {
  const std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

Result<void> ShortcutTable::register_shortcut(const Shortcut& shortcut) {
  const std::lock_guard lock(mutex_);
  if (!registered_.insert(shortcut).second) return fail("shortcut " + shortcut.text() + " is already registered");
  return {};
}

Result<void> ShortcutTable::unregister_shortcut(const Shortcut& shortcut) {
  const std::lock_guard lock(mutex_);
  if (registered_.erase(shortcut) == 0) return fail("shortcut " + shortcut.text() + " is not registered");
  return {};
}

bool ShortcutTable::deliver(const Shortcut& shortcut, ShortcutState state) {
  Listener listener;
  {
    const std::lock_guard lock(mutex_);
    if (!registered_.contains(shortcut)) return false;
    listener = listener_;
  }
  if (listener) listener(shortcut, state);
  return true;
}

std::vector<std::string> ShortcutTable::registered() const {
  const std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& shortcut : registered_) out.push_back(shortcut.text());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace tolvex::platform
