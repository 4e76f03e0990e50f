// Toolkit headers use old-style casts in their macros.
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wcast-align"

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/bridge.h"
#include "host/gtk/detail/gtk_backend_impl.h"
#include "json/reader.h"
#include "log/log.h"
#include "runtime/clock.h"

namespace tolvex::host {

using namespace gtk_detail;

namespace {

// Runs one GTK 3 top-level window holding one WebKitGTK view, and carries messages between the
// page and the host. Requests from the page arrive as script messages, are decoded and go to the
// backend's dispatch under the window's label. Messages to the page become scripts in a
// mutex-guarded outbox, which an idle callback on the GTK main loop runs in order. GTK and WebKit
// signals land in static callbacks that update cached state and report window events to the sink.
// After the widget is destroyed, `gone_` makes the operations fail, and the outbox's null view
// makes deliveries drop.
constexpr const char* kHandler = "tolvex";

// The page's side of the transport: requests go to the script-message
// handler; raw bytes travel as base64 text beside the request.
constexpr std::string_view kTransport = R"JS(
(function (label) {
  if (window.__TOLVEX_TRANSPORT__) return;
  function base64(bytes) {
    var out = '';
    for (var i = 0; i < bytes.length; i += 0x8000) {
      out += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    }
    return btoa(out);
  }
  window.__TOLVEX_TRANSPORT__ = {
    label: label,
    send: function (request, bytes) {
      var message = bytes ? { r: request, b: base64(bytes) } : { r: request };
      window.webkit.messageHandlers.tolvex.postMessage(message);
    },
  };
})
)JS";

// A bare prefix test would also accept a longer host or a port, so the character after the origin
// must end it: the origin plus `/index.html`, `?x=1` or `#top` passes, the origin plus `.other` or
// `:8080` does not. The origin alone passes too.
bool is_app_url(std::string_view url) {
  return url == kAppOrigin || (url.starts_with(kAppOrigin) && url.size() > kAppOrigin.size() &&
                               (url[kAppOrigin.size()] == '/' || url[kAppOrigin.size()] == '?' ||
                                url[kAppOrigin.size()] == '#'));
}

// A window's page: a relative address is one of the app's own pages.
std::string app_page_url(std::string_view url) {
  // With a scheme the address is kept as it is; `/a.html` gets the origin in front, `a.html` gets
  // the origin and a slash, and an empty string becomes the origin's root.
  if (url.find("://") != std::string_view::npos) return std::string(url);
  if (url.starts_with("/")) return std::string(kAppOrigin) + std::string(url);
  return std::string(kAppOrigin) + "/" + std::string(url);
}

// Decides what on_policy() may hand to the external opener; other schemes such as `mailto:` or
// `file:` fail here and are refused there.
bool is_web_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

// A reason that none of the cases names leaves the switch and gets the general text, so the result
// is never empty.
std::string process_end_reason(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded the memory limit";
    case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
      return "ended by the program";
  }
  return "unknown reason";
}

// The key of a key event in the shortcut table's canonical form; empty for
// keys the table has no name for.
std::string key_name(guint keyval) {
  // Folding to upper case first makes the name independent of Shift and Caps Lock: both `a` and
  // `A` give "A". Shift itself travels in the modifiers that on_key() collects.
  guint upper = gdk_keyval_to_upper(keyval);
  if (upper >= GDK_KEY_A && upper <= GDK_KEY_Z) return std::string(1, static_cast<char>('A' + (upper - GDK_KEY_A)));
  if (keyval >= GDK_KEY_0 && keyval <= GDK_KEY_9) return std::string(1, static_cast<char>('0' + (keyval - GDK_KEY_0)));
  // The F key values are consecutive, so F5 is GDK_KEY_F1 + 4 and yields "F" followed by 4 + 1.
  if (keyval >= GDK_KEY_F1 && keyval <= GDK_KEY_F24) return "F" + std::to_string(keyval - GDK_KEY_F1 + 1);
  // The last entries are the symbols a US layout gives for Shift with a digit. They map back to
  // the digit, so Ctrl+Shift+1, which arrives as `exclam`, is named "1" with ctrl and shift set.
  static constexpr std::pair<guint, const char*> kNamed[] = {
      {GDK_KEY_space, "Space"},       {GDK_KEY_Return, "Enter"},      {GDK_KEY_KP_Enter, "Enter"},
      {GDK_KEY_Tab, "Tab"},           {GDK_KEY_Escape, "Escape"},     {GDK_KEY_BackSpace, "Backspace"},
      {GDK_KEY_Delete, "Delete"},     {GDK_KEY_Insert, "Insert"},     {GDK_KEY_Home, "Home"},
      {GDK_KEY_End, "End"},           {GDK_KEY_Page_Up, "PageUp"},    {GDK_KEY_Page_Down, "PageDown"},
      {GDK_KEY_Up, "Up"},             {GDK_KEY_Down, "Down"},         {GDK_KEY_Left, "Left"},
      {GDK_KEY_Right, "Right"},       {GDK_KEY_minus, "-"},           {GDK_KEY_equal, "="},
      {GDK_KEY_bracketleft, "["},     {GDK_KEY_bracketright, "]"},    {GDK_KEY_backslash, "\\"},
      {GDK_KEY_semicolon, ";"},       {GDK_KEY_apostrophe, "'"},      {GDK_KEY_comma, ","},
      {GDK_KEY_period, "."},          {GDK_KEY_slash, "/"},           {GDK_KEY_grave, "`"},
      {GDK_KEY_parenright, "0"},      {GDK_KEY_exclam, "1"},          {GDK_KEY_at, "2"},
      {GDK_KEY_numbersign, "3"},      {GDK_KEY_dollar, "4"},          {GDK_KEY_percent, "5"},
      {GDK_KEY_asciicircum, "6"},     {GDK_KEY_ampersand, "7"},       {GDK_KEY_asterisk, "8"},
      {GDK_KEY_parenleft, "9"},
  };
  for (const auto& [value, name] : kNamed) {
    if (value == keyval) return name;
  }
  return {};
}

