/*
 * Plays the desktop's side of the tray protocol over D-Bus, so that tests can see what an
 * application registers and drive its menu. The constructor starts a thread whose main loop serves
 * registrations and property reads, and waits until the connection and the loop exist. The
 * outgoing calls to items run on the caller's thread instead, so items_ is shared between threads
 * under mutex_. A string from items() addresses an item in the other methods: menu() and click()
 * read its Menu path through property() and then reach the menu by way of call().
 */
#include "support/status_notifier_watcher.h"

#include <algorithm>
#include <future>
#include <stdexcept>

namespace tolvex::testing {
namespace {

// GDBus checks incoming calls against this description before on_call runs, so on_call can unpack
// its one string argument without testing the type. A method or property added here also needs its
// branch in on_call or on_property.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";

// "<bus name><object path>" split at the path's first slash.
std::pair<std::string, std::string> split_item(const std::string& item) {
  // A bus name cannot hold a slash, so the first one starts the path: ":1.7/Tray/Item" gives
  // ":1.7" and "/Tray/Item". A bus name alone gets the default object path.
  auto slash = item.find('/');
  if (slash == std::string::npos) return {item, "/StatusNotifierItem"};
  return {item.substr(0, slash), item.substr(slash)};
}

}  // namespace

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& address) {
  std::promise<void> ready;
  thread_ = std::thread([this, address, &ready] {
    // GDBus delivers calls for an exported object on the context that was thread-default at its
    // registration, so this must come first for on_call and on_property to run in this loop.
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    // The promise is fulfilled on this path too; otherwise the constructor would wait forever.
    if (bus_ == nullptr) {
      g_main_context_pop_thread_default(context_);
      ready.set_value();
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&StatusNotifierWatcher::on_call, &StatusNotifierWatcher::on_property,
                                                nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name appear
    // finds the object already there.
    g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4U), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply != nullptr) g_variant_unref(reply);
    loop_ = g_main_loop_new(context_, FALSE);
    ready.set_value();
    g_main_loop_run(loop_);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
  });
  ready.get_future().wait();
  if (bus_ == nullptr) {
    // The destructor does not run for a constructor that throws, so thread and context are cleaned
    // up here; destroying a joinable std::thread would end the program.
    thread_.join();
    g_main_context_unref(context_);
    throw std::runtime_error("the watcher cannot reach the bus at " + address);
  }
}

StatusNotifierWatcher::~StatusNotifierWatcher() {
  // The quit is queued on the watcher's context, so it runs inside the loop. A direct
  // g_main_loop_quit from this thread could come before g_main_loop_run has started and be lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void StatusNotifierWatcher::on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                                    const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                                    gpointer data) {
  auto* self = static_cast<StatusNotifierWatcher*>(data);
  const std::string_view name(method);
  if (name == "RegisterStatusNotifierHost") {
    // A host is acknowledged but not recorded, since IsStatusNotifierHostRegistered answers true
    // in any case.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (name != "RegisterStatusNotifierItem") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar* service = nullptr;
  // The & form borrows the string from parameters, so service is not freed and item below takes a
  // copy. The path "/Tray" from the sender ":1.7" becomes ":1.7/Tray".
  g_variant_get(parameters, "(&s)", &service);
  // An item names either its object path (on the caller's connection) or a
  // bus name of its own.
  std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service);
  // An item registers again whenever its menu changes once it has found the
  // watcher: a desktop's watcher keeps it once and announces it once.
  bool known = false;
  {
    // The lookup and the insert share one lock, which is released before the reply and the signal
    // go out.
    std::lock_guard lock(self->mutex_);
    known = std::ranges::find(self->items_, item) != self->items_.end();
    if (!known) self->items_.push_back(item);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  if (known) return;
  g_dbus_connection_emit_signal(bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()), nullptr);
}

GVariant* StatusNotifierWatcher::on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                             const gchar* name, GError** error, gpointer data) {
  auto* self = static_cast<StatusNotifierWatcher*>(data);
  const std::string_view property(name);
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  if (property == "RegisteredStatusNotifierItems") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    std::lock_guard lock(self->mutex_);
    for (const auto& item : self->items_) g_variant_builder_add(&builder, "s", item.c_str());
    return g_variant_builder_end(&builder);
  }
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  return nullptr;
}

