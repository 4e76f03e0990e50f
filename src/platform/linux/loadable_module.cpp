#include "platform/loadable_module.h"

#include <dlfcn.h>

#include <mutex>

namespace tolvex::platform {

namespace {

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown reason");
}

}  // namespace

Result<void*> load_module_entry(const std::filesystem::path& file, const std::string& entry) {
  // dlerror's text is per thread but dlopen's state is not: one load at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(last_dl_error());
  (void)dlerror();
  void* symbol = dlsym(handle, entry.c_str());
  if (symbol == nullptr) return fail(last_dl_error());
  return symbol;
}

}  // namespace tolvex::platform