// The encoder returns a string the caller must free, so it is copied first. The base64 alphabet
// has no quote or backslash, which lets deliver() put the result between double quotes without
// escaping; empty input gives an empty string.
std::string base64_of(const Bytes& bytes) {
  gchar* text = g_base64_encode(bytes.data(), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

}  // namespace

// Builds things in the order they depend on each other: scripts and message handler, then the view
// that uses them, then the window's hints and place, then signals, and last the first load. The
// injected script is the options' page script, the transport called with the label, and the bridge
// script, in that order, so the bridge script finds the transport already set up.
GtkPageWindow::GtkPageWindow(GtkBackendImpl& backend, const WindowConfig& config, WindowEventSink events)
    : backend_(backend), label_(config.label), events_(std::move(events)), url_(app_page_url(config.url)) {
  content_ = webkit_user_content_manager_new();
  // The label as a JSON string is a JavaScript string literal.
  std::string script = backend.options().page_script + std::string(kTransport) + "(" + json_string(config.label) +
                       ");\n" + std::string(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, user_script);
  webkit_user_script_unref(user_script);
  // The detail after `::` has to equal kHandler and the name under `messageHandlers` in
  // kTransport; if one changes alone, requests no longer arrive. Connecting before registering
  // means no message can come in unheard.
  g_signal_connect(content_, "script-message-received::tolvex", G_CALLBACK(&GtkPageWindow::on_message), this);
  webkit_user_content_manager_register_script_message_handler(content_, kHandler);

  // The web context and the content manager are construct-only properties, so they must be given
  // here and cannot be set on a finished view.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", backend_.context(), "user-content-manager",
                                       content_, nullptr));
  // deliver() drops messages while this pointer is null; from here on they are queued.
  outbox_->view = view_;
  if (std::getenv("TOLVEX_WEB_CONSOLE") != nullptr) {
    webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view_), TRUE);
  }
  g_signal_connect(view_, "load-changed", G_CALLBACK(&GtkPageWindow::on_load), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&GtkPageWindow::on_process_ended), this);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&GtkPageWindow::on_policy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_role(GTK_WINDOW(window_), config.label.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), round_i32(config.inner_size.width), round_i32(config.inner_size.height));
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  // The toolkit keeps a window that is not resizable at no less than the
  // size it last had, whatever the program asks later: such a window stays
  // resizable for the toolkit and its size is held by hints instead.
  fixed_size_ = !config.resizable;
  gtk_window_set_deletable(GTK_WINDOW(window_), config.closable);
  gtk_window_set_keep_above(GTK_WINDOW(window_), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), config.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), config.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window_), config.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), config.focus);
  // A fixed-size window skips this, because hold_size() sets both minimum and maximum below and
  // new geometry hints replace the earlier ones.
  if (config.min_inner_size && !fixed_size_) {
    GdkGeometry hints{};
    hints.min_width = round_i32(config.min_inner_size->width);
    hints.min_height = round_i32(config.min_inner_size->height);
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  // The visual with an alpha channel has to be chosen before the window is realized further down.
  // Without such a visual the window keeps its default one. The view's own background must be
  // cleared too, or it would paint over the transparency.
  if (config.transparent) {
    GdkScreen* screen = gtk_widget_get_screen(window_);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(window_, visual);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view_, &clear);
  }
  if (config.visible_on_all_workspaces) gtk_window_stick(GTK_WINDOW(window_));
  if (config.maximized) gtk_window_maximize(GTK_WINDOW(window_));
  if (config.fullscreen) gtk_window_fullscreen(GTK_WINDOW(window_));
  if (!config.drag_drop) gtk_drag_dest_unset(GTK_WIDGET(view_));
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  place(config);
  // The size is read back from the window and not taken from the config, since place() may have
  // shrunk it to fit the work area. It has to be pinned after place() for the same reason.
  if (fixed_size_) {
    gint width = 0;
    gint height = 0;
    gtk_window_get_default_size(GTK_WINDOW(window_), &width, &height);
    hold_size(width, height);
  }

  g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkPageWindow::on_delete), this);
  g_signal_connect(window_, "configure-event", G_CALLBACK(&GtkPageWindow::on_configure), this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkPageWindow::on_focus), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkPageWindow::on_focus), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkPageWindow::on_state), this);
  g_signal_connect(window_, "key-press-event", G_CALLBACK(&GtkPageWindow::on_key), this);
  g_signal_connect(window_, "key-release-event", G_CALLBACK(&GtkPageWindow::on_key), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&GtkPageWindow::on_destroy), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(&GtkPageWindow::on_scale), this);
  // After the toolkit's own handlers, which set the state these read.
  g_signal_connect_after(window_, "map", G_CALLBACK(&GtkPageWindow::on_shown_change), this);
  g_signal_connect_after(window_, "unmap", G_CALLBACK(&GtkPageWindow::on_shown_change), this);
  g_signal_connect(window_, "notify::visible", G_CALLBACK(&GtkPageWindow::on_shown_notify), this);
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(&GtkPageWindow::on_shown_notify), this);

  gtk_widget_show(GTK_WIDGET(view_));
  // Creates the GdkWindow even when the window starts hidden; outer_size() and current_monitor()
  // look it up. The scale read next is the baseline that on_scale() compares with.
  gtk_widget_realize(window_);
  last_scale_ = gtk_widget_get_scale_factor(window_);
  if (config.visible) gtk_widget_show(window_);
  refresh_shown();
  // The load comes last, since a user script set for document start reaches only documents loaded
  // after it was added.
  webkit_web_view_load_uri(view_, url_.c_str());
}

