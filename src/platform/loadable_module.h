// platform/loadable_module: opens a shared module the program ships beside its
// executable and finds its entry point.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace tolvex::platform {

// Loads the module at `file` with all its symbols bound at once and none made
// global (its undefined symbols bind to the executable's exported ones and to
// its own libraries) and answers the address of its symbol `entry`. The
// module is never unloaded. One load at a time. Errors are the dynamic
// linker's text.
[[nodiscard]] Result<void*> load_module_entry(const std::filesystem::path& file, const std::string& entry);

}  // namespace tolvex::platform
