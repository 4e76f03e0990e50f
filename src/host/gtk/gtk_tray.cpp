// Toolkit headers use old-style casts in their macros.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

#include "host/gtk/gtk_tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <system_error>

#include "log/log.h"
#include "platform/files.h"

namespace tolvex::host {

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::host::gtk::tray";

std::string picture_name(const TrayPicture& picture) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (std::uint8_t b : picture.rgba) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  char name[40];
  std::snprintf(name, sizeof name, "tray-%016llx", static_cast<unsigned long long>(hash));
  return name;
}

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

// Whether the watcher's name has an owner on `bus` (none: no bus, none seen).
bool watcher_present(GDBusConnection* bus) {
  if (bus == nullptr) return false;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", kWatcherName),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  if (reply != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  return present;
}

class GtkTrayIcon;

struct ItemHook {
  GtkTrayIcon* icon;
  std::string id;
};

class GtkTrayIcon final : public TrayIcon {
 public:
  GtkTrayIcon(AppIndicator* indicator, std::filesystem::path dir, std::function<void(const std::string&)> on_menu)
      : indicator_(indicator), dir_(std::move(dir)), on_menu_(std::move(on_menu)) {}
  ~GtkTrayIcon() override {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    drop_menu();
  }

  Result<void> set_menu(TrayMenu menu) override {
    GtkWidget* widget = gtk_menu_new();
    for (const auto& entry : menu.entries()) {
      if (const auto* item = std::get_if<TrayMenuItem>(&entry)) {
        GtkWidget* menu_item = gtk_menu_item_new_with_label(item->label.c_str());
        gtk_widget_set_sensitive(menu_item, item->enabled);
        auto* hook = new ItemHook{this, item->id};
        g_signal_connect_data(menu_item, "activate", G_CALLBACK(&GtkTrayIcon::on_activate), hook,
                              [](gpointer p, GClosure*) { delete static_cast<ItemHook*>(p); }, GConnectFlags{});
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), menu_item);
      } else {
        gtk_menu_shell_append(GTK_MENU_SHELL(widget), gtk_separator_menu_item_new());
      }
    }
    gtk_widget_show_all(widget);
    // The indicator drops its reference to the menu it replaces (and at its
    // end); the icon holds one of its own, so the menu it destroys is still there.
    g_object_ref_sink(widget);
    app_indicator_set_menu(indicator_, GTK_MENU(widget));
    drop_menu();
    menu_ = widget;
    return {};
  }

  Result<void> set_picture(TrayPicture picture) override {
    auto name = write_picture(picture);
    if (!name) return std::unexpected(name.error());
    app_indicator_set_icon_full(indicator_, name->c_str(), "");
    return {};
  }

  // Writes the picture as "<dir>/<name>.png" unless it is there already.
  Result<std::string> write_picture(const TrayPicture& picture) {
    if (auto ok = check_picture(picture); !ok) return std::unexpected(ok.error());
    std::string name = picture_name(picture);
    std::filesystem::path file = dir_ / (name + ".png");
    std::error_code ec;
    if (std::filesystem::exists(file, ec)) return name;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(picture.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(picture.width), static_cast<int>(picture.height),
                                                 static_cast<int>(picture.width * 4), nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (saved == FALSE) {
      std::string why = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      return fail("cannot encode the tray picture: " + why);
    }
    std::string bytes(buffer, size);
    g_free(buffer);
    if (auto r = platform::write_file_atomic(file, bytes); !r) return std::unexpected(r.error());
    return name;
  }

 private:
  static void on_activate(GtkMenuItem*, gpointer hook_ptr) {
    auto* hook = static_cast<ItemHook*>(hook_ptr);
    if (hook->icon->on_menu_) hook->icon->on_menu_(hook->id);
  }

  void drop_menu() {
    if (menu_ == nullptr) return;
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
    menu_ = nullptr;
  }

  AppIndicator* indicator_;
  std::filesystem::path dir_;
  std::function<void(const std::string&)> on_menu_;
  GtkWidget* menu_ = nullptr;
};

class GtkTray final : public Tray {
 public:
  explicit GtkTray(std::filesystem::path dir) : dir_(std::move(dir)) {}
  ~GtkTray() override {
    if (watch_ != 0) g_bus_unwatch_name(watch_);
    if (bus_ != nullptr) g_object_unref(bus_);
  }
  GtkTray(const GtkTray&) = delete;
  GtkTray& operator=(const GtkTray&) = delete;

  Result<std::unique_ptr<TrayIcon>> build(TrayIconOptions options) override {
    if (options.id.empty()) return fail("tray icon id is empty");
    if (auto ok = check_picture(options.picture); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return fail("cannot create " + dir_.string() + ": " + ec.message());
    follow_watcher();
    if (!warned_ && !watcher_->load()) {
      warned_ = true;
      log::warn(kLogTarget, "no StatusNotifierWatcher on the session bus: the tray icon is not shown until one starts");
    }
    AppIndicator* indicator =
        app_indicator_new_with_path(options.id.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir_.c_str());
    if (indicator == nullptr) return fail("cannot create the tray indicator");
    auto icon = std::make_unique<GtkTrayIcon>(indicator, dir_, std::move(options.on_menu));
    app_indicator_set_title(indicator, options.tooltip.c_str());
    if (auto r = icon->set_picture(std::move(options.picture)); !r) return std::unexpected(r.error());
    if (auto r = icon->set_menu(std::move(options.menu)); !r) return std::unexpected(r.error());
    app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
    return std::unique_ptr<TrayIcon>(std::move(icon));
  }

  // An icon is seen only while a StatusNotifierWatcher owns its bus name, as
  // the watch that the first build started last reported it (no bus call).
  [[nodiscard]] bool icons_shown() const override { return watcher_->load(); }

 private:
  // At the first build: asks the bus once, then follows the watcher's name
  // as it comes and goes (reported on the main thread's loop).
  void follow_watcher() {
    if (watch_ != 0) return;
    // The session bus is the process's shared connection, which the indicators
    // ask for too: held from here on, so that it never drops to no reference
    // while one of them is being handed it (its last release runs on the bus's
    // own thread, and a connection handed over meanwhile came back invalid).
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    watcher_->store(watcher_present(bus_));
    watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer state) { watched(state)->store(true); },
        [](GDBusConnection*, const gchar*, gpointer state) { watched(state)->store(false); },
        new std::shared_ptr<std::atomic<bool>>(watcher_),
        [](gpointer state) { delete static_cast<std::shared_ptr<std::atomic<bool>>*>(state); });
  }
  static std::atomic<bool>* watched(gpointer state) {
    return static_cast<std::shared_ptr<std::atomic<bool>>*>(state)->get();
  }

  std::filesystem::path dir_;
  bool warned_ = false;
  // Whether the watcher owns its name; written on the main thread, read anywhere.
  std::shared_ptr<std::atomic<bool>> watcher_ = std::make_shared<std::atomic<bool>>(false);
  guint watch_ = 0;  // main thread only
  GDBusConnection* bus_ = nullptr;  // the session bus, held from the first build; main thread only
};

}  // namespace

std::unique_ptr<Tray> make_gtk_tray(std::filesystem::path picture_dir) {
  return std::make_unique<GtkTray>(std::move(picture_dir));
}

}  // namespace tolvex::host
