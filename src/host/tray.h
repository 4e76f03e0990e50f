// host/tray: the notification-area icon. A backend implements `Tray`: it
// builds icons, each with a picture, a tooltip and a context menu, and
// reports the user's menu picks and pointer actions through hooks. The
// windowed backend shows the icon in the desktop's notification area; the
// in-memory tray (host/in_memory_tray) keeps it as state for headless runs
// and tests.
//
//   TrayMenu menu;
//   if (auto r = menu.add_item("quit", "Quit"); !r) return r;
//   auto icon = tray.build({.id = "app-tray", .tooltip = "App", .picture = picture, .menu = menu,
//                           .on_menu = [](const std::string& id) { ... }});
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace tolvex::host {

struct TrayMenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  friend bool operator==(const TrayMenuItem&, const TrayMenuItem&) = default;
};
struct TraySeparator {
  friend bool operator==(const TraySeparator&, const TraySeparator&) = default;
};
using TrayMenuEntry = std::variant<TrayMenuItem, TraySeparator>;

// A context menu, top to bottom. Item ids are unique and not empty.
class TrayMenu {
 public:
  // Fails with "tray menu item id is empty" or "duplicate tray menu item id `I`".
  [[nodiscard]] Result<void> add_item(std::string id, std::string label, bool enabled = true);
  void add_separator() { entries_.emplace_back(TraySeparator{}); }

  [[nodiscard]] const std::vector<TrayMenuEntry>& entries() const noexcept { return entries_; }
  // The item with the id (null when there is none).
  [[nodiscard]] const TrayMenuItem* item(std::string_view id) const;
  friend bool operator==(const TrayMenu&, const TrayMenu&) = default;

 private:
  std::vector<TrayMenuEntry> entries_;
};

// An icon picture: 8-bit RGBA, row by row, width × height × 4 bytes.
struct TrayPicture {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  friend bool operator==(const TrayPicture&, const TrayPicture&) = default;
};
// Fails with "tray picture of W x H needs N bytes, got M" when the sizes do not match.
[[nodiscard]] Result<void> check_picture(const TrayPicture& picture);

// A pointer action on the icon.
struct TrayPointerEvent {
  enum class Kind : std::uint8_t { click, double_click, enter, leave };
  enum class Button : std::uint8_t { left, right, middle };
  Kind kind = Kind::click;
  Button button = Button::left;
  friend bool operator==(const TrayPointerEvent&, const TrayPointerEvent&) = default;
};

struct TrayIconOptions {
  std::string id;
  std::string tooltip;
  TrayPicture picture;
  TrayMenu menu;
  // When false a left click reaches `on_pointer` and does not open the menu.
  bool menu_on_left_click = false;
  // The id of the picked menu item; called on the main thread.
  std::function<void(const std::string& item_id)> on_menu;
  // Called on the main thread. A backend whose desktop reports no pointer
  // actions never calls it.
  std::function<void(const TrayPointerEvent&)> on_pointer;
};

// One icon. Called on the main thread; the icon goes away when destroyed.
class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  [[nodiscard]] virtual Result<void> set_menu(TrayMenu menu) = 0;
  [[nodiscard]] virtual Result<void> set_picture(TrayPicture picture) = 0;
};

// Builds icons; called on the main thread.
class Tray {
 public:
  virtual ~Tray() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<TrayIcon>> build(TrayIconOptions options) = 0;
  // Whether a built icon is seen by the user now: false where the desktop
  // has nothing that shows icons. Any thread.
  [[nodiscard]] virtual bool icons_shown() const { return true; }
};

}  // namespace tolvex::host
