// platform/linux: the accessibility reader over the desktop's accessibility
// bus.
#pragma once

#include <memory>

#include "platform/accessibility.h"
#include "platform/processes.h"

namespace tolvex::platform::linux_impl {

// A reader for `target` over the accessibility bus: the visible frames of the
// desktop's applications whose process image (`processes`) `match` accepts.
// Without a reachable bus it logs one warning and answers no window.
[[nodiscard]] std::unique_ptr<AccessibilityReader> make_atspi_reader(WindowTarget target,
                                                                     std::shared_ptr<Processes> processes,
                                                                     ImageMatch match);

}  // namespace tolvex::platform::linux_impl
