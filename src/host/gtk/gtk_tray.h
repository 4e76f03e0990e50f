// host/gtk: the tray over a StatusNotifierItem (AppIndicator) with a dbusmenu
// menu; internal to the windowed backend.
#pragma once

#include <filesystem>
#include <memory>

#include "host/tray.h"

namespace tolvex::host {

// Pictures are written once each as PNG files into `picture_dir`. When the
// session bus has no StatusNotifierWatcher the icon is built all the same
// (it appears once a watcher starts) and a warning is logged once.
[[nodiscard]] std::unique_ptr<Tray> make_gtk_tray(std::filesystem::path picture_dir);

}  // namespace tolvex::host
