// Toolkit headers use old-style casts in their macros.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

#include "host/gtk/gtk_backend.h"

#include <libsoup/soup.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/bridge.h"
#include "host/gtk/detail/gtk_backend_impl.h"
#include "host/gtk/gtk_tray.h"
#include "log/log.h"

namespace tolvex::host {

using namespace gtk_detail;

namespace {

// Answers page loads of the app's own scheme from the assets and passes page requests on to the
// app host. The constructor ties the scheme handler and the monitor signal to one backend object,
// which their callbacks get back as a bare pointer. Until app_ is set, parsed page requests and
// monitor changes are dropped silently, while scheme requests are answered without it. Teardown
// cuts the signal first, then ends the waiting dialogs, and lets go of the tray and the web
// context last.
constexpr const char* kScheme = "tolvex";

}  // namespace

namespace gtk_detail {

// GDK measures in application pixels, while Monitor holds physical ones, so both rectangles are
// multiplied by the scale factor. At scale 2, a 1920x1080 monitor placed at x 1920 becomes
// 3840x2160 at x 3840.
Monitor monitor_of(GdkMonitor* monitor) {
  GdkRectangle geometry{};
  GdkRectangle work{};
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  const double scale = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  auto physical_rect = [scale](const GdkRectangle& r) {
    return Rect{.position = {round_i32(r.x * scale), round_i32(r.y * scale)},
                .size = {round_u32(r.width * scale), round_u32(r.height * scale)}};
  };
  Rect whole = physical_rect(geometry);
  return Monitor{.name = model != nullptr ? model : "",
                 .size = whole.size,
                 .position = whole.position,
                 .work_area = physical_rect(work),
                 .scale_factor = scale};
}

// Some displays name no primary monitor, so the first one stands in. Null is left for no display
// or no monitor at all.
GdkMonitor* primary_gdk_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return nullptr;
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (monitor == nullptr && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  return monitor;
}

}  // namespace gtk_detail

GtkBackendImpl::GtkBackendImpl(GtkBackendOptions options) : options_(std::move(options)) {
  context_ = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context_, kScheme, &GtkBackendImpl::on_scheme, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Marked secure, the scheme raises no mixed-content warnings; marked CORS-enabled, it can take
  // cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  tray_ = make_gtk_tray(options_.runtime_dir);
  // Monitors added, removed, moved or resized: the windows' placement is checked again.
  if (GdkScreen* screen = gdk_screen_get_default(); screen != nullptr) {
    screen_ = screen;
    monitors_handler_ = g_signal_connect(screen, "monitors-changed", G_CALLBACK(&GtkBackendImpl::on_monitors), this);
  }
}

GtkBackendImpl::~GtkBackendImpl() {
  // The screen belongs to GDK and can outlive the backend, so a handler left connected would be
  // called with a dangling pointer.
  if (screen_ != nullptr && monitors_handler_ != 0) g_signal_handler_disconnect(screen_, monitors_handler_);
  *alive_ = false;
  // Each waiting message_dialog call gets its failure here, because gtk_widget_destroy emits no
  // response. For the same reason on_dialog_response does not run and erase from the list during
  // this loop.
  for (auto& [dialog, call] : open_dialogs_) {
    call->settle(fail(std::string(kDialogEnded)));
    gtk_widget_destroy(dialog);
  }
  tray_.reset();
  g_object_unref(context_);
}

Result<std::unique_ptr<NativeWindow>> GtkBackendImpl::create_window(const WindowConfig& config, WindowEventSink events) {
  return std::unique_ptr<NativeWindow>(std::make_unique<GtkPageWindow>(*this, config, std::move(events)));
}

// Finding no monitor is an empty answer here, not a failure; available_monitors does fail when the
// display is missing.
Result<std::optional<Monitor>> GtkBackendImpl::primary_monitor() {
  GdkMonitor* monitor = primary_gdk_monitor();
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor));
}

Result<std::vector<Monitor>> GtkBackendImpl::available_monitors() {
  std::vector<Monitor> out;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return fail("the display is gone");
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) out.push_back(monitor_of(gdk_display_get_monitor(display, i)));
  return out;
}

// The window is looked up by label for each request, so one whose label no longer names a window
// is dropped without a log line. Only text that does not parse is logged.
void GtkBackendImpl::dispatch(const std::string& label, std::string_view text, std::optional<Bytes> bytes) {
  auto request = parse_page_request(text, std::move(bytes));
  if (!request) {
    log::warn(kLogTarget, "bridge: dropped a request of `{}`: {}", label, request.error().message());
    return;
  }
  if (app_ == nullptr) return;
  auto window = app_->windows().get(label);
  if (!window) return;
  app_->handle_page_request(window->webview(), std::move(*request));
}

void GtkBackendImpl::on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr) {
  auto* self = static_cast<GtkBackendImpl*>(self_ptr);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  ServeOptions serve{.prefix = kAppOrigin, .csp = self->options_.content_security_policy};
  AssetResponse asset = serve_app_asset(self->options_.assets, uri != nullptr ? uri : "", kAppOrigin, serve);
  // The body moves to the heap because WebKit may read the stream after this function returns. The
  // GBytes views it without a copy and deletes it with its last reference.
  auto* body = new AssetBytes(std::move(asset.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<AssetBytes*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, asset.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : asset.headers) {
    // Header names are case-insensitive. The content type is set on the response itself as well as
    // kept in the header list.
    if (g_ascii_strcasecmp(name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    }
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  // This call takes ownership of the headers, so they are not released below with the response,
  // the stream and the bytes.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void GtkBackendImpl::on_monitors(GdkScreen*, gpointer self) {
  auto* backend = static_cast<GtkBackendImpl*>(self);
  if (backend->app_ != nullptr) backend->app_->windows().monitors_changed();
}

Result<std::unique_ptr<GtkBackend>> make_gtk_backend(GtkBackendOptions options) {
  // Unlike gtk_init, this reports a missing display instead of ending the process. It must come
  // before the backend is made, whose constructor already uses the default screen.
  if (gtk_init_check(nullptr, nullptr) == FALSE) return fail("cannot open the display");
  return std::unique_ptr<GtkBackend>(std::make_unique<GtkBackendImpl>(std::move(options)));
}

}  // namespace tolvex::host
