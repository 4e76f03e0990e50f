// platform/displays: the monitors of the desktop session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// One monitor: `id` its place in the server's list, `name` the name the
// server gives it, the geometry in pixels.
struct DisplayMonitor {
  std::uint32_t id = 0;
  std::string name;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const DisplayMonitor&, const DisplayMonitor&) = default;
};

// Threading: any thread; every call asks the display server anew.
class Displays {
 public:
  virtual ~Displays() = default;
  // The monitors in the server's order; no display session: none.
  [[nodiscard]] virtual Result<std::vector<DisplayMonitor>> monitors() = 0;
};

}  // namespace tolvex::platform
