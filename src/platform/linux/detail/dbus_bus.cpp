/*
 * Opens GDBus connections and turns GLib errors into the program's own error type. Type
 * registration runs before any connection is made, and the GLib error is consumed on the way out.
 */
#include "platform/linux/detail/dbus_bus.h"

#include <mutex>

namespace tolvex::platform::linux_impl {

std::string take_gerror(GError* error, std::string_view fallback) {
  if (error == nullptr) return std::string(fallback);
  // The text is copied before the error that owns it is freed.
  std::string text = error->message != nullptr ? error->message : std::string(fallback);
  g_error_free(error);
  return text;
}

void ensure_gio_types() {
  static std::once_flag once;
  std::call_once(once, [] {
    g_type_ensure(G_TYPE_DBUS_CONNECTION);
    g_type_ensure(G_TYPE_DBUS_PROXY);
    g_type_ensure(G_TYPE_DBUS_MESSAGE);
  });
}

Result<BusConnection> connect_bus(const std::string& address) {
  ensure_gio_types();
  GError* error = nullptr;
  GDBusConnection* connection = nullptr;
  if (address.empty()) {
    // This is the process-wide shared connection; the caller gets one reference to it, whereas the
    // branch below makes a connection of its own.
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  } else {
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  if (connection == nullptr) return fail(take_gerror(error, "cannot connect to the session bus"));
  return BusConnection(connection);
}

}  // namespace tolvex::platform::linux_impl