// Emptying the outbox first turns a flush that is still scheduled into a no-op. The lock's scope
// ends before the widget is destroyed, because on_destroy() runs inside that call and takes the
// same mutex.
GtkPageWindow::~GtkPageWindow() {
  {
    std::lock_guard lock(outbox_->mutex);
    outbox_->view = nullptr;
    outbox_->scripts.clear();
  }
  if (!gone_ && window_ != nullptr) {
    // Set before the call, so on_destroy() does not report an event from a window that is being
    // destructed.
    destroying_ = true;
    gtk_widget_destroy(window_);
  }
  g_object_unref(content_);
}

// Works in logical pixels. Centring wins over a configured position, and the overflow limit is
// applied last to whichever was chosen. With neither, `at` stays empty, no move is asked for and
// placement is left to the window manager.
void GtkPageWindow::place(const WindowConfig& config) {
  GdkMonitor* monitor = primary_gdk_monitor();
  GdkRectangle work{};
  if (monitor != nullptr) gdk_monitor_get_workarea(monitor, &work);
  int width = round_i32(config.inner_size.width);
  int height = round_i32(config.inner_size.height);
  std::optional<std::pair<int, int>> at;
  if (config.position) at = {round_i32(config.position->x), round_i32(config.position->y)};
  // The work area leaves out panels and may not start at zero. In one of 1920x1040 at (0, 0), a
  // window of 800x600 goes to (560, 220).
  if (config.center && monitor != nullptr) at = {work.x + (work.width - width) / 2, work.y + (work.height - height) / 2};
  if (config.prevent_overflow && monitor != nullptr) {
    int margin_w = 0;
    int margin_h = 0;
    bool on = true;
    // The setting is either a switch, where false turns the limit off, or a margin, which implies
    // on. The margin is in physical pixels and is divided by the scale: 40 at scale 2 takes 20
    // from the room.
    if (const auto* flag = std::get_if<bool>(&*config.prevent_overflow)) {
      on = *flag;
    } else {
      const auto& margin = std::get<PreventOverflowMargin>(*config.prevent_overflow);
      const int scale = gdk_monitor_get_scale_factor(monitor);
      margin_w = static_cast<int>(margin.width) / scale;
      margin_h = static_cast<int>(margin.height) / scale;
    }
    if (on) {
      const int room_w = work.width - margin_w;
      const int room_h = work.height - margin_h;
      // The size is cut before the position is clamped, so the upper bound below can't fall under
      // the lower one. With a work area 1920 wide at x = 0 and a margin of 20, the room is 1900; a
      // window 800 wide asked for at x = 1500 ends at 1900 - 800 = 1100.
      if (width > room_w || height > room_h) {
        width = std::min(width, room_w);
        height = std::min(height, room_h);
        gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
      }
      if (at) {
        at->first = std::clamp(at->first, work.x, work.x + room_w - width);
        at->second = std::clamp(at->second, work.y, work.y + room_h - height);
      }
    }
  }
  if (at) gtk_window_move(GTK_WINDOW(window_), at->first, at->second);
}

