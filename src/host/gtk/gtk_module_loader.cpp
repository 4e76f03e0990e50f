// host/gtk: loads the windowed backend's module (linked into the executable;
// the module itself is not).
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "host/gtk/gtk_module.h"

namespace tolvex::host {

namespace {

std::string last_dl_error() {
  const char* text = dlerror();
  return text != nullptr ? std::string(text) : std::string("unknown reason");
}

}  // namespace

Result<const GtkModule*> load_gtk_module(const std::filesystem::path& folder) {
  // dlerror's text is per thread but dlopen's state is not: one load at a time.
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  const std::filesystem::path path = folder / kGtkModuleFile;
  const std::string context = "cannot load the windowed host " + path.string();
  // Never closed: the backend's objects and their code live until the end.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return fail(context + ": " + last_dl_error());
  (void)dlerror();
  void* entry = dlsym(handle, kGtkModuleEntry);
  if (entry == nullptr) return fail(context + ": " + last_dl_error());
  using Entry = const GtkModule* (*)();
  const GtkModule* module = reinterpret_cast<Entry>(entry)();
  if (module == nullptr || module->make_backend == nullptr || module->make_dialogs == nullptr) {
    return fail(context + ": its entry point answered no backend");
  }
  return module;
}

}  // namespace tolvex::host
