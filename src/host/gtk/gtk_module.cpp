// host/gtk: the module's entry point.
#include "host/gtk/gtk_module.h"

// Hands out one constant table with static storage, so the pointer stays valid while the module is
// loaded.
extern "C" __attribute__((visibility("default"))) const tolvex::host::GtkModule* tolvex_gtk_module() {
  static constexpr tolvex::host::GtkModule module{
      .make_backend = &tolvex::host::make_gtk_backend,
      .make_dialogs = &tolvex::host::make_windowed_dialogs,
  };
  return &module;
}
