// platform/linux/detail: the GDBus connection helpers the portal and
// file-manager clients share, and the GError text the GLib-based clients
// report. Private to the Linux implementation.
#pragma once

#include <gio/gio.h>

#include <memory>
#include <string>

#include "base/error.h"

namespace tolvex::platform::linux_impl {

struct GObjectUnref {
  void operator()(gpointer object) const noexcept {
    if (object != nullptr) g_object_unref(object);
  }
};
using BusConnection = std::unique_ptr<GDBusConnection, GObjectUnref>;

// The message text of `error` (freed here), or `fallback` when it is null.
[[nodiscard]] std::string take_gerror(GError* error, std::string_view fallback);

// A connection to the bus at `address`, or to the session bus when it is
// empty. Errors carry GDBus's text.
[[nodiscard]] Result<BusConnection> connect_bus(const std::string& address);

}  // namespace tolvex::platform::linux_impl