// The operations below that return a Result call this first. `window_` is not reset when GTK
// destroys the widget, so `gone_` is what tells that the pointer must no longer be used.
Result<void> GtkPageWindow::check() const {
  if (gone_ || window_ == nullptr) return fail("window is destroyed");
  return {};
}

namespace {
// The state is packed into one byte so that a single atomic load gives a consistent picture: a
// visible, mapped window without focus is 1 + 2 + 8 = 11. Zero means there is no window to ask.
constexpr std::uint8_t kShownKnown = 1;  // the window is there
constexpr std::uint8_t kShownVisible = 2;
constexpr std::uint8_t kShownMinimized = 4;
constexpr std::uint8_t kShownMapped = 8;
constexpr std::uint8_t kShownFocused = 16;
}  // namespace

// Recomputes the whole byte from the widget and reports only a real change. Several signals can
// follow from one action, so repeated calls are normal and stay silent when nothing differs.
void GtkPageWindow::refresh_shown() {
  std::uint8_t bits = 0;
  if (!gone_ && window_ != nullptr) {
    bits |= kShownKnown;
    if (gtk_widget_get_visible(window_)) bits |= kShownVisible;
    if (iconified_) bits |= kShownMinimized;
    if (gtk_widget_get_mapped(window_)) bits |= kShownMapped;
    if (gtk_window_is_active(GTK_WINDOW(window_))) bits |= kShownFocused;
  }
  // The new bits are stored before the event goes out, so a listener that calls shown_state() sees
  // the new state. The first call finds the known bit unset and reports nothing. Gaining focus
  // turns 11 into 27, which the mask below ignores; minimizing adds 4 and is reported.
  const std::uint8_t before = shown_.exchange(bits, std::memory_order_acq_rel);
  // Focus has its own event; a window that is gone or going reports destroyed.
  constexpr std::uint8_t kShownMask = kShownVisible | kShownMinimized | kShownMapped;
  if (!gone_ && !destroying_ && (before & kShownKnown) != 0 && (before & kShownMask) != (bits & kShownMask)) {
    report(WindowEvent{.kind = WindowEvent::Kind::shown_changed});
  }
}

std::optional<NativeWindow::ShownState> GtkPageWindow::shown_state() const {
  // Reads only the atomic byte and touches no GTK object, so the caller need not be on the GTK
  // thread.
  const std::uint8_t bits = shown_.load(std::memory_order_acquire);
  // A window that is gone is asked on the main thread, which reports it.
  if ((bits & kShownKnown) == 0) return std::nullopt;
  const bool minimized = (bits & kShownMinimized) != 0;
  return ShownState{.visible = (bits & kShownVisible) != 0,
                    .minimized = minimized,
                    .visible_and_not_minimized = (bits & kShownMapped) != 0 && !minimized,
                    .focused = (bits & kShownFocused) != 0};
}

void GtkPageWindow::on_shown_change(GtkWidget*, gpointer self) { static_cast<GtkPageWindow*>(self)->refresh_shown(); }
void GtkPageWindow::on_shown_notify(GObject*, GParamSpec*, gpointer self) {
  static_cast<GtkPageWindow*>(self)->refresh_shown();
}

// Falls back to 1.0 once the widget is gone, so callers that do not go through check() never ask a
// destroyed widget.
double GtkPageWindow::scale() const { return gone_ ? 1.0 : gtk_widget_get_scale_factor(window_); }

// Equal minimum and maximum leave the user nothing to resize, while GTK still counts the window as
// resizable. Sizes below 1 are raised to 1.
void GtkPageWindow::hold_size(int width, int height) {
  GdkGeometry hints{};
  hints.min_width = hints.max_width = std::max(1, width);
  hints.min_height = hints.max_height = std::max(1, height);
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints,
                                static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
}

