// host/gtk/detail: the windowed backend's classes, shared by its page
// window, its backend and its dialogs (private to this folder: toolkit types).
#pragma once

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/gtk/gtk_backend.h"
#include "runtime/clock.h"

namespace tolvex::host {

namespace gtk_detail {

inline constexpr std::string_view kLogTarget = "tolvex_desktop::host::gtk";

inline std::uint32_t round_u32(double v) { return v > 0 ? static_cast<std::uint32_t>(std::lround(v)) : 0U; }
inline std::int32_t round_i32(double v) { return static_cast<std::int32_t>(std::lround(v)); }

// A monitor in physical pixels.
Monitor monitor_of(GdkMonitor* monitor);
// The display's primary monitor, else its first; null without one.
GdkMonitor* primary_gdk_monitor();

}  // namespace gtk_detail

// The main loop: the toolkit's, running the host's main thread.
class GtkEventLoop final : public EventLoop {
 public:
  void run(MainThread& main, const std::function<bool()>& done) override {
    main_ = &main;
    done_ = &done;
    loop_ = g_main_loop_new(nullptr, FALSE);
    main.set_waker([this] { wake(); });
    wake();  // tasks queued during set-up
    g_main_loop_run(loop_);
    main.set_waker({});
    g_main_loop_unref(loop_);
    loop_ = nullptr;
  }

 private:
  void wake() {
    if (scheduled_.exchange(true)) return;
    g_idle_add_full(G_PRIORITY_DEFAULT, &GtkEventLoop::drain, this, nullptr);
  }
  static gboolean drain(gpointer self_ptr) {
    auto* self = static_cast<GtkEventLoop*>(self_ptr);
    self->scheduled_.store(false);
    const bool open = self->main_->run_pending();
    if ((!open || (*self->done_)()) && self->loop_ != nullptr) g_main_loop_quit(self->loop_);
    return G_SOURCE_REMOVE;
  }

  MainThread* main_ = nullptr;
  const std::function<bool()>* done_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::atomic<bool> scheduled_{false};
};

class GtkBackendImpl;

// One toolkit window with its web view. Toolkit calls happen on the main
// thread; `deliver` and `url` may be called from any thread.
class GtkPageWindow final : public NativeWindow, public PageSink {
 public:
  GtkPageWindow(GtkBackendImpl& backend, const WindowConfig& config, WindowEventSink events);
  ~GtkPageWindow() override;

  Result<void> show() override;
  Result<void> hide() override;
  Result<void> set_focus() override;
  Result<void> unminimize() override;
  Result<void> set_size(Size size) override;
  Result<void> set_position(Position position) override;
  Result<void> set_always_on_top(bool on_top) override;
  Result<void> set_skip_taskbar(bool skip) override;
  Result<void> set_topmost_tool(bool no_activate) override;
  Result<void> show_topmost_no_activate() override;
  Result<void> set_visible_on_all_workspaces(bool all) override;
  Result<void> set_page_zoom(double zoom) override;
  Result<double> page_zoom() override;
  Result<void> open_devtools() override;
  Result<void> start_dragging() override;
  Result<void> destroy() override;
  Result<bool> is_visible() override;
  Result<bool> is_minimized() override;
  Result<bool> is_visible_and_not_minimized() override;
  Result<bool> is_focused() override;
  std::optional<ShownState> shown_state() const override;
  Result<bool> is_fullscreen() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  std::string url() override;
  PageSink& page() override { return *this; }
  void deliver(PageMessage message) override;

  [[nodiscard]] const std::string& label() const noexcept { return label_; }
  [[nodiscard]] WebKitWebView* view() const noexcept { return view_; }

 private:
  // What deliveries from other threads share with the main loop.
  struct Outbox {
    std::mutex mutex;  // guards scripts and view
    std::deque<std::string> scripts;
    WebKitWebView* view = nullptr;  // null once the window is gone
    bool scheduled = false;
  };

  Result<void> check() const;
  double scale() const;
  void hold_size(int width, int height);
  void report(WindowEvent event);
  void place(const WindowConfig& config);
  // Stores what the four state queries answer now (main thread); called by
  // every signal and operation that can change it.
  void refresh_shown();

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer self);
  static gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer self);
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_key(GtkWidget*, GdkEventKey* event, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_scale(GObject*, GParamSpec*, gpointer self);
  static void on_shown_change(GtkWidget*, gpointer self);
  static void on_shown_notify(GObject*, GParamSpec*, gpointer self);
  static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static void on_process_ended(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
  static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer self);
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer self);
  static gboolean flush(gpointer outbox);

  GtkBackendImpl& backend_;
  const std::string label_;
  WindowEventSink events_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  std::shared_ptr<Outbox> outbox_ = std::make_shared<Outbox>();
  mutable std::mutex url_mutex_;  // guards url_
  std::string url_;
  bool gone_ = false;  // the toolkit window was destroyed
  bool destroying_ = false;
  bool iconified_ = false;
  bool fullscreen_ = false;
  bool no_activate_ = false;
  // The state queries' answers as bits (kShown*), for readers on any thread.
  std::atomic<std::uint8_t> shown_{0};
  // Not resizable by the user: its size is held by hints (`hold_size`).
  bool fixed_size_ = false;
  PhysicalSize last_size_;
  PhysicalPosition last_position_;
  int last_scale_ = 1;
  std::optional<runtime::Instant> last_reload_;
};

// One message dialog's call: the labels of its buttons and the answer the
// waiting caller takes (settled once).

struct DialogCall {
  platform::MessageDialogOptions options;
  std::vector<std::string> labels;
  std::promise<Result<std::string>> answer;
  std::atomic<bool> settled{false};
  void settle(Result<std::string> result) {
    if (!settled.exchange(true)) answer.set_value(std::move(result));
  }
};

constexpr std::string_view kDialogEnded = "the message dialog was closed: the program is ending";

class GtkBackendImpl final : public GtkBackend {
 public:
  explicit GtkBackendImpl(GtkBackendOptions options);
  ~GtkBackendImpl() override;

  Result<std::string> message_dialog(const platform::MessageDialogOptions& options) override;

  EventLoop& event_loop() override { return loop_; }
  Tray& tray() override { return *tray_; }
  void serve(AppHost& app) override { app_ = &app; }

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config, WindowEventSink events) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;

  [[nodiscard]] WebKitWebContext* context() const noexcept { return context_; }
  [[nodiscard]] const GtkBackendOptions& options() const noexcept { return options_; }

  // A page's request, on the main thread.
  void dispatch(const std::string& label, std::string_view text, std::optional<Bytes> bytes);

 private:
  static void on_scheme(WebKitURISchemeRequest* request, gpointer self_ptr);

  GtkBackendOptions options_;
  // On the main thread: shows the dialog of `call`; its response settles it.
  void show_dialog(const std::shared_ptr<DialogCall>& call);
  static void on_dialog_response(GtkDialog* dialog, gint response, gpointer data);

  WebKitWebContext* context_ = nullptr;
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::pair<GtkWidget*, std::shared_ptr<DialogCall>>> open_dialogs_;  // main thread
  GtkEventLoop loop_;
  std::unique_ptr<Tray> tray_;
  AppHost* app_ = nullptr;
  GdkScreen* screen_ = nullptr;
  gulong monitors_handler_ = 0;

  static void on_monitors(GdkScreen*, gpointer self);
};

}  // namespace tolvex::host
