/*
 * Simulates windows and monitors as plain state, so that host code can run without a display.
 * Operations take the window's mutex, check for an injected failure or a destroyed window, then
 * change the state; queries follow the same path with an extra failure switch of their own.
 * Changes that report an event do so through the sink after the mutex is released. The backend
 * creates the windows, shares one monitor list with them and remembers each by label so that a
 * caller can find and drive it.
 */
#include "host/in_memory_windows.h"

#include <algorithm>

namespace tolvex::host {

InMemoryWindow::InMemoryWindow(const WindowConfig& config, WindowEventSink events, std::shared_ptr<std::vector<Monitor>> monitors)
    : events_(std::move(events)), monitors_(std::move(monitors)) {
  // Stored first because `bounded` reads the minimum size from this copy of the configuration.
  state_.config = config;
  state_.visible = config.visible;
  // A window created hidden does not start focused, even when the configuration asks for focus.
  state_.focused = config.visible && config.focus;
  // Set before the conversions below, which all depend on it. Without monitors the scale is 1.
  state_.scale_factor = monitors_->empty() ? 1.0 : monitors_->front().scale_factor;
  state_.fullscreen = config.fullscreen;
  state_.all_workspaces = config.visible_on_all_workspaces;
  state_.inner_size = bounded(to_physical(config.inner_size, state_.scale_factor));
  if (config.position) state_.position = to_physical(*config.position, state_.scale_factor);
  // Centring comes after the explicit position and overrides it when there is a monitor. An 800 x
  // 600 window in a 1920 x 1040 work area at (0, 0) lands at (560, 220).
  if (config.center && !monitors_->empty()) {
    const Rect& area = monitors_->front().work_area;
    auto centred = [](std::int32_t start, std::uint32_t room, std::uint32_t size) {
      // The subtraction is signed so that a window larger than the area gets a negative offset:
      // 2000 wide in 1920 starts at -40 instead of wrapping around.
      return start + (static_cast<std::int32_t>(room) - static_cast<std::int32_t>(size)) / 2;
    };
    state_.position = {centred(area.position.x, area.size.width, state_.inner_size.width),
                       centred(area.position.y, area.size.height, state_.inner_size.height)};
  }
  url_ = config.url;
}

// Each side is raised on its own: at scale 1 with a minimum of 400 x 300, a request for 300 x 500
// becomes 400 x 500. The minimum is logical and is converted with the window's scale first.
PhysicalSize InMemoryWindow::bounded(PhysicalSize size) const {
  if (!state_.config.min_inner_size) return size;
  PhysicalSize min = to_physical(*state_.config.min_inner_size, state_.scale_factor);
  return {std::max(size.width, min.width), std::max(size.height, min.height)};
}

// The caller holds `mutex_`, as this reads the state without locking. An injected failure is
// reported ahead of the destroyed state.
Result<void> InMemoryWindow::check() const {
  if (auto failed = failure_.failure()) return fail(*failed);
  if (state_.destroyed) return fail("window is destroyed");
  return {};
}

// The query switch is tried first, then the general checks, so a failure set for all operations
// stops queries too. The caller holds `mutex_`.
Result<void> InMemoryWindow::check_query() const {
  if (auto failed = query_failure_.failure()) return fail(*failed);
  return check();
}

void InMemoryWindow::report_parking_position(bool on) {
  std::lock_guard lock(mutex_);
  parked_ = on;
}

// Called with `mutex_` released: the sink may query this window, and locking the same mutex again
// from there would deadlock.
void InMemoryWindow::report(WindowEvent event) {
  if (events_) events_(event);
}

// Body of the operations that only change state and report no event. On a failed check the body
// does not run, so the state stays as it was. The body is one macro argument and must not contain
// a comma outside parentheses.
#define TOLVEX_SIM_OP(body)                  \
  {                                          \
    std::lock_guard lock(mutex_);            \
    if (auto ok = check(); !ok) return ok;   \
    body;                                    \
  }                                          \
  return {}

Result<void> InMemoryWindow::show() { TOLVEX_SIM_OP(state_.visible = true); }
// A hidden window cannot keep the focus, so both flags change under one lock.
Result<void> InMemoryWindow::hide() { TOLVEX_SIM_OP(state_.visible = false; state_.focused = false); }
Result<void> InMemoryWindow::unminimize() { TOLVEX_SIM_OP(state_.minimized = false); }
Result<void> InMemoryWindow::set_always_on_top(bool on_top) { TOLVEX_SIM_OP(state_.config.always_on_top = on_top); }
Result<void> InMemoryWindow::set_skip_taskbar(bool skip) { TOLVEX_SIM_OP(state_.config.skip_taskbar = skip); }
Result<void> InMemoryWindow::set_topmost_tool(bool no_activate) {
  // `no_activate` is sticky: after a call with true, a later call with false leaves it true.
  TOLVEX_SIM_OP(state_.topmost_tool = true; state_.config.always_on_top = true; state_.config.skip_taskbar = true;
                state_.no_activate = state_.no_activate || no_activate);
}
Result<void> InMemoryWindow::show_topmost_no_activate() {
  // The focus flag is left alone, which is what sets this apart from showing and then focusing.
  TOLVEX_SIM_OP(state_.visible = true; state_.minimized = false; state_.config.always_on_top = true);
}
Result<void> InMemoryWindow::set_visible_on_all_workspaces(bool all) { TOLVEX_SIM_OP(state_.all_workspaces = all); }
Result<void> InMemoryWindow::open_devtools() { TOLVEX_SIM_OP(state_.devtools_open = true); }
Result<void> InMemoryWindow::set_page_zoom(double zoom) { TOLVEX_SIM_OP(state_.page_zoom = zoom); }
Result<void> InMemoryWindow::start_dragging() { TOLVEX_SIM_OP(++state_.drags); }
// Later operations and checked queries fail with "window is destroyed", a second destroy included.
// The recorded state and messages stay readable.
Result<void> InMemoryWindow::destroy() { TOLVEX_SIM_OP(state_.destroyed = true; state_.visible = false); }

#undef TOLVEX_SIM_OP

Result<void> InMemoryWindow::set_focus() {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = check(); !ok) return ok;
    // Only a real change is reported, so focusing an already focused window succeeds without an
    // event.
    changed = !state_.focused;
    state_.focused = true;
  }
  if (changed) report(WindowEvent{.kind = WindowEvent::Kind::focused, .focused = true});
  return {};
}

