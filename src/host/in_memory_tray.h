// host/in_memory_tray: the tray of headless runs and tests. Icons are plain
// state that test control and tests read, and the user's menu picks and
// pointer actions come through `click` and `point`.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/failure_switch.h"
#include "host/tray.h"

namespace tolvex::host {

// Builds in-memory icons. `build`, `click` and `point` run on the main
// thread (the Tray contract; the hooks are called from them); the
// inspection accessors are thread-safe. A later build replaces the icon the
// accessors show; an icon that is destroyed leaves none.
class InMemoryTray final : public Tray {
 public:
  // The icon as the user would see it.
  struct IconState {
    std::string id;
    std::string tooltip;
    TrayPicture picture;
    TrayMenu menu;
    bool menu_on_left_click = false;
    std::size_t menu_sets = 0;     // set_menu calls since the build
    std::size_t picture_sets = 0;  // set_picture calls since the build
  };

  Result<std::unique_ptr<TrayIcon>> build(TrayIconOptions options) override;
  [[nodiscard]] bool icons_shown() const override { return icons_shown_.load(); }
  // A desktop that shows no icons (true until told otherwise).
  void set_icons_shown(bool shown) { icons_shown_.store(shown); }

  // The current icon (none before the first build or after it was destroyed).
  [[nodiscard]] std::optional<IconState> icon() const;
  // Successful builds so far.
  [[nodiscard]] std::size_t builds() const;

  // The user picks the menu item: fails with "no tray icon", "no tray menu
  // item `I`" or "tray menu item `I` is disabled"; otherwise the icon's menu
  // hook gets the id.
  [[nodiscard]] Result<void> click(std::string_view item_id);
  // A pointer action on the icon: fails with "no tray icon"; otherwise the
  // pointer hook gets it (and a left click with `menu_on_left_click` opens
  // the menu, which only the menu hook would report).
  [[nodiscard]] Result<void> point(TrayPointerEvent event);

  // From now on builds fail with `message`, and set_menu and set_picture too
  // (an empty one clears the failure).
  void fail_with(std::string message) { failure_.fail_with(std::move(message)); }

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_ = make_shared();
  FailureSwitch failure_;
  std::atomic<bool> icons_shown_{true};

  static std::shared_ptr<Shared> make_shared();
};

}  // namespace tolvex::host
