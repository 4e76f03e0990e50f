// host/gtk: loads the windowed backend's module (linked into the executable;
// the module itself is not).
#include <string>

#include "host/gtk/gtk_module.h"
#include "platform/loadable_module.h"

namespace tolvex::host {

Result<const GtkModule*> load_gtk_module(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kGtkModuleFile;
  const std::string context = "cannot load the windowed host " + path.string();
  // Never closed: the backend's objects and their code live until the end.
  auto entry = platform::load_module_entry(path, kGtkModuleEntry);
  if (!entry) return fail(context + ": " + entry.error().message());
  using Entry = const GtkModule* (*)();
  const GtkModule* module = reinterpret_cast<Entry>(*entry)();
  if (module == nullptr || module->make_backend == nullptr || module->make_dialogs == nullptr) {
    return fail(context + ": its entry point answered no backend");
  }
  return module;
}

}  // namespace tolvex::host