Result<void> InMemoryWindow::set_size(Size size) {
  PhysicalSize physical;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = check(); !ok) return ok;
    physical = std::holds_alternative<PhysicalSize>(size)
                   ? std::get<PhysicalSize>(size)
                   : to_physical(std::get<LogicalSize>(size), state_.scale_factor);
    // Clamped before it is stored, so the state and the resized event both carry the size the
    // window really got. The event is sent even if the size did not change.
    physical = bounded(physical);
    state_.inner_size = physical;
  }
  report(WindowEvent{.kind = WindowEvent::Kind::resized, .size = physical});
  return {};
}

Result<void> InMemoryWindow::set_position(Position position) {
  PhysicalPosition physical;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = check(); !ok) return ok;
    physical = std::holds_alternative<PhysicalPosition>(position)
                   ? std::get<PhysicalPosition>(position)
                   : to_physical(std::get<LogicalPosition>(position), state_.scale_factor);
    // Stored as given: a position outside the monitors is accepted, and `current_monitor` then
    // finds none.
    state_.position = physical;
  }
  report(WindowEvent{.kind = WindowEvent::Kind::moved, .position = physical});
  return {};
}

// Forms a whole function body: the result is built from the state before the lock is released at
// the return.
#define TOLVEX_SIM_QUERY(expr)             \
  std::lock_guard lock(mutex_);            \
  if (auto ok = check_query(); !ok) return std::unexpected(ok.error()); \
  return expr

Result<bool> InMemoryWindow::is_visible() { TOLVEX_SIM_QUERY(state_.visible); }
Result<bool> InMemoryWindow::is_minimized() { TOLVEX_SIM_QUERY(state_.minimized); }
// Both flags are read under one lock, so the answer cannot mix two moments as separate queries
// could.
Result<bool> InMemoryWindow::is_visible_and_not_minimized() { TOLVEX_SIM_QUERY(state_.visible && !state_.minimized); }
Result<bool> InMemoryWindow::is_focused() { TOLVEX_SIM_QUERY(state_.focused); }
Result<bool> InMemoryWindow::is_fullscreen() { TOLVEX_SIM_QUERY(state_.fullscreen); }
Result<double> InMemoryWindow::scale_factor() { TOLVEX_SIM_QUERY(state_.scale_factor); }
Result<double> InMemoryWindow::page_zoom() { TOLVEX_SIM_QUERY(state_.page_zoom); }

#undef TOLVEX_SIM_QUERY

// Counted: a real window asks the display server for these.
#define TOLVEX_SIM_GEOMETRY_QUERY(expr)    \
  std::lock_guard lock(mutex_);            \
  ++state_.geometry_queries;               \
  if (auto ok = check_query(); !ok) return std::unexpected(ok.error()); \
  return expr

