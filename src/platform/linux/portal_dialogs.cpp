/*
 * Asks the desktop portal over D-Bus to show a file chooser and turns its answer into local paths.
 * Opening and saving each fill an option dictionary and hand it to one shared routine, which
 * subscribes to the answer signal, makes the call and runs a private GLib main context until the
 * signal arrives. The signal handler passes the answer back through a struct on the waiting call's
 * stack, so the subscription must end before that call returns. A cancelled dialog is a success
 * without a value; other outcomes without paths are errors.
 */
#include "platform/linux/portal_dialogs.h"

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/linux/detail/dbus_bus.h"

namespace tolvex::platform::linux_impl {
namespace {

constexpr const char* kPortalName = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kFileChooser = "org.freedesktop.portal.FileChooser";
constexpr const char* kRequest = "org.freedesktop.portal.Request";

// Gives each request of this process its own token, so overlapping calls on one connection do not
// share a request path.
std::atomic<std::uint64_t> next_token{1};

std::unexpected<Error> unreachable(const std::string& cause) {
  return fail("no file chooser available: the desktop portal cannot be reached (" + cause + ")");
}

// The filters as a(sa(us)): each pattern kind 0 is a glob.
void add_filters(GVariantBuilder& options, const std::vector<FileFilter>& filters) {
  // Without filters the option is left out entirely, not sent as an empty list.
  if (filters.empty()) return;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
  for (const auto& filter : filters) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (const auto& extension : filter.extensions) {
      // An extension "wav" becomes the glob "*.wav"; "*" stays as it is, since "*.*" would miss
      // names without a dot.
      std::string glob = extension == "*" ? "*" : "*." + extension;
      g_variant_builder_add(&patterns, "(us)", 0U, glob.c_str());
    }
    // Adding the entry consumes `patterns`, so it needs no clearing.
    g_variant_builder_add(&list, "(sa(us))", filter.name.c_str(), &patterns);
  }
  g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&list));
}

// Carries the answer from the signal handler to the waiting call. Both run on the same thread, so
// it needs no lock.
struct Waiter {
  bool done = false;
  std::uint32_t response = 2;
  GVariant* results = nullptr;  // owned
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                 gpointer data) {
  auto* waiter = static_cast<Waiter*>(data);
  // A second signal is ignored; storing it would lose the reference to the first results.
  if (waiter->done) return;
  guint32 response = 2;
  GVariant* results = nullptr;
  // The "@" hands over a new reference to the dictionary, which the waiting call releases once it
  // has read the paths.
  g_variant_get(parameters, "(u@a{sv})", &response, &results);
  waiter->response = response;
  waiter->results = results;
  waiter->done = true;
}

// The request object path the portal uses for `token` on `bus`.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // With the unique name ":1.42" and the token "tolvex7" the path ends in "/request/1_42/tolvex7".
  std::string sender = g_dbus_connection_get_unique_name(bus) != nullptr ? g_dbus_connection_get_unique_name(bus) : "";
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& c : sender) {
    if (c == '.') c = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// Calls `method` with (parent window, title, options) and waits for the
// Response; answers the chosen paths, or none when cancelled.
Result<std::optional<std::vector<std::filesystem::path>>> choose(const std::string& address, const char* method,
                                                                 const std::string& title, GVariantBuilder& options) {
  GMainContext* context = g_main_context_new();
  // GLib delivers a signal to the context that is the thread's default when subscribing, so this
  // must come before the subscription.
  g_main_context_push_thread_default(context);
  auto finish = [&] {
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  };

  auto bus = connect_bus(address);
  if (!bus) {
    // The builder is consumed only when the call's arguments are made; leaving earlier means
    // clearing it here.
    g_variant_builder_clear(&options);
    finish();
    return unreachable(bus.error().message());
  }
  std::string token = "tolvex" + std::to_string(next_token.fetch_add(1));
  g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));

  Waiter waiter;
  std::string expected = request_path(bus->get(), token);
  // Subscribed before the call is made, because the answer could otherwise arrive before anyone
  // listens.
  guint subscription = g_dbus_connection_signal_subscribe(bus->get(), kPortalName, kRequest, "Response",
                                                          expected.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_response, &waiter, nullptr);
  GError* error = nullptr;
  // The reply only names the request object; the user's choice comes later by signal, so this
  // call's default timeout (-1) does not limit how long the dialog may stay open.
  GVariant* reply = g_dbus_connection_call_sync(bus->get(), kPortalName, kPortalPath, kFileChooser, method,
                                                g_variant_new("(ssa{sv})", "", title.c_str(), &options),
                                                G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    g_dbus_connection_signal_unsubscribe(bus->get(), subscription);
    bus.value().reset();
    finish();
    return unreachable(take_gerror(error, "the call failed"));
  }
  const gchar* handle = nullptr;
  // `handle` points into `reply`, which is therefore released only after the last use of the path.
  g_variant_get(reply, "(&o)", &handle);
  if (handle != nullptr && expected != handle) {
    // An older portal picks its own path: listen there instead.
    g_dbus_connection_signal_unsubscribe(bus->get(), subscription);
    subscription = g_dbus_connection_signal_subscribe(bus->get(), kPortalName, kRequest, "Response", handle, nullptr,
                                                      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &waiter, nullptr);
  }
  g_variant_unref(reply);
  while (!waiter.done) g_main_context_iteration(context, TRUE);
  // The subscription holds the address of `waiter`, so it ends before that variable does.
  g_dbus_connection_signal_unsubscribe(bus->get(), subscription);
  bus.value().reset();
  finish();

  std::optional<std::vector<std::filesystem::path>> chosen;
  // Starts as a success without a value, which is what response 1 (cancelled) leaves in place.
  Result<std::optional<std::vector<std::filesystem::path>>> outcome = chosen;
  if (waiter.response == 0) {
    std::vector<std::filesystem::path> paths;
    GVariant* uris = waiter.results != nullptr ? g_variant_lookup_value(waiter.results, "uris", G_VARIANT_TYPE("as"))
                                               : nullptr;
    if (uris != nullptr) {
      GVariantIter iter;
      g_variant_iter_init(&iter, uris);
      const gchar* uri = nullptr;
      while (g_variant_iter_next(&iter, "&s", &uri)) {
        gchar* file = g_filename_from_uri(uri, nullptr, nullptr);
        if (file == nullptr) {
          // One location that is not local fails the whole choice, even when earlier ones were
          // converted. The message copies `uri` before the list it points into is released.
          outcome = fail("the file chooser answered a location that is no local file: " + std::string(uri));
          break;
        }
        paths.emplace_back(file);
        g_free(file);
      }
      g_variant_unref(uris);
    }
    if (outcome) {
      // A success with a value thus holds at least one path; `open` and `save` rely on this when
      // they take the first.
      if (paths.empty()) {
        outcome = fail("the file chooser answered no file");
      } else {
        outcome = std::optional(std::move(paths));
      }
    }
  } else if (waiter.response != 1) {
    outcome = fail("the file chooser ended without an answer");
  }
  if (waiter.results != nullptr) g_variant_unref(waiter.results);
  return outcome;
}

