// core/system_tray: the tray icon as the rest of the program calls it.
#pragma once

namespace tolvex::core {

// The tray icon and its menu, registered in the host registry under this
// interface by the desktop shell. Callers skip the call when none is
// registered.
//
// Threading: any thread; the implementation moves the work to the main thread
// and returns without waiting for it.
//
//   if (auto tray = app.try_state<core::SystemTray>()) tray->set_recording(true);
class SystemTray {
 public:
  virtual ~SystemTray() = default;
  // Shows whether a recording is in progress in the icon and the menu.
  virtual void set_recording(bool recording) = 0;
  // Whether the icon is seen by the user now: false before it is built and
  // on a desktop that shows no icons (the menu's Quit is then out of reach).
  [[nodiscard]] virtual bool icon_shown() const = 0;
  // The menu's "Quit Tolvex": asks the user first while a recording is not
  // saved, else ends the program.
  virtual void quit() = 0;
};

}  // namespace tolvex::core
