// host/gtk: the windowed backend as a loadable module. The toolkit, web view
// and indicator libraries are mapped only by the process that loads it (the
// windowed full instance); every other process of the program (the crash
// reporter, the minimal instance, the headless instance) never maps them.
//
// The module holds the backend's own code only: the host, the logger, the
// runtime and the platform code it calls are the executable's (exported from
// it), so there is one copy of each.
//
//   auto module = host::load_gtk_module(executable.parent_path());
//   if (!module) return fail(module.error());
//   auto gtk = (*module)->make_backend({.assets = assets, .runtime_dir = folders.runtime});
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "host/gtk/gtk_backend.h"
#include "platform/dialogs.h"

namespace tolvex::host {

// The module's file name, beside the executable.
inline constexpr std::string_view kGtkModuleFile = "tolvex-host-gtk.so";
// Its one entry point (C linkage): answers the table below.
inline constexpr const char* kGtkModuleEntry = "tolvex_gtk_module";

// What the module offers: make_gtk_backend and make_windowed_dialogs.
struct GtkModule {
  Result<std::unique_ptr<GtkBackend>> (*make_backend)(GtkBackendOptions options);
  std::shared_ptr<platform::Dialogs> (*make_dialogs)(GtkBackend& backend, std::shared_ptr<platform::Dialogs> files);
};

// Loads `folder`/kGtkModuleFile (all symbols resolved at once, none made
// global) and answers its table; the module stays loaded for the process's
// life. Fails with "cannot load the windowed host <path>: <reason>".
[[nodiscard]] Result<const GtkModule*> load_gtk_module(const std::filesystem::path& folder);

}  // namespace tolvex::host

extern "C" const tolvex::host::GtkModule* tolvex_gtk_module();