// Sent as bytes, not as a D-Bus string, because a file name need not be valid UTF-8.
GVariant* bytestring(const std::filesystem::path& path) { return g_variant_new_bytestring(path.c_str()); }

// Keeps nothing but its options, which the calls only read, so one object can serve several calls
// at once.
class PortalDialogs final : public Dialogs {
 public:
  explicit PortalDialogs(PortalDialogsOptions options = {});

  [[nodiscard]] Result<std::optional<std::vector<std::filesystem::path>>> open(
      const OpenDialogOptions& options) override;
  [[nodiscard]] Result<std::optional<std::filesystem::path>> save(const SaveDialogOptions& options) override;
  [[nodiscard]] Result<std::string> message(const MessageDialogOptions& options) override;

 private:
  PortalDialogsOptions options_;
};

}  // namespace

PortalDialogs::PortalDialogs(PortalDialogsOptions options) : options_(std::move(options)) {}

Result<std::optional<std::vector<std::filesystem::path>>> PortalDialogs::open(const OpenDialogOptions& options) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "multiple", g_variant_new_boolean(options.multiple ? TRUE : FALSE));
  g_variant_builder_add(&builder, "{sv}", "directory", g_variant_new_boolean(options.directory ? TRUE : FALSE));
  // Filters match file names, so they are left out when a folder is chosen.
  if (!options.directory) add_filters(builder, options.filters);
  if (options.default_path) g_variant_builder_add(&builder, "{sv}", "current_folder", bytestring(*options.default_path));
  auto chosen = choose(options_.bus_address, "OpenFile", options.title, builder);
  // Cuts an answer to one path when a single one was asked for; the list is not empty here, so
  // this never adds a blank path.
  if (chosen && *chosen && !options.multiple) (*chosen)->resize(1);
  return chosen;
}

Result<std::optional<std::filesystem::path>> PortalDialogs::save(const SaveDialogOptions& options) {
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  add_filters(builder, options.filters);
  if (options.default_path) {
    const auto& path = *options.default_path;
    // "/home/u/talk.wav" suggests the name "talk.wav" in "/home/u"; "/home/u/" has no file name
    // and sets only the folder.
    if (path.has_filename()) {
      g_variant_builder_add(&builder, "{sv}", "current_name", g_variant_new_string(path.filename().c_str()));
    }
    if (path.has_parent_path()) {
      g_variant_builder_add(&builder, "{sv}", "current_folder", bytestring(path.parent_path()));
    }
  }
  auto chosen = choose(options_.bus_address, "SaveFile", options.title, builder);
  if (!chosen) return std::unexpected(chosen.error());
  // Cancelled: passed on as a success without a path, so that callers can tell it from a failure.
  if (!*chosen) return std::optional<std::filesystem::path>();
  return std::optional((*chosen)->front());
}

Result<std::string> PortalDialogs::message(const MessageDialogOptions&) {
  return fail("message dialogs need the windowed backend");
}

std::unique_ptr<Dialogs> make_portal_dialogs(PortalDialogsOptions options) {
  return std::make_unique<PortalDialogs>(std::move(options));
}

}  // namespace tolvex::platform::linux_impl
