// base/errno_text: the system's text for an errno value, for the cause of a
// failed system call.
#pragma once

#include <string>
#include <system_error>

namespace tolvex {

//   errno_text(ENOENT) == "No such file or directory"
[[nodiscard]] inline std::string errno_text(int error) { return std::generic_category().message(error); }

}  // namespace tolvex