std::vector<std::string> StatusNotifierWatcher::items() const {
  std::lock_guard lock(mutex_);
  return items_;
}

// Blocks the calling thread for up to 5000 ms. A floating parameters value is consumed, and on
// success the caller owns the reply and must unref it. A reply of another type than reply_type
// counts as a failure.
Result<GVariant*> StatusNotifierWatcher::call(const std::string& item, const char* interface, const char* method,
                                              GVariant* parameters, const char* reply_type) const {
  auto [name, path] = split_item(item);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), interface, method, parameters,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
                                                &error);
  if (reply == nullptr) {
    std::string why = error != nullptr ? error->message : "no answer";
    g_clear_error(&error);
    return fail(std::string(method) + " on " + item + " failed: " + why);
  }
  return reply;
}

Result<std::string> StatusNotifierWatcher::property(const std::string& item, const std::string& name) const {
  auto reply = call(item, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", kItemInterface, name.c_str()),
                    "(v)");
  if (!reply) return std::unexpected(reply.error());
  GVariant* value = nullptr;
  g_variant_get(*reply, "(v)", &value);
  // Stays empty, with no error, when the value is neither a string nor an object path.
  std::string text;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(*reply);
  return text;
}

Result<std::vector<WatchedMenuEntry>> StatusNotifierWatcher::menu(const std::string& item) const {
  auto menu_path = property(item, "Menu");
  if (!menu_path) return std::unexpected(menu_path.error());
  // The menu lives on the item's bus name at a path of its own: item ":1.7/Tray" with Menu
  // "/MenuBar" gives ":1.7/MenuBar", which call() splits again.
  const std::string menu_item = split_item(item).first + *menu_path;
  const gchar* no_properties[] = {nullptr};
  auto reply = call(menu_item, kMenuInterface, "GetLayout", g_variant_new("(ii^as)", 0, -1, no_properties),
                    "(u(ia{sv}av))");
  if (!reply) return std::unexpected(reply.error());
  // Child 1 of the reply is the root node (id, properties, children); its child 2 is the array of
  // entries, each boxed in a variant.
  GVariant* root = g_variant_get_child_value(*reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  std::vector<WatchedMenuEntry> out;
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    WatchedMenuEntry entry;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    // The @ forms hand out new references, released at the end of the loop body. Strings looked up
    // with &s point into props and must be copied before that.
    g_variant_get(child, "(i@a{sv}@av)", &entry.id, &props, &grandchildren);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    // A lookup that finds nothing leaves the variable alone, so an entry that sends no "enabled"
    // or "visible" counts as enabled and shown.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled != FALSE;
    const gchar* type = nullptr;
    if (g_variant_lookup(props, "type", "&s", &type)) entry.separator = std::string_view(type) == "separator";
    gboolean visible = TRUE;
    (void)g_variant_lookup(props, "visible", "b", &visible);
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
    // Hidden entries are left out, so positions in the result can differ from those in the menu;
    // click() takes the entry's id, not its index.
    if (visible != FALSE) out.push_back(std::move(entry));
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(*reply);
  return out;
}

Result<void> StatusNotifierWatcher::click(const std::string& item, int id) const {
  auto menu_path = property(item, "Menu");
  if (!menu_path) return std::unexpected(menu_path.error());
  const std::string menu_item = split_item(item).first + *menu_path;
  auto reply = call(menu_item, kMenuInterface, "Event",
                    g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0U), "()");
  if (!reply) return std::unexpected(reply.error());
  g_variant_unref(*reply);
  return {};
}

// Drops the error, so an empty list may mean a failed call or a menu with no visible entries.
std::vector<std::string> StatusNotifierWatcher::labels(const std::string& item) const {
  std::vector<std::string> out;
  auto entries = menu(item);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.separator) {
      out.emplace_back("-");
    } else {
      out.push_back((e.enabled ? "" : "(off) ") + e.label);
    }
  }
  return out;
}

}  // namespace tolvex::testing
