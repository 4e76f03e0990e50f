#include "platform/linux/accessibility.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <cstdlib>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "log/log.h"
#include "platform/accessibility_walk.h"

namespace tolvex::platform::linux_impl {

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::diarization";

// The library keeps one connection and is not thread-safe: every call of
// every reader runs under this lock.
std::mutex& bus_mutex() {
  static std::mutex m;
  return m;
}

struct Unref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
using Ref = std::unique_ptr<AtspiAccessible, Unref>;

std::optional<std::string> take_text(gchar* text) {
  if (text == nullptr) return std::nullopt;
  std::string out(text);
  g_free(text);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> role_name(AtspiRole role) {
  switch (role) {
    case ATSPI_ROLE_MENU_ITEM:
      return "AXMenuItem";
    case ATSPI_ROLE_STATIC:
    case ATSPI_ROLE_LABEL:
      return "AXStaticText";
    case ATSPI_ROLE_PANEL:
    case ATSPI_ROLE_SECTION:
    case ATSPI_ROLE_GROUPING:
    case ATSPI_ROLE_LANDMARK:
      return "AXGroup";
    case ATSPI_ROLE_DOCUMENT_WEB:
      return "AXWebArea";
    default:
      return std::nullopt;
  }
}

// Whether the accessibility bus answers. The library ends the process when it
// cannot reach the bus, so the bus is looked for first: the address in
// AT_SPI_BUS_ADDRESS, else the one the session bus's launcher hands out.
bool accessibility_bus_reachable() {
  std::string address;
  if (const char* set = std::getenv("AT_SPI_BUS_ADDRESS"); set != nullptr && *set != '\0') {
    address = set;
  } else {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (session == nullptr) return false;
    GVariant* reply = g_dbus_connection_call_sync(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus",
                                                  "GetAddress", nullptr, G_VARIANT_TYPE("(s)"),
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    g_object_unref(session);
    if (reply == nullptr) return false;
    const gchar* text = nullptr;
    g_variant_get(reply, "(&s)", &text);
    address = text != nullptr ? text : "";
    g_variant_unref(reply);
    if (address.empty()) return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (bus == nullptr) return false;
  g_object_unref(bus);
  return true;
}

class AtspiElement final : public AxElement {
 public:
  explicit AtspiElement(Ref accessible) : accessible_(std::move(accessible)) {}

  AxNode shallow() override {
    AxNode node;
    AtspiAccessible* a = accessible_.get();
    const AtspiRole role = atspi_accessible_get_role(a, nullptr);
    node.name = take_text(atspi_accessible_get_name(a, nullptr));
    if (GHashTable* attributes = atspi_accessible_get_attributes(a, nullptr)) {
      if (auto* cls = static_cast<const char*>(g_hash_table_lookup(attributes, "class"))) node.classes = split_classes(cls);
      if (auto* id = static_cast<const char*>(g_hash_table_lookup(attributes, "id")); id != nullptr && *id != '\0') {
        node.automation_id = id;
      }
      auto* xml_roles = static_cast<const char*>(g_hash_table_lookup(attributes, "xml-roles"));
      if (role == ATSPI_ROLE_LANDMARK && xml_roles != nullptr && std::string_view(xml_roles) == "main") {
        node.subrole = "AXLandmarkMain";
      }
      g_hash_table_unref(attributes);
    }
    node.role = role_name(role);
    if (role == ATSPI_ROLE_LANDMARK && !node.subrole) node.role.reset();
    node.url = url_like_value();
    return node;
  }

  std::optional<std::string> url_like_value() override {
    AtspiAccessible* a = accessible_.get();
    // Browsers answer the document interface on every element of a page;
    // only the document itself carries the page's address.
    const AtspiRole role = atspi_accessible_get_role(a, nullptr);
    const bool document = role == ATSPI_ROLE_DOCUMENT_WEB || role == ATSPI_ROLE_DOCUMENT_FRAME;
    if (AtspiDocument* doc = document ? atspi_accessible_get_document_iface(a) : nullptr) {
      // Toolkits name the address differently: "DocURL" or "URI".
      std::optional<std::string> url;
      for (const char* name : {"DocURL", "URI"}) {
        std::string key(name);
        url = take_text(atspi_document_get_document_attribute_value(doc, key.data(), nullptr));
        if (url) break;
      }
      g_object_unref(doc);
      if (url && is_url_like(*url)) return url;
    }
    if (AtspiValue* value = atspi_accessible_get_value_iface(a)) {
      auto text = take_text(atspi_value_get_text(value, nullptr));
      g_object_unref(value);
      if (text && is_url_like(*text)) return text;
    }
    return std::nullopt;
  }

  std::unique_ptr<AxElement> child(std::size_t index) override {
    const gint count = atspi_accessible_get_child_count(accessible_.get(), nullptr);
    if (count < 0 || index >= static_cast<std::size_t>(count)) return nullptr;
    Ref c(atspi_accessible_get_child_at_index(accessible_.get(), static_cast<gint>(index), nullptr));
    if (!c) return nullptr;
    return std::make_unique<AtspiElement>(std::move(c));
  }

 private:
  Ref accessible_;
};

class AtspiDesktop final : public AxDesktop {
 public:
  AtspiDesktop(std::shared_ptr<Processes> processes, ImageMatch match)
      : processes_(std::move(processes)), match_(std::move(match)) {}

  bool available() override {
    if (checked_) return available_;
    checked_ = true;
    available_ = accessibility_bus_reachable();
    if (available_) {
      (void)atspi_init();
      Ref desktop(atspi_get_desktop(0));
      GError* error = nullptr;
      if (desktop) (void)atspi_accessible_get_child_count(desktop.get(), &error);
      available_ = desktop != nullptr && error == nullptr;
      if (error != nullptr) g_error_free(error);
    }
    if (!available_) log::warn(kLogTarget, "[diarization] failed to initialize UI Automation");
    return available_;
  }

  Result<std::vector<AxFoundWindow>> windows(const WindowTarget& target) override {
    frames_.clear();
    std::vector<AxFoundWindow> found;
    Ref desktop(atspi_get_desktop(0));
    if (!desktop) return found;
    const gint apps = atspi_accessible_get_child_count(desktop.get(), nullptr);
    for (gint i = 0; i < apps; ++i) {
      Ref app(atspi_accessible_get_child_at_index(desktop.get(), i, nullptr));
      if (!app) continue;
      const guint pid = atspi_accessible_get_process_id(app.get(), nullptr);
      if (pid == 0) continue;
      const auto image = processes_->image_path(pid);
      if (!image || !match_(*image, target.executables)) continue;
      const gint frames = atspi_accessible_get_child_count(app.get(), nullptr);
      for (gint f = 0; f < frames; ++f) {
        Ref frame(atspi_accessible_get_child_at_index(app.get(), f, nullptr));
        if (!frame || atspi_accessible_get_role(frame.get(), nullptr) != ATSPI_ROLE_FRAME) continue;
        AtspiStateSet* states = atspi_accessible_get_state_set(frame.get());
        const bool visible = states != nullptr && atspi_state_set_contains(states, ATSPI_STATE_VISIBLE) &&
                             atspi_state_set_contains(states, ATSPI_STATE_SHOWING);
        if (states != nullptr) g_object_unref(states);
        if (!visible) continue;
        std::int64_t area = 0;
        if (AtspiComponent* component = atspi_accessible_get_component_iface(frame.get())) {
          if (AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, nullptr)) {
            if (rect->width > 0 && rect->height > 0) area = std::int64_t{rect->width} * rect->height;
            g_free(rect);
          }
          g_object_unref(component);
        }
        const auto title = take_text(atspi_accessible_get_name(frame.get(), nullptr)).value_or("");
        found.push_back({title, area, frames_.size()});
        frames_.push_back(std::move(frame));
      }
    }
    return found;
  }

  Result<std::unique_ptr<AxElement>> root(const AxFoundWindow& window) override {
    if (window.id >= frames_.size()) return fail("no such window");
    return std::unique_ptr<AxElement>(
        std::make_unique<AtspiElement>(Ref(static_cast<AtspiAccessible*>(g_object_ref(frames_[window.id].get())))));
  }

 private:
  std::shared_ptr<Processes> processes_;
  ImageMatch match_;
  bool checked_ = false;
  bool available_ = false;
  std::vector<Ref> frames_;
};

// Every operation of the walking reader under the library's lock.
class LockedReader final : public AccessibilityReader {
 public:
  explicit LockedReader(std::unique_ptr<AccessibilityReader> inner) : inner_(std::move(inner)) {}
  AxResult snapshot() override {
    const std::lock_guard lock(bus_mutex());
    return inner_->snapshot();
  }
  AxResult snapshot_geometry() override { return AxNoWindow{}; }
  AxResult find_first(bool with_subtree, const AxPredicate& predicate) override {
    const std::lock_guard lock(bus_mutex());
    return inner_->find_first(with_subtree, predicate);
  }

 private:
  std::unique_ptr<AccessibilityReader> inner_;
};

}  // namespace

std::unique_ptr<AccessibilityReader> make_atspi_reader(WindowTarget target, std::shared_ptr<Processes> processes,
                                                       ImageMatch match) {
  return std::make_unique<LockedReader>(
      make_walking_reader(std::make_unique<AtspiDesktop>(std::move(processes), std::move(match)), std::move(target)));
}

}  // namespace tolvex::platform::linux_impl
