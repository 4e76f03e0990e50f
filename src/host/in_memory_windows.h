// host/in_memory_windows: the in-memory window model. Windows are plain state
// that the headless backend serves and tests inspect and drive: the user's
// actions come through `InMemoryWindow::user_*`, and every message to a page is
// recorded.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/failure_switch.h"
#include "host/windows.h"

namespace tolvex::host {

// The state of one in-memory window and the messages its page received.
// Operations run on the main thread; the inspection accessors are thread-safe.
// The configuration's minimum size bounds the inner size (at creation and in
// set_size), and a centred window is placed in the middle of the first
// monitor's work area.
class InMemoryWindow final : public NativeWindow, public PageSink {
 public:
  struct State {
    WindowConfig config;
    bool visible = false;
    bool minimized = false;
    bool focused = false;
    bool devtools_open = false;
    bool fullscreen = false;
    std::size_t drags = 0;  // start_dragging calls (a simulated window does not move)
    bool topmost_tool = false;  // set_topmost_tool was called
    bool no_activate = false;   // the window does not take the focus when shown or clicked
    bool all_workspaces = false;
    bool destroyed = false;
    PhysicalSize inner_size;
    PhysicalPosition position;
    double scale_factor = 1.0;
    double page_zoom = 1.0;
    // Queries of the size, position or monitor (the ones a real window asks
    // the display server), for tests that check nobody polls them.
    std::size_t geometry_queries = 0;
  };

  InMemoryWindow(const WindowConfig& config, WindowEventSink events, std::shared_ptr<std::vector<Monitor>> monitors);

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
  Result<bool> is_fullscreen() override;
  Result<PhysicalSize> inner_size() override;
  Result<PhysicalSize> outer_size() override;
  Result<PhysicalPosition> outer_position() override;
  Result<double> scale_factor() override;
  Result<std::optional<Monitor>> current_monitor() override;
  std::string url() override;
  PageSink& page() override { return *this; }
  void deliver(PageMessage message) override;

  // Inspection (any thread).
  [[nodiscard]] State state() const;
  [[nodiscard]] std::vector<PageMessage> messages() const;
  // The user's actions and faults (main thread): they report window events
  // like a real window would.
  void user_minimize();
  void user_request_close();
  void user_focus(bool focused);
  void navigate(std::string url);
  // The page committed a new document (a load or reload): reports page_loaded.
  void page_loaded();
  // From now on every operation and query fails with `message` (an empty
  // one clears the failure).
  void fail_with(std::string message) { failure_.fail_with(std::move(message)); }
  // From now on only the queries fail with `message` (an empty one clears
  // it); the operations still act.
  void fail_queries_with(std::string message) { query_failure_.fail_with(std::move(message)); }
  // While set, the window reports its outer position as the parking position
  // of a minimised window (-32000, -32000), whatever its state.
  void report_parking_position(bool on);

 private:
  [[nodiscard]] Result<void> check() const;
  [[nodiscard]] Result<void> check_query() const;
  [[nodiscard]] PhysicalSize bounded(PhysicalSize size) const;
  void report(WindowEvent event);

  WindowEventSink events_;
  std::shared_ptr<std::vector<Monitor>> monitors_;
  mutable std::mutex mutex_;  // guards state_, url_ and messages_
  State state_;
  std::string url_;
  std::vector<PageMessage> messages_;
  FailureSwitch failure_;
  FailureSwitch query_failure_;
  bool parked_ = false;  // guarded by mutex_
};

// The backend over InMemoryWindows. Monitors default to one 1920 × 1080 monitor at
// (0, 0) with scale 1 and a 1040-pixel-high work area.
class InMemoryWindowBackend final : public WindowBackend {
 public:
  InMemoryWindowBackend();

  Result<std::unique_ptr<NativeWindow>> create_window(const WindowConfig& config, WindowEventSink events) override;
  Result<std::optional<Monitor>> primary_monitor() override;
  Result<std::vector<Monitor>> available_monitors() override;

  // Replaces the monitor list (before windows are created, or on the main thread).
  void set_monitors(std::vector<Monitor> monitors);
  // Calls of primary_monitor and available_monitors so far.
  [[nodiscard]] std::size_t monitor_queries() const noexcept { return monitor_queries_.load(); }
  // The window last created under `label` (null when none was);
  // valid while the host's Window of it lives.
  [[nodiscard]] InMemoryWindow* window(std::string_view label) const;

 private:
  mutable std::mutex mutex_;  // guards created_
  std::shared_ptr<std::vector<Monitor>> monitors_;
  std::atomic<std::size_t> monitor_queries_{0};
  std::vector<std::pair<std::string, InMemoryWindow*>> created_;  // windows live as long as their host Window
};

}  // namespace tolvex::host
