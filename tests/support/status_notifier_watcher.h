// support/status_notifier_watcher: the notification-area watcher a desktop
// runs, on a private bus: it owns org.kde.StatusNotifierWatcher, takes the
// items' registrations (and announces a host), and reads each item's
// properties and its dbusmenu menu; a menu item is picked by sending the
// menu the "clicked" event.
//
//   testing::PrivateBus bus;
//   testing::StatusNotifierWatcher watcher(bus.address());
//   ASSERT_TRUE(eventually([&] { return !watcher.items().empty(); }));
//   auto menu = watcher.menu(watcher.items()[0]);
//   watcher.click(watcher.items()[0], menu->at(1).id);
#pragma once

#include <gio/gio.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tolvex::testing {

// One entry of an item's menu, top to bottom (the root's children).
struct WatchedMenuEntry {
  int id = 0;
  std::string label;        // empty for a separator
  bool enabled = true;
  bool separator = false;
};

class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const std::string& address);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // The registered items as "<bus name><object path>", each once, in the order
  // of their first registration.
  [[nodiscard]] std::vector<std::string> items() const;
  // A string property of the item's org.kde.StatusNotifierItem interface
  // ("Title", "IconName", "IconThemePath", "Status", ...).
  [[nodiscard]] Result<std::string> property(const std::string& item, const std::string& name) const;
  // The item's menu (com.canonical.dbusmenu GetLayout of the root).
  [[nodiscard]] Result<std::vector<WatchedMenuEntry>> menu(const std::string& item) const;
  // Sends the menu entry `id` the "clicked" event.
  [[nodiscard]] Result<void> click(const std::string& item, int id) const;
  // The menu's labels, "-" for a separator, "(off) " before a disabled item's
  // label; empty when the menu cannot be read.
  [[nodiscard]] std::vector<std::string> labels(const std::string& item) const;

 private:
  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError** error, gpointer self);
  [[nodiscard]] Result<GVariant*> call(const std::string& item, const char* interface, const char* method,
                                       GVariant* parameters, const char* reply_type) const;

  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;  // guards items_
  std::vector<std::string> items_;
};

}  // namespace tolvex::testing
