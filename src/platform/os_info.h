// platform/os_info: facts about the operating system the program runs on.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::platform {

// The processor architecture the program was built for: "x86_64",
// "aarch64", "x86", "arm", "riscv64" or "unknown".
[[nodiscard]] std::string_view cpu_architecture() noexcept;

// The kernel's release text (uname), e.g. "6.1.0-18-amd64". Errors read
// "cannot read the kernel release: <cause>".
[[nodiscard]] Result<std::string> kernel_release();

}  // namespace tolvex::platform