void GtkPageWindow::report(WindowEvent event) {
  if (events_) events_(event);
}

Result<void> GtkPageWindow::show() {
  if (auto ok = check(); !ok) return ok;
  gtk_widget_show(window_);
  refresh_shown();
  return {};
}
Result<void> GtkPageWindow::hide() {
  if (auto ok = check(); !ok) return ok;
  gtk_widget_hide(window_);
  refresh_shown();
  return {};
}
Result<void> GtkPageWindow::set_focus() {
  if (auto ok = check(); !ok) return ok;
  // Presenting also shows a hidden window and raises it. The event time lets the window manager
  // judge the focus request; outside an event it is GDK_CURRENT_TIME.
  gtk_window_present_with_time(GTK_WINDOW(window_), gtk_get_current_event_time());
  return {};
}
Result<void> GtkPageWindow::unminimize() {
  if (auto ok = check(); !ok) return ok;
  // This is only a request to the window manager: `iconified_` changes when on_state() hears of
  // it, so is_minimized() may still say true right after.
  gtk_window_deiconify(GTK_WINDOW(window_));
  return {};
}
// GTK sizes are logical, so a physical size is converted first: 1600x1200 at scale 2 becomes
// 800x600.
Result<void> GtkPageWindow::set_size(Size size) {
  if (auto ok = check(); !ok) return ok;
  const double s = scale();
  LogicalSize logical = std::holds_alternative<LogicalSize>(size) ? std::get<LogicalSize>(size)
                                                                  : to_logical(std::get<PhysicalSize>(size), s);
  const int width = std::max(1, round_i32(logical.width));
  const int height = std::max(1, round_i32(logical.height));
  // The hints have to move before the resize, or the old minimum and maximum would hold the window
  // at its former size.
  if (fixed_size_) hold_size(width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}
// A physical position is divided by the scale, as gtk_window_move() takes logical coordinates: x =
// 300 at scale 2 moves to 150.
Result<void> GtkPageWindow::set_position(Position position) {
  if (auto ok = check(); !ok) return ok;
  const double s = scale();
  double x = 0;
  double y = 0;
  if (const auto* p = std::get_if<PhysicalPosition>(&position)) {
    x = p->x / s;
    y = p->y / s;
  } else {
    x = std::get<LogicalPosition>(position).x;
    y = std::get<LogicalPosition>(position).y;
  }
  gtk_window_move(GTK_WINDOW(window_), round_i32(x), round_i32(y));
  return {};
}
Result<void> GtkPageWindow::set_always_on_top(bool on_top) {
  if (auto ok = check(); !ok) return ok;
  gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
  return {};
}
Result<void> GtkPageWindow::set_skip_taskbar(bool skip) {
  if (auto ok = check(); !ok) return ok;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
  return {};
}
Result<void> GtkPageWindow::set_topmost_tool(bool no_activate) {
  if (auto ok = check(); !ok) return ok;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), TRUE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  // Once set, the flag stays: a later call with false does not make the window take focus again.
  no_activate_ = no_activate_ || no_activate;
  if (no_activate_) {
    gtk_window_set_accept_focus(GTK_WINDOW(window_), FALSE);
    gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
  }
  return {};
}
// Focus on map is switched off just for the showing, so the window appears without asking for
// focus, and is then put back. It stays off if set_topmost_tool() has marked the window as one
// that never activates.
Result<void> GtkPageWindow::show_topmost_no_activate() {
  if (auto ok = check(); !ok) return ok;
  const gboolean focus_on_map = gtk_window_get_focus_on_map(GTK_WINDOW(window_));
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
  gtk_window_set_keep_above(GTK_WINDOW(window_), TRUE);
  gtk_widget_show(window_);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), focus_on_map && !no_activate_);
  refresh_shown();
  return {};
}
Result<void> GtkPageWindow::set_visible_on_all_workspaces(bool all) {
  if (auto ok = check(); !ok) return ok;
  if (all) {
    gtk_window_stick(GTK_WINDOW(window_));
  } else {
    gtk_window_unstick(GTK_WINDOW(window_));
  }
  return {};
}
Result<void> GtkPageWindow::open_devtools() {
  if (auto ok = check(); !ok) return ok;
  // The inspector is available only with developer extras on, so they are enabled before it is
  // shown.
  webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view_), TRUE);
  webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
  return {};
}
Result<void> GtkPageWindow::start_dragging() {
  if (auto ok = check(); !ok) return ok;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
  if (pointer == nullptr) return fail("no pointer to drag with");
  gint x = 0;
  gint y = 0;
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // Hands the move to the window manager as if button 1 had been pressed at the pointer's present
  // root position; the call returns at once and the drag goes on without it.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, gtk_get_current_event_time());
  return {};
}
// The flag goes up first because on_destroy() runs inside gtk_widget_destroy() and must see that
// the host asked for this; no destroyed event is reported then. A second call fails in check().
Result<void> GtkPageWindow::destroy() {
  if (auto ok = check(); !ok) return ok;
  destroying_ = true;
  gtk_widget_destroy(window_);
  return {};
}

