// platform/linux/displays: the monitors of the X display DISPLAY names.
#pragma once

#include <memory>

#include "platform/displays.h"

namespace tolvex::platform::linux_impl {

// The X server's monitors (RandR 1.5 monitors, active ones); without DISPLAY,
// or when the display cannot be opened, no monitors and no error.
[[nodiscard]] std::shared_ptr<Displays> make_displays();

}  // namespace tolvex::platform::linux_impl
