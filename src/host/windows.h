// host/windows: the backend-neutral window model. Windows are addressed by
// label; each holds one web view. The backend (gtk, headless, or the in-memory
// simulation) implements `NativeWindow` and `WindowBackend`; `Window` adds the
// label, the marshalling onto the main thread and the web view's page state.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "host/invoke.h"

namespace tolvex::host {

class MainThread;

// Sizes and positions. Logical units are device-independent; physical ones are
// pixels (logical × scale factor).
struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};
struct PhysicalSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PhysicalSize&, const PhysicalSize&) = default;
};
struct LogicalPosition {
  double x = 0;
  double y = 0;
  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};
struct PhysicalPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;
  friend bool operator==(const PhysicalPosition&, const PhysicalPosition&) = default;
};
using Size = std::variant<LogicalSize, PhysicalSize>;
using Position = std::variant<LogicalPosition, PhysicalPosition>;

[[nodiscard]] PhysicalSize to_physical(LogicalSize size, double scale_factor) noexcept;
[[nodiscard]] PhysicalPosition to_physical(LogicalPosition position, double scale_factor) noexcept;
[[nodiscard]] LogicalSize to_logical(PhysicalSize size, double scale_factor) noexcept;

// A rectangle in physical pixels of the virtual screen.
struct Rect {
  PhysicalPosition position;
  PhysicalSize size;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// A monitor as the backend lists it.
struct Monitor {
  std::string name;
  PhysicalSize size;
  PhysicalPosition position;  // top-left corner in the virtual screen
  Rect work_area;             // the part not covered by panels and docks
  double scale_factor = 1.0;  // physical pixels per logical unit
  friend bool operator==(const Monitor&, const Monitor&) = default;
};

// The margin a window keeps from its monitor's work area edges when it is
// created with overflow prevention (physical pixels).
struct PreventOverflowMargin {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const PreventOverflowMargin&, const PreventOverflowMargin&) = default;
};
// true: keep the window inside the work area with no margin; false: no
// adjustment; a margin: inside the work area less the margin.
using PreventOverflow = std::variant<bool, PreventOverflowMargin>;

// How a window is created (from the application configuration or at run
// time). The keys a backend acts on; sizes and positions are logical.
struct WindowConfig {
  std::string label;
  std::string title;
  std::string url;  // the page the web view loads
  LogicalSize inner_size{800, 600};
  std::optional<LogicalPosition> position;  // none: the backend places it
  bool visible = true;
  bool focus = true;
  bool resizable = true;
  bool decorations = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool transparent = false;
  bool shadow = true;
  // Created when the application starts (configured windows only).
  bool create = true;
  // Centred in the work area of the primary monitor (wins over `position`).
  bool center = false;
  // The inner size is never smaller than this.
  std::optional<LogicalSize> min_inner_size;
  std::optional<PreventOverflow> prevent_overflow;
  bool focusable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool maximized = false;
  bool fullscreen = false;
  bool drag_drop = true;
  bool zoom_hotkeys = false;
  // Shown on every workspace (virtual desktop) of the window manager.
  bool visible_on_all_workspaces = false;
  friend bool operator==(const WindowConfig&, const WindowConfig&) = default;
};

// An event of one window, delivered on the main thread.
struct WindowEvent {
  // page_loaded: the web view committed a new document (a load or a reload),
  // so what the previous document held is gone. web_process_ended: the
  // page's web process ended (`reason`); the backend reloads the page.
  // shown_changed: the window manager or the user showed, hid, minimised or
  // restored the window (changes made through `Window` report no event).
  enum class Kind : std::uint8_t {
    resized,
    moved,
    scale_factor_changed,
    close_requested,
    focused,
    destroyed,
    page_loaded,
    web_process_ended,
    shown_changed
  };

  Kind kind = Kind::resized;
  PhysicalSize size;          // resized; scale_factor_changed: the new inner size
  PhysicalPosition position;  // moved
  double scale_factor = 1.0;  // scale_factor_changed
  bool focused = false;       // focused: gained (true) or lost (false)
  std::string reason;         // web_process_ended

  bool prevented = false;     // close_requested: set by prevent_close

  // close_requested only: keeps the window open.
  void prevent_close() noexcept { prevented = true; }
  [[nodiscard]] bool close_prevented() const noexcept { return prevented; }
};

