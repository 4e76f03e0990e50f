/*
 * Routes the events of the `main` and `toolbar` windows to the toolbar, the focus tracker and the
 * tray, and ties two shortcuts to the focus. A focus gain registers both shortcuts; a loss removes
 * them once neither window has the focus. The shortcut callbacks find this object through a weak
 * pointer, so it must be owned by a shared_ptr for a key press to reach it.
 */
#include "desktop/window_events.h"

#include <utility>

#include "core/feature_gates.h"
#include "core/focus_tracker.h"
#include "desktop/main_window.h"
#include "desktop/placement.h"
#include "desktop/toolbar.h"
#include "host/app_host.h"
#include "host/desktop_plugins.h"
#include "log/log.h"

namespace tolvex::desktop {

void apply_dev_console_gate(host::AppHost& app, core::FeatureGates* gates) {
  if (gates == nullptr || !gates->check_gate(kDevConsoleGate)) return;
  // A window that is gone by the time it is looked up, or whose focus query fails, is passed over.
  // The search ends at the first focused one, even when its tools failed to open.
  for (const auto& label : app.windows().labels()) {
    auto window = app.windows().get(label);
    if (!window) continue;
    auto focused = window->is_focused();
    if (!focused || !*focused) continue;
    (void)window->open_devtools();
    return;
  }
}

WindowEvents::WindowEvents(host::AppHost& app, Neighbours neighbours) : app_(app), n_(std::move(neighbours)) {}

// The changed window is judged by the event's value and only the other one is asked. When the
// toolbar loses the focus to `main`, the toolbar is skipped, `main` answers true and the shortcuts
// stay.
bool WindowEvents::own_window_focused(std::string_view changed, bool focused) {
  for (std::string_view label : {kMainLabel, kToolbarLabel}) {
    if (label == changed) {
      if (focused) return true;
      continue;
    }
    auto window = app_.windows().get(label);
    if (!window) continue;
    if (auto f = window->is_focused(); f && *f) return true;
  }
  return false;
}

void WindowEvents::on_window_event(host::Window& window, host::WindowEvent& event) {
  using Kind = host::WindowEvent::Kind;
  const std::string& label = window.label();
  const bool is_main = label == kMainLabel;
  const bool is_toolbar = label == kToolbarLabel;
  // From here on a window that is not `main` is the toolbar; the else branch of the close request
  // relies on it.
  if (!is_main && !is_toolbar) return;
  switch (event.kind) {
    case Kind::resized:
    case Kind::scale_factor_changed:
      if (is_toolbar) clamp_window_to_monitors(window, app_.windows());
      break;
    case Kind::moved:
      if (is_toolbar) {
        clamp_window_to_monitors(window, app_.windows());
        if (n_.toolbar) n_.toolbar->persist_toolbar_position(event.position.x, event.position.y);
      }
      break;
    case Kind::close_requested:
      if (is_main) {
        (void)window.hide();
        // Cancelling the close keeps the hidden window in existence, so it can be shown again.
        event.prevent_close();
        if (n_.tray) n_.tray->refresh();
      } else {
        if (n_.toolbar) n_.toolbar->turn_off_show_toolbar();
        // Cancelled even without a toolbar neighbour; the close request then has no effect here.
        event.prevent_close();
      }
      break;
    case Kind::focused:
      if (n_.focus) n_.focus->set_window_focused(label, event.focused);
      if (event.focused) {
        register_ctrl_w_shortcut();
        register_dev_console_shortcut();
      } else if (!own_window_focused(label, false)) {
        unregister_ctrl_w_shortcut();
        unregister_dev_console_shortcut();
      }
      if (is_main && n_.tray) n_.tray->refresh();
      break;
    case Kind::destroyed:
    case Kind::page_loaded:
    case Kind::web_process_ended:
    case Kind::shown_changed:
      break;
  }
}

void WindowEvents::register_ctrl_w_shortcut() {
  // The focus can pass between the two windows without an unregister in between, so the shortcut
  // may already be there.
  if (n_.shortcuts->is_registered(kCtrlW)) return;
  // A strong pointer would keep this object alive for as long as the callback is stored.
  std::weak_ptr<WindowEvents> self = weak_from_this();
  (void)n_.shortcuts->register_shortcut(kCtrlW, [self](const platform::Shortcut&, platform::ShortcutState state) {
    if (state != platform::ShortcutState::pressed) return;
    if (auto events = self.lock()) events->ctrl_w_pressed();
  });
}

void WindowEvents::register_dev_console_shortcut() {
  if (n_.shortcuts->is_registered(kDevConsoleShortcut)) return;
  std::weak_ptr<WindowEvents> self = weak_from_this();
  (void)n_.shortcuts->register_shortcut(kDevConsoleShortcut,
                                        [self](const platform::Shortcut&, platform::ShortcutState state) {
                                          if (state != platform::ShortcutState::pressed) return;
                                          if (auto events = self.lock()) events->dev_console_pressed();
                                        });
}

void WindowEvents::unregister_ctrl_w_shortcut() {
  // Nothing to remove is a normal case and must not end in the warning below.
  if (!n_.shortcuts->is_registered(kCtrlW)) return;
  if (auto r = n_.shortcuts->unregister(kCtrlW); !r) {
    log::warn(kWindowEventsTarget, "Failed to unregister Ctrl+W shortcut: {}", r.error().message());
  }
}

void WindowEvents::unregister_dev_console_shortcut() {
  if (!n_.shortcuts->is_registered(kDevConsoleShortcut)) return;
  if (auto r = n_.shortcuts->unregister(kDevConsoleShortcut); !r) {
    log::warn(kWindowEventsTarget, "Failed to unregister {} shortcut: {}", kDevConsoleShortcut, r.error().message());
  }
}

void WindowEvents::ctrl_w_pressed() {
  for (const auto& label : app_.windows().labels()) {
    auto window = app_.windows().get(label);
    if (!window) continue;
    auto focused = window->is_focused();
    if (!focused || !*focused) continue;
    if (label == kMainLabel) (void)window->hide();
    if (label == kToolbarLabel && n_.toolbar) n_.toolbar->turn_off_show_toolbar();
  }
}

void WindowEvents::dev_console_pressed() {
  // The posted work takes the app reference and its own share of the gates instead of `this`, so
  // it may run after this object is gone. The app host must still exist then.
  auto& app = app_;
  auto gates = n_.gates;
  // The handler runs on the backend's key thread; the gate opens the tools on the main thread.
  (void)app.run_on_main_thread([&app, gates] { apply_dev_console_gate(app, gates.get()); });
}

}  // namespace tolvex::desktop