Result<bool> GtkPageWindow::is_visible() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_widget_get_visible(window_));
}
Result<bool> GtkPageWindow::is_minimized() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  // GTK 3 has no direct query for this, so the answer is what on_state() last stored; the same
  // goes for is_fullscreen().
  return iconified_;
}
Result<bool> GtkPageWindow::is_visible_and_not_minimized() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return gtk_widget_get_mapped(window_) && !iconified_;
}
Result<bool> GtkPageWindow::is_focused() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(window_)));
}
Result<bool> GtkPageWindow::is_fullscreen() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return fullscreen_;
}
Result<PhysicalSize> GtkPageWindow::inner_size() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  gint w = 0;
  gint h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  return to_physical(LogicalSize{static_cast<double>(w), static_cast<double>(h)}, scale());
}
// The frame extents include the window manager's decorations. Without a GdkWindow there is no
// frame to measure, and the inner size stands in.
Result<PhysicalSize> GtkPageWindow::outer_size() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr) return inner_size();
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return to_physical(LogicalSize{static_cast<double>(frame.width), static_cast<double>(frame.height)}, scale());
}
Result<PhysicalPosition> GtkPageWindow::outer_position() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // Until the window is mapped the frame has no settled place on screen, so the position GTK keeps
  // for it is used.
  if (gdk == nullptr || !gtk_widget_get_mapped(window_)) {
    gint x = 0;
    gint y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    return to_physical(LogicalPosition{static_cast<double>(x), static_cast<double>(y)}, scale());
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(gdk, &frame);
  return to_physical(LogicalPosition{static_cast<double>(frame.x), static_cast<double>(frame.y)}, scale());
}
Result<void> GtkPageWindow::set_page_zoom(double zoom) {
  if (auto ok = check(); !ok) return ok;
  webkit_web_view_set_zoom_level(view_, zoom);
  return {};
}
Result<double> GtkPageWindow::page_zoom() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return webkit_web_view_get_zoom_level(view_);
}
Result<double> GtkPageWindow::scale_factor() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  return scale();
}
// An empty optional means no monitor could be found; an error is kept for a destroyed window.
Result<std::optional<Monitor>> GtkPageWindow::current_monitor() {
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (gdk == nullptr) return std::optional<Monitor>();
  GdkMonitor* monitor = gdk_display_get_monitor_at_window(gtk_widget_get_display(window_), gdk);
  if (monitor == nullptr) return std::optional<Monitor>();
  return std::optional<Monitor>(monitor_of(monitor));
}

std::string GtkPageWindow::url() {
  // on_load() replaces the string under the same mutex, so the caller gets a copy and not a
  // reference.
  std::lock_guard lock(url_mutex_);
  return url_;
}

// Turns the message into a call of the page's bridge and queues it; no WebKit call is made here,
// so the work on the view is left to flush() on the main loop. Messages for a window that is gone
// are dropped silently.
void GtkPageWindow::deliver(PageMessage message) {
  EncodedPageMessage encoded = encode_page_message(message);
  // JSON text is a JavaScript expression; raw bytes become a Uint8Array.
  std::string script = "window.__TOLVEX_BRIDGE__.receive(" + encoded.json;
  if (encoded.bytes) {
    script += ", Uint8Array.from(atob(\"" + base64_of(*encoded.bytes) + "\"), function (c) { return c.charCodeAt(0); })";
  }
  script += ");";
  bool schedule = false;
  {
    std::lock_guard lock(outbox_->mutex);
    if (outbox_->view == nullptr) return;
    outbox_->scripts.push_back(std::move(script));
    // Only the first message after a flush adds an idle source. Three messages queued before it
    // runs share one flush, which runs their scripts in the order they were queued.
    schedule = !outbox_->scheduled;
    outbox_->scheduled = true;
  }
  if (schedule) {
    // The idle source owns its own shared_ptr to the outbox, freed by the destroy callback, so the
    // outbox outlives the window if the flush comes later. Default priority puts it ahead of GTK's
    // redraw work, which runs at idle priority.
    auto* keep = new std::shared_ptr<Outbox>(outbox_);
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkPageWindow::flush, keep,
                    [](gpointer p) { delete static_cast<std::shared_ptr<Outbox>*>(p); });
  }
}

