// platform/linux: the text scale from the desktop's interface settings
// (org.gnome.desktop.interface text-scaling-factor).
#pragma once

#include <memory>

#include "platform/text_scale.h"

namespace tolvex::platform::linux_impl {

// Reads the setting at each call; a missing schema or key gives 1.0.
[[nodiscard]] std::unique_ptr<TextScale> make_text_scale();

}  // namespace tolvex::platform::linux_impl