// Delivers the host's messages to one page. Called from any thread; the
// backend hands the messages to the page's bridge script in call order.
class PageSink {
 public:
  virtual ~PageSink() = default;
  virtual void deliver(PageMessage message) = 0;
};

// One native window with its web view, as the backend provides it. Every call
// but `shown_state` is made on the main thread; each operation and query may
// fail (the window is gone, the display refused it).
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;

  [[nodiscard]] virtual Result<void> show() = 0;
  [[nodiscard]] virtual Result<void> hide() = 0;
  [[nodiscard]] virtual Result<void> set_focus() = 0;
  [[nodiscard]] virtual Result<void> unminimize() = 0;
  [[nodiscard]] virtual Result<void> set_size(Size size) = 0;          // inner size
  [[nodiscard]] virtual Result<void> set_position(Position position) = 0;  // outer position
  [[nodiscard]] virtual Result<void> set_always_on_top(bool on_top) = 0;
  [[nodiscard]] virtual Result<void> set_skip_taskbar(bool skip) = 0;
  // A tool window above all others: no taskbar or pager entry, kept above.
  // With `no_activate` it also stops taking the focus when clicked or
  // mapped; once set, a later call without it keeps that.
  [[nodiscard]] virtual Result<void> set_topmost_tool(bool no_activate) = 0;
  // Shows the window above all others without giving it the focus.
  [[nodiscard]] virtual Result<void> show_topmost_no_activate() = 0;
  [[nodiscard]] virtual Result<void> set_visible_on_all_workspaces(bool all) = 0;
  // The page's zoom (1.0: one CSS pixel per logical pixel), so a page laid out
  // for a window sized by a factor grows with it.
  [[nodiscard]] virtual Result<void> set_page_zoom(double zoom) = 0;
  [[nodiscard]] virtual Result<double> page_zoom() = 0;
  [[nodiscard]] virtual Result<void> open_devtools() = 0;
  // Starts moving the window with the pointer (the primary button is down).
  [[nodiscard]] virtual Result<void> start_dragging() = 0;
  // Destroys the window without a close request; the backend reports no
  // event for it (`destroyed` is only for windows that vanish on their own).
  [[nodiscard]] virtual Result<void> destroy() = 0;

  [[nodiscard]] virtual Result<bool> is_visible() = 0;
  [[nodiscard]] virtual Result<bool> is_minimized() = 0;
  // Mapped on the screen and not minimised (what the user can see).
  [[nodiscard]] virtual Result<bool> is_visible_and_not_minimized() = 0;
  [[nodiscard]] virtual Result<bool> is_focused() = 0;

  // The answers of the four queries above, for a backend that keeps them
  // current from its own signals: read on any thread, so that a caller
  // polling them costs the main loop nothing. None: ask on the main thread
  // (the default, and a window that is gone).
  struct ShownState {
    bool visible = false;
    bool minimized = false;
    bool visible_and_not_minimized = false;
    bool focused = false;
  };
  [[nodiscard]] virtual std::optional<ShownState> shown_state() const { return std::nullopt; }
  [[nodiscard]] virtual Result<bool> is_fullscreen() = 0;
  [[nodiscard]] virtual Result<PhysicalSize> inner_size() = 0;
  [[nodiscard]] virtual Result<PhysicalSize> outer_size() = 0;
  [[nodiscard]] virtual Result<PhysicalPosition> outer_position() = 0;
  [[nodiscard]] virtual Result<double> scale_factor() = 0;
  // none: the window is on no monitor.
  [[nodiscard]] virtual Result<std::optional<Monitor>> current_monitor() = 0;

  // The web view's current URL (the page that is loaded now).
  [[nodiscard]] virtual std::string url() = 0;
  // Where messages to the page go; lives as long as the window.
  [[nodiscard]] virtual PageSink& page() = 0;
};

// Receives the events of one window; called by the backend on the main thread.
using WindowEventSink = std::function<void(WindowEvent&)>;

