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

// Registers the GDBus types once, on the calling thread. GLib registers a type
// on its first use; two threads doing that at once (one through a class
// initialisation that names the connection type, one through the connection's
// own registration) can deadlock each other. Every GDBus or libsecret user of
// this implementation calls this first.
void ensure_gio_types();

// A connection to the bus at `address`, or to the session bus when it is
// empty. Errors carry GDBus's text.
[[nodiscard]] Result<BusConnection> connect_bus(const std::string& address);

}  // namespace tolvex::platform::linux_impl