// Takes the whole queue under the lock and runs it after letting go, so deliver() never waits for
// WebKit. Clearing `scheduled` in the same locked section matters: a message queued afterwards
// adds a new source and cannot be left behind.
gboolean GtkPageWindow::flush(gpointer outbox_ptr) {
  auto& outbox = *static_cast<std::shared_ptr<Outbox>*>(outbox_ptr);
  std::deque<std::string> scripts;
  WebKitWebView* view = nullptr;
  {
    std::lock_guard lock(outbox->mutex);
    scripts.swap(outbox->scripts);
    outbox->scheduled = false;
    view = outbox->view;
  }
  if (view == nullptr) return G_SOURCE_REMOVE;
  for (const auto& script : scripts) {
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }
  return G_SOURCE_REMOVE;
}

gboolean GtkPageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<GtkPageWindow*>(self)->report(WindowEvent{.kind = WindowEvent::Kind::close_requested});
  return TRUE;  // the host destroys the window unless the close was prevented
}

// The event comes for moves and resizes alike, often with nothing new, so each value is compared
// with the last one reported. Values are converted to physical pixels: an event at (100, 50) at
// scale 2 is reported as (200, 100). FALSE lets GTK go on with its own handling.
gboolean GtkPageWindow::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self_ptr) {
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  const double s = self->scale();
  gint w = 0;
  gint h = 0;
  gtk_window_get_size(GTK_WINDOW(self->window_), &w, &h);
  PhysicalSize size = to_physical(LogicalSize{static_cast<double>(w), static_cast<double>(h)}, s);
  PhysicalPosition position = to_physical(LogicalPosition{static_cast<double>(event->x), static_cast<double>(event->y)}, s);
  if (!(size == self->last_size_)) {
    self->last_size_ = size;
    self->report(WindowEvent{.kind = WindowEvent::Kind::resized, .size = size});
  }
  if (!(position == self->last_position_)) {
    self->last_position_ = position;
    self->report(WindowEvent{.kind = WindowEvent::Kind::moved, .position = position});
  }
  return FALSE;
}

gboolean GtkPageWindow::on_focus(GtkWidget*, GdkEventFocus* event, gpointer self) {
  static_cast<GtkPageWindow*>(self)->report(WindowEvent{.kind = WindowEvent::Kind::focused, .focused = event->in != 0});
  return FALSE;
}

gboolean GtkPageWindow::on_state(GtkWidget*, GdkEventWindowState* event, gpointer self_ptr) {
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  // Both flags are stored before refresh_shown(), which reads `iconified_` to build the new bits.
  self->iconified_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
  self->fullscreen_ = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
  self->refresh_shown();
  return FALSE;
}

// The handler sits on the window and runs before GTK passes the key to the focused view. When the
// callback returns true the key stops here and the page never sees it; keys without a name always
// go on to the page.
gboolean GtkPageWindow::on_key(GtkWidget*, GdkEventKey* event, gpointer self_ptr) {
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  const auto& on_key = self->backend_.options().on_key;
  if (!on_key) return FALSE;
  std::string key = key_name(event->keyval);
  if (key.empty()) return FALSE;
  std::uint8_t modifiers = 0;
  if ((event->state & GDK_CONTROL_MASK) != 0) modifiers |= platform::shortcut_modifier::ctrl;
  if ((event->state & GDK_SHIFT_MASK) != 0) modifiers |= platform::shortcut_modifier::shift;
  if ((event->state & GDK_MOD1_MASK) != 0) modifiers |= platform::shortcut_modifier::alt;
  // On X11 the Super key usually shows up as Mod4, so either mask counts.
  if ((event->state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) != 0) modifiers |= platform::shortcut_modifier::super;
  const auto state = event->type == GDK_KEY_PRESS ? platform::ShortcutState::pressed : platform::ShortcutState::released;
  return on_key(platform::Shortcut{.modifiers = modifiers, .key = std::move(key)}, state) ? TRUE : FALSE;
}

// Runs for any destruction, whether asked for by the host or not; only the latter is reported.
// `gone_` must be set before refresh_shown(), which then stores zero without touching the widget,
// and shown_state() answers with nothing from then on.
void GtkPageWindow::on_destroy(GtkWidget*, gpointer self_ptr) {
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  self->gone_ = true;
  self->refresh_shown();
  {
    std::lock_guard lock(self->outbox_->mutex);
    self->outbox_->view = nullptr;
  }
  if (!self->destroying_) self->report(WindowEvent{.kind = WindowEvent::Kind::destroyed});
}

