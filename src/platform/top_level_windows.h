// platform/top_level_windows: the desktop's top-level windows, top first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// One top-level window. `pid` is 0 when the owner is unknown; `title` holds
// at most 511 characters; `type` is the window-type name the window declares
// ("_NET_WM_WINDOW_TYPE_NORMAL", ...), empty when it declares none.
struct TopLevelWindow {
  std::uint64_t id = 0;
  bool visible = false;
  std::uint32_t pid = 0;
  std::string title;
  bool transient = false;
  std::string type;
  friend bool operator==(const TopLevelWindow&, const TopLevelWindow&) = default;
};

// Threading: any thread.
//
//   for (const auto& w : windows->top_level_windows().value_or({})) if (w.visible) ...
class TopLevelWindows {
 public:
  virtual ~TopLevelWindows() = default;
  // The top-level windows in stacking order, the topmost first. No display:
  // no windows.
  [[nodiscard]] virtual Result<std::vector<TopLevelWindow>> top_level_windows() = 0;
};

}  // namespace tolvex::platform
