// host/core_modules: the shell's core modules that the pages call, as
// plugins: "app" (the application's identity) and "window" (queries of the
// calling window and its drag). The other core modules of the permission
// manifests ("path", "image", "menu", "tray", "resources", "webview") are not
// registered, so their calls get "plugin <name> not found".
#pragma once

#include <string>

namespace tolvex::host {

struct Plugin;

// What "app" answers.
struct AppModuleInfo {
  std::string name;           // "Tolvex"
  std::string version;        // "1.30.2"
  std::string identifier;     // "com.tolvex.desktop"
  std::string shell_version;  // the shell's own version
};

// "plugin:app|version", "name", "identifier" and "shell_version", each a
// text. No other command: the list's other app commands answer "Command ...
// not found".
[[nodiscard]] Plugin app_module(AppModuleInfo info);

// "plugin:window|start_dragging", "is_fullscreen", "is_focused",
// "is_visible", "is_minimized", "inner_size", "outer_size" ({width, height}),
// "outer_position" ({x, y}), "scale_factor" and "current_monitor" (null or
// {name, size, position, workArea: {position, size}, scaleFactor}), physical
// pixels. Each takes an optional `label`, the calling window when absent; an
// unknown label answers "window `L` not found".
[[nodiscard]] Plugin window_module();

}  // namespace tolvex::host
