// Operating-system facts on Linux: uname and the compiler's target macros.
#include "platform/os_info.h"

#include <sys/utsname.h>

#include <cerrno>

#include "base/errno_text.h"

namespace tolvex::platform {

// Chosen when compiling, so it names the architecture of this build, not of the kernel: an i386
// build reports "x86" on a 64-bit kernel too.
std::string_view cpu_architecture() noexcept {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#elif defined(__i386__)
  return "x86";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#else
  return "unknown";
#endif
}

Result<std::string> kernel_release() {
  struct utsname names {};
  if (::uname(&names) != 0) {
    return fail("cannot read the kernel release: " + errno_text(errno));
  }
  // The name lives in a local struct, so the caller gets a copy.
  return std::string(names.release);
}

}  // namespace tolvex::platform