// The backend: creates native windows and lists monitors. Called on the main
// thread only.
//
//   auto native = backend.create_window(config, [](WindowEvent& e) { ... });
class WindowBackend {
 public:
  virtual ~WindowBackend() = default;
  [[nodiscard]] virtual Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config,
                                                                           WindowEventSink events) = 0;
  [[nodiscard]] virtual Result<std::optional<Monitor>> primary_monitor() = 0;
  [[nodiscard]] virtual Result<std::vector<Monitor>> available_monitors() = 0;
};

// The web view of a window as commands see it: its label, its current URL,
// its resource table and the page it talks to. Thread-safe.
class WebView {
 public:
  WebView(std::string label, std::function<std::string()> url, PageSink& page)
      : label_(std::move(label)), url_(std::move(url)), page_(&page) {}

  // The web view's label (the same as its window's).
  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  [[nodiscard]] const std::string& window_label() const noexcept { return label_; }
  // The current URL of the page (for the "origin" a request carries).
  [[nodiscard]] std::string url() const;
  [[nodiscard]] ResourceTable& resources() noexcept { return resources_; }
  // Sends a message to the page, unless the web view was closed.
  void deliver(PageMessage message);
  // The document the web view shows now; a new one starts at each page load.
  [[nodiscard]] std::uint64_t page_generation() const noexcept { return generation_.load(); }
  // Sends a message meant for the document `generation`: dropped when the
  // page was replaced since (its callbacks and channels are the old page's).
  void deliver_to(std::uint64_t generation, PageMessage message);
  // The page was replaced: later messages for the old document are dropped
  // and its resources are released.
  void page_replaced();
  // Called when the window is destroyed: later messages are dropped and the
  // resources are released.
  void close();

 private:
  const std::string label_;
  mutable std::mutex mutex_;  // guards url_ and page_
  std::function<std::string()> url_;
  PageSink* page_;  // null once closed
  ResourceTable resources_;
  std::atomic<std::uint64_t> generation_{0};
};

// A window of the application. Operations and queries may be called from any
// thread: off the main thread they are carried out there and the caller waits
// for the outcome. They fail with "window `L` is closed" once it is gone and
// with the main thread's error once the event loop has ended.
//
//   if (auto w = host.windows().get("main")) (void)w->show();
class Window {
 public:
  // `forget` runs on the main thread once the window is gone; `changed` (may
  // be empty) on the caller's thread after each show, hide, focus, unminimize,
  // topmost show and destroy that succeeded.
  Window(WindowConfig config, std::unique_ptr<NativeWindow> native, MainThread& main,
         std::function<void(Window&)> forget, std::function<void(Window&)> changed = {});
  ~Window();

  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  // How the window was created.
  [[nodiscard]] const WindowConfig& config() const noexcept { return config_; }
  [[nodiscard]] const std::shared_ptr<WebView>& webview() const noexcept { return webview_; }

  [[nodiscard]] Result<void> show();
  [[nodiscard]] Result<void> hide();
  [[nodiscard]] Result<void> set_focus();
  [[nodiscard]] Result<void> unminimize();
  [[nodiscard]] Result<void> set_size(Size size);
  [[nodiscard]] Result<void> set_position(Position position);
  [[nodiscard]] Result<void> set_always_on_top(bool on_top);
  [[nodiscard]] Result<void> set_skip_taskbar(bool skip);
  [[nodiscard]] Result<void> set_topmost_tool(bool no_activate);
  [[nodiscard]] Result<void> show_topmost_no_activate();
  [[nodiscard]] Result<void> set_visible_on_all_workspaces(bool all);
  [[nodiscard]] Result<void> set_page_zoom(double zoom);
  [[nodiscard]] Result<double> page_zoom();
  [[nodiscard]] Result<void> open_devtools();
  [[nodiscard]] Result<void> start_dragging();
  // Destroys the window at once (no close request).
  [[nodiscard]] Result<void> destroy();

  [[nodiscard]] Result<bool> is_visible();
  [[nodiscard]] Result<bool> is_minimized();
  [[nodiscard]] Result<bool> is_visible_and_not_minimized();
  [[nodiscard]] Result<bool> is_focused();
  [[nodiscard]] Result<bool> is_fullscreen();
  [[nodiscard]] Result<PhysicalSize> inner_size();
  [[nodiscard]] Result<PhysicalSize> outer_size();
  [[nodiscard]] Result<PhysicalPosition> outer_position();
  [[nodiscard]] Result<double> scale_factor();
  [[nodiscard]] Result<std::optional<Monitor>> current_monitor();

