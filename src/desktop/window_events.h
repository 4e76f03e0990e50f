// desktop/window_events: the handler of every window's events (the toolbar
// kept on screen and its place remembered, closing `main` hides it, closing
// the toolbar turns it off, the focus tracker fed) and the two keyboard
// shortcuts that exist only while `main` or `toolbar` has the focus.
#pragma once

#include <memory>
#include <string_view>

namespace tolvex::host {
class AppHost;
class GlobalShortcuts;
class Window;
struct WindowEvent;
}  // namespace tolvex::host

namespace tolvex::core {
class AppFocusTracker;
class FeatureGates;
class SystemTray;
}  // namespace tolvex::core

namespace tolvex::desktop {

class Toolbar;

inline constexpr std::string_view kWindowEventsTarget = "tolvex_desktop::windows::events";
inline constexpr std::string_view kCtrlW = "Ctrl+W";
inline constexpr std::string_view kDevConsoleShortcut = "Ctrl+Shift+Alt+9";
inline constexpr std::string_view kDevConsoleGate = "desktop_dev_console";

// Opens the developer tools of the first focused window when the gate
// "desktop_dev_console" is on; nothing without gates. Main thread.
void apply_dev_console_gate(host::AppHost& app, core::FeatureGates* gates);

// Something the tray does when `main` changes (hidden, focused).
class TrayRefresh {
 public:
  virtual ~TrayRefresh() = default;
  virtual void refresh() = 0;
};

// The window-event handler and the shortcuts. Thread-safe; `on_window_event`
// runs on the main thread.
class WindowEvents : public std::enable_shared_from_this<WindowEvents> {
 public:
  struct Neighbours {
    std::shared_ptr<host::GlobalShortcuts> shortcuts;  // required
    std::shared_ptr<Toolbar> toolbar;                  // null: toolbar events do nothing
    std::shared_ptr<core::AppFocusTracker> focus;      // null: not tracked
    std::shared_ptr<TrayRefresh> tray;                 // null: no tray
    std::shared_ptr<core::FeatureGates> gates;         // null: no developer tools
  };

  WindowEvents(host::AppHost& app, Neighbours neighbours);

  void on_window_event(host::Window& window, host::WindowEvent& event);

  void register_ctrl_w_shortcut();
  void register_dev_console_shortcut();
  void unregister_ctrl_w_shortcut();
  void unregister_dev_console_shortcut();
  // The handlers (on a press only).
  void ctrl_w_pressed();
  void dev_console_pressed();

 private:
  // The shortcuts stay while `main` or `toolbar` is focused after a change.
  [[nodiscard]] bool own_window_focused(std::string_view changed, bool focused);

  host::AppHost& app_;
  Neighbours n_;
};

}  // namespace tolvex::desktop
