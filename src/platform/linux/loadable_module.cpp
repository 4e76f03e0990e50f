#include "platform/loadable_module.h"

#include <dlfcn.h>

#include <mutex>

namespace tolvex::platform {

namespace {

// A module is bound to its own libraries first: each symbol of the toolkit
// and web-view libraries the windowed host's module brings is then found
// among them, not after a walk over the hundred libraries the executable
// itself needs, which took half of that module's load (125-133 ms, 63-90 ms
// bound to its own). The executable copies no library data (see the root
// CMakeLists.txt), so both see the same variables. The sanitizers' runtimes
// refuse such a load.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kOwnLibrariesFirst = 0;
#else
constexpr int kOwnLibrariesFirst = RTLD_DEEPBIND;
#endif

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown reason");
}

}  // namespace

Result<void*> load_module_entry(const std::filesystem::path& file, const std::string& entry) {
  // dlerror's text is per thread but dlopen's state is not: one load at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL | kOwnLibrariesFirst);
  if (handle == nullptr) return fail(last_dl_error());
  (void)dlerror();
  void* symbol = dlsym(handle, entry.c_str());
  if (symbol == nullptr) return fail(last_dl_error());
  return symbol;
}

}  // namespace tolvex::platform