  // The host's side, on the main thread: drops the native window and closes the web view.
  void mark_destroyed();

 private:
  template <class R>
  Result<R> on_main(std::function<Result<R>(NativeWindow&)> op);
  // The backend's flags read on this thread, or none to ask on the main thread.
  [[nodiscard]] std::optional<NativeWindow::ShownState> shown_state() const;

  const WindowConfig config_;
  const std::string label_;
  MainThread& main_;
  // The outcome of a show, hide, focus or restore, told to `changed_`.
  Result<void> told(Result<void> outcome);

  std::function<void(Window&)> forget_;
  std::function<void(Window&)> changed_;
  // Used on the main thread only, but for `shown_state`; lives as long as this.
  std::unique_ptr<NativeWindow> native_;
  std::atomic<bool> closed_{false};  // set on the main thread
  std::shared_ptr<WebView> webview_;
};

// Labels and their windows. Creating and destroying happen on the main thread
// (calls from elsewhere are carried there); lookups are thread-safe.
class Windows {
 public:
  using EventHandler = std::function<void(Window&, WindowEvent&)>;

  Windows(WindowBackend& backend, MainThread& main) : backend_(backend), main_(main) {}

  // Creates a window. Fails with "a window with label `L` already exists" or
  // the backend's error.
  [[nodiscard]] Result<std::shared_ptr<Window>> create(const WindowConfig& config);
  [[nodiscard]] std::shared_ptr<Window> get(std::string_view label) const;
  // Labels of the open windows, in label order.
  [[nodiscard]] std::vector<std::string> labels() const;
  // Monitors of the backend (from any thread).
  [[nodiscard]] Result<std::optional<Monitor>> primary_monitor();
  [[nodiscard]] Result<std::vector<Monitor>> available_monitors();

  // The window-event handler of the application; called on the main thread
  // for every window event before the host acts on it (a close request that
  // stays unprevented destroys the window).
  void set_event_handler(EventHandler handler);
  // Told (on the main thread) about each web view whose window is gone.
  void set_webview_closed_handler(std::function<void(const WebView&)> handler) {
    forget_webview_ = std::move(handler);
  }
  // Told (on the main thread, after the event handler) when a window gains
  // or loses the focus; set before the windows exist.
  void set_focus_changed_handler(std::function<void(const Window&, bool focused)> handler) {
    focus_changed_ = std::move(handler);
  }
  // Told (on the main thread, after the event handler and after the web
  // view dropped the old page's resources) when a window's page was
  // replaced; the host sets it (the app sees page_loaded in its event
  // handler).
  void set_page_loaded_handler(std::function<void(const Window&)> handler) { page_loaded_ = std::move(handler); }
  // Told whenever a window may have been shown, hidden, minimised, restored
  // or focused: once it is created, after each such operation through its `Window` (on the
  // caller's thread) and after each focused, shown_changed and destroyed
  // event (on the main thread). Listeners stay for the life of this object;
  // any thread.
  void add_shown_listener(std::function<void(const Window&)> listener);
  // Told whenever the monitors may have changed (added, removed, moved or
  // resized), on the thread that reports it (`monitors_changed`). Listeners
  // stay for the life of this object; any thread.
  void add_monitors_listener(std::function<void()> listener);
  // The backend (on the main thread) or a test reports a change of the monitors.
  void monitors_changed();

 private:
  void on_event(const std::string& label, WindowEvent& event);
  void forget(Window& window);
  void shown_changed(const Window& window);

  WindowBackend& backend_;
  MainThread& main_;
  mutable std::mutex mutex_;  // guards windows_ and handler_
  std::map<std::string, std::shared_ptr<Window>, std::less<>> windows_;
  EventHandler handler_;
  std::function<void(const WebView&)> forget_webview_;  // set before the windows exist
  std::function<void(const Window&, bool)> focus_changed_;  // set before the windows exist
  std::function<void(const Window&)> page_loaded_;           // set before the windows exist
  std::vector<std::shared_ptr<const std::function<void(const Window&)>>> shown_listeners_;  // guarded by mutex_
  std::vector<std::shared_ptr<const std::function<void()>>> monitors_listeners_;           // guarded by mutex_
};

}  // namespace tolvex::host
