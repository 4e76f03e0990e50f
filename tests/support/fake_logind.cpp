/*
 * Answers logind's Inhibit call on a given bus and emits PrepareForSleep, so sleep handling can be
 * tested without the real service. A thread of its own owns the connection and runs the main loop
 * that dispatches calls to on_call. Each granted inhibitor is a pipe: the caller gets the write
 * end, and the read end kept here shows whether it is still held. The inhibitor list is shared
 * between that thread and the test's queries under the mutex.
 */
#include "support/fake_logind.h"

#include <fcntl.h>
#include <gio/gunixfdlist.h>
#include <poll.h>
#include <unistd.h>

#include <future>
#include <stdexcept>

namespace tolvex::testing {
namespace {

constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
    <signal name="PrepareForSleep"><arg type="b"/></signal>
  </interface>
</node>)";

// Polls without waiting. A pipe's read end reports POLLHUP once every copy of its write end is
// closed, which is how a released inhibitor shows.
bool closed(int read_end) {
  pollfd p{read_end, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0;
}

}  // namespace

FakeLogind::FakeLogind(const std::string& address) {
  std::promise<void> ready;
  thread_ = std::thread([this, address, &ready] {
    // GDBus delivers calls for an object to the context that was thread-default when it was
    // registered, so this must come before the registration for on_call to run in this loop.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // The promise is fulfilled on failure too, or the constructor would wait forever; it then sees
    // the null bus_, joins the thread and throws.
    if (bus_ == nullptr) {
      if (error != nullptr) g_error_free(error);
      g_main_context_pop_thread_default(context_);
      ready.set_value();
      return;
    }
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeLogind::on_call, nullptr, nullptr, {}};
    g_dbus_connection_register_object(bus_, "/org/freedesktop/login1", node->interfaces[0], &vtable, this, nullptr,
                                      nullptr);
    g_dbus_node_info_unref(node);
    // The name is requested after the object is registered, so a client that sees the name appear
    // can already call Inhibit.
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "org.freedesktop.login1", 4U), nullptr,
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
    thread_.join();
    throw std::runtime_error("the fake logind cannot reach the bus at " + address);
  }
}

FakeLogind::~FakeLogind() {
  // The quit is queued on the loop's own context, so one sent before g_main_loop_run has begun is
  // still dispatched; a direct quit at that point would be lost.
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // After the join no on_call can add an inhibitor, so the list is read below without the lock.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  for (const auto& inhibitor : inhibitors_) ::close(inhibitor.read_end);
}

void FakeLogind::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<FakeLogind*>(data);
  if (std::string_view(method) != "Inhibit") {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    return;
  }
  const gchar* what = nullptr;
  const gchar* who = nullptr;
  const gchar* why = nullptr;
  const gchar* mode = nullptr;
  g_variant_get(parameters, "(&s&s&s&s)", &what, &who, &why, &mode);
  int ends[2] = {-1, -1};
  // Close-on-exec keeps a program started meanwhile from inheriting the write end, which would
  // make the inhibitor look held after its release.
  if (::pipe2(ends, O_CLOEXEC) != 0) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "pipe failed");
    return;
  }
  GUnixFDList* list = g_unix_fd_list_new();
  // The list stores a duplicate, so our own write end is closed right after; left open, the pipe
  // would never hang up.
  const gint index = g_unix_fd_list_append(list, ends[1], nullptr);
  ::close(ends[1]);
  {
    // Recorded before the reply goes out, so held already counts the inhibitor when the caller
    // gets its answer.
    std::lock_guard lock(self->mutex_);
    self->inhibitors_.push_back({what, mode, ends[0]});
  }
  // The "h" value is an index into the descriptor list, not a descriptor number.
  g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", index), list);
  g_object_unref(list);
}

// With two "sleep" inhibitors taken and one released this gives 1, while modes still lists both.
int FakeLogind::held(const std::string& what) const {
  std::lock_guard lock(mutex_);
  int open = 0;
  for (const auto& inhibitor : inhibitors_) {
    if (inhibitor.what == what && !closed(inhibitor.read_end)) ++open;
  }
  return open;
}

std::vector<std::string> FakeLogind::modes(const std::string& what) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& inhibitor : inhibitors_) {
    if (inhibitor.what == what) out.push_back(inhibitor.mode);
  }
  return out;
}

void FakeLogind::send_prepare_for_sleep(bool going_to_sleep) {
  g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                "PrepareForSleep", g_variant_new("(b)", going_to_sleep ? TRUE : FALSE), nullptr);
  // Returns once the signal has been written out, without waiting for receivers to handle it.
  g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
}

}  // namespace tolvex::testing