void GtkPageWindow::on_scale(GObject*, GParamSpec*, gpointer self_ptr) {
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  const int now = gtk_widget_get_scale_factor(self->window_);
  // The property can be notified without a new value; only a real change is reported, with the
  // size recomputed in physical pixels for the new scale.
  if (now == self->last_scale_) return;
  self->last_scale_ = now;
  gint w = 0;
  gint h = 0;
  gtk_window_get_size(GTK_WINDOW(self->window_), &w, &h);
  self->report(WindowEvent{.kind = WindowEvent::Kind::scale_factor_changed,
                           .size = to_physical(LogicalSize{static_cast<double>(w), static_cast<double>(h)}, now),
                           .scale_factor = static_cast<double>(now)});
}

void GtkPageWindow::on_load(WebKitWebView* view, WebKitLoadEvent event, gpointer self_ptr) {
  // At commit the address is settled, redirects included, and the new document begins to arrive.
  // The event therefore goes out before the page has finished loading.
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  if (const char* uri = webkit_web_view_get_uri(view)) {
    // The lock ends with this block, before the event is reported, so a listener may call url()
    // without blocking on itself.
    std::lock_guard lock(self->url_mutex_);
    self->url_ = uri;
  }
  self->report(WindowEvent{.kind = WindowEvent::Kind::page_loaded});
}

// Logs and reports the end of the page's process, then reloads the page unless the program ended
// the process itself or the last reload was too recent.
void GtkPageWindow::on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer self_ptr) {
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  std::string why = process_end_reason(reason);
  log::error(kLogTarget, "web view process of `{}` ended: {}", self->label_, why);
  self->report(WindowEvent{.kind = WindowEvent::Kind::web_process_ended, .reason = why});
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = runtime::clock().monotonic_now();
  // This stops a page that crashes on load from reloading in a loop. With a limit of 60 s, a crash
  // at 0 s reloads, one at 20 s does not, and one at 70 s does, since a refused reload leaves
  // `last_reload_` as it was.
  if (self->last_reload_ && now - *self->last_reload_ < self->backend_.options().reload_limit) {
    log::warn(kLogTarget, "web view of `{}` is not reloaded again so soon", self->label_);
    return;
  }
  self->last_reload_ = now;
  webkit_web_view_reload(view);
}

gboolean GtkPageWindow::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer self_ptr) {
  // Response decisions are left to WebKit; they are also not navigation decisions, so the cast
  // below would be wrong for them.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  auto* action_decision = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(action_decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri_text = webkit_uri_request_get_uri(request);
  std::string uri = uri_text != nullptr ? uri_text : "";
  // FALSE lets WebKit load the address in this view. The type is tested too, so a request for a
  // new window never passes here, even for one of the app's pages.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && (is_app_url(uri) || uri == "about:blank")) return FALSE;
  // Off the app's origin, or a new window: no web view for it; web links go
  // to the browser.
  webkit_policy_decision_ignore(decision);
  if (is_web_url(uri) && self->backend_.options().open_external) {
    self->backend_.options().open_external(uri);
  } else {
    // The query and fragment are cut off to keep their contents out of the log; with neither
    // present, find_first_of() gives npos and the whole address is logged.
    log::warn(kLogTarget, "window `{}`: refused to open {}", self->label_, uri.substr(0, uri.find_first_of("?#")));
  }
  return TRUE;
}

// Unpacks the object that `send` in kTransport posts: `r` is the request text and `b`, if there,
// the bytes as base64. A message that is no object, or whose `r` is missing, empty or not a
// string, is dropped without an answer.
void GtkPageWindow::on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self_ptr) {
  auto* self = static_cast<GtkPageWindow*>(self_ptr);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_object(value)) return;
  JSCValue* request = jsc_value_object_get_property(value, "r");
  JSCValue* bytes = jsc_value_object_get_property(value, "b");
  std::string text;
  if (jsc_value_is_string(request)) {
    gchar* s = jsc_value_to_string(request);
    text = s;
    g_free(s);
  }
  // Stays empty when `b` is absent, so the backend can tell a request without bytes from one that
  // carries zero bytes.
  std::optional<Bytes> raw;
  if (jsc_value_is_string(bytes)) {
    gchar* s = jsc_value_to_string(bytes);
    gsize length = 0;
    guchar* decoded = g_base64_decode(s, &length);
    raw = Bytes(decoded, decoded + length);
    g_free(decoded);
    g_free(s);
  }
  // The property getter returns a new reference even for an undefined property, so both are
  // released whether or not they were used.
  g_object_unref(request);
  g_object_unref(bytes);
  if (!text.empty()) self->backend_.dispatch(self->label_, text, std::move(raw));
}

}  // namespace tolvex::host