// The count goes up before the check, so geometry queries that fail are counted as well.
Result<PhysicalSize> InMemoryWindow::inner_size() { TOLVEX_SIM_GEOMETRY_QUERY(state_.inner_size); }
// No frame is simulated, so the outer size equals the inner one.
Result<PhysicalSize> InMemoryWindow::outer_size() { TOLVEX_SIM_GEOMETRY_QUERY(state_.inner_size); }
Result<PhysicalPosition> InMemoryWindow::outer_position() {
  static constexpr PhysicalPosition kParking{-32000, -32000};
  // The real position stays in the state and shows again once parking is switched off.
  TOLVEX_SIM_GEOMETRY_QUERY(parked_ ? kParking : state_.position);
}

#undef TOLVEX_SIM_GEOMETRY_QUERY

Result<std::optional<Monitor>> InMemoryWindow::current_monitor() {
  std::lock_guard lock(mutex_);
  ++state_.geometry_queries;
  if (auto ok = check_query(); !ok) return std::unexpected(ok.error());
  // Only the window's top-left corner decides, and the first monitor containing it wins. Edges are
  // half-open: with a 1920-wide monitor at 0, x = 1919 is on it and x = 1920 belongs to a
  // neighbour starting there.
  for (const Monitor& m : *monitors_) {
    bool inside_x = state_.position.x >= m.position.x &&
                    state_.position.x < m.position.x + static_cast<std::int32_t>(m.size.width);
    bool inside_y = state_.position.y >= m.position.y &&
                    state_.position.y < m.position.y + static_cast<std::int32_t>(m.size.height);
    if (inside_x && inside_y) return std::optional<Monitor>(m);
  }
  // Being on no monitor is a successful, empty answer, not a failure.
  return std::optional<Monitor>();
}

std::string InMemoryWindow::url() {
  std::lock_guard lock(mutex_);
  return url_;
}

// Records messages in order without running the checks, so injected failures and destruction do
// not stop delivery.
void InMemoryWindow::deliver(PageMessage message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
}

InMemoryWindow::State InMemoryWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<PageMessage> InMemoryWindow::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void InMemoryWindow::user_minimize() {
  {
    std::lock_guard lock(mutex_);
    state_.minimized = true;
    state_.focused = false;
  }
  // Both events follow the complete state change, so a sink that queries on the first one already
  // sees the window minimised and unfocused.
  report(WindowEvent{.kind = WindowEvent::Kind::shown_changed});
  report(WindowEvent{.kind = WindowEvent::Kind::focused, .focused = false});
}

// Only asks: the window stays as it is until someone calls `destroy`.
void InMemoryWindow::user_request_close() { report(WindowEvent{.kind = WindowEvent::Kind::close_requested}); }

void InMemoryWindow::user_focus(bool focused) {
  {
    std::lock_guard lock(mutex_);
    state_.focused = focused;
  }
  // Reported even when the value is unchanged, unlike in `set_focus`.
  report(WindowEvent{.kind = WindowEvent::Kind::focused, .focused = focused});
}

void InMemoryWindow::page_loaded() { report(WindowEvent{.kind = WindowEvent::Kind::page_loaded}); }

void InMemoryWindow::navigate(std::string url) {
  std::lock_guard lock(mutex_);
  // No event here; a test that needs the load reported calls `page_loaded` afterwards.
  url_ = std::move(url);
}


InMemoryWindowBackend::InMemoryWindowBackend()
    : monitors_(std::make_shared<std::vector<Monitor>>(std::vector<Monitor>{Monitor{
          .name = "sim-0",
          .size = {1920, 1080},
          .position = {0, 0},
          .work_area = {.position = {0, 0}, .size = {1920, 1040}},
          .scale_factor = 1.0,
      }})) {}

Result<std::unique_ptr<NativeWindow>> InMemoryWindowBackend::create_window(const WindowConfig& config,
                                                                      WindowEventSink events) {
  auto window = std::make_unique<InMemoryWindow>(config, std::move(events), monitors_);
  std::lock_guard lock(mutex_);
  // The raw pointer is only for lookup; ownership goes to the caller with the return.
  created_.emplace_back(config.label, window.get());
  return std::unique_ptr<NativeWindow>(std::move(window));
}

Result<std::optional<Monitor>> InMemoryWindowBackend::primary_monitor() {
  ++monitor_queries_;
  if (monitors_->empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_->front());
}

Result<std::vector<Monitor>> InMemoryWindowBackend::available_monitors() {
  ++monitor_queries_;
  return *monitors_;
}

// Assigns into the shared vector, so existing windows see the new list in `current_monitor`. Their
// scale factor keeps the value from their creation.
void InMemoryWindowBackend::set_monitors(std::vector<Monitor> monitors) { *monitors_ = std::move(monitors); }

InMemoryWindow* InMemoryWindowBackend::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // Newest first, so a label used again finds the latest window.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    if (it->first == label) return it->second;
  }
  return nullptr;
}

}  // namespace tolvex::host
