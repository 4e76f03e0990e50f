/*
 * Simulates native windows in memory: operations change a state record under a lock instead of
 * touching a screen, and messages for the page are collected for later reading. The backend
 * creates the windows and shares one monitor list with them. Window operations and state queries
 * first pass `check`, while the `user_` methods, `deliver` and the plain snapshots skip it. Events
 * go to the sink after the lock is released.
 */
#include "host/sim_backend.h"

namespace tolvex::host {

SimWindow::SimWindow(const WindowConfig& config, WindowEventSink events, std::shared_ptr<std::vector<Monitor>> monitors)
    : events_(std::move(events)), monitors_(std::move(monitors)) {
  state_.config = config;
  state_.visible = config.visible;
  // A window configured as hidden starts unfocused even when `focus` is set.
  state_.focused = config.visible && config.focus;
  // Read once from the first monitor, or 1.0 without monitors; moving the window or replacing the
  // list does not change it here.
  state_.scale_factor = monitors_->empty() ? 1.0 : monitors_->front().scale_factor;
  state_.inner_size = to_physical(config.inner_size, state_.scale_factor);
  if (config.position) state_.position = to_physical(*config.position, state_.scale_factor);
  url_ = config.url;
}

// Reads guarded fields without locking, so callers hold `mutex_`. An injected failure takes
// precedence over the destroyed state.
Result<void> SimWindow::check() const {
  if (!failure_.empty()) return fail(failure_);
  if (state_.destroyed) return fail("window is destroyed");
  return {};
}

// Call it without holding `mutex_`: the sink may call back into the window, which locks again.
void SimWindow::report(WindowEvent event) {
  if (events_) events_(event);
}

// The body is a single macro argument: semicolons are fine, but a comma outside parentheses would
// split it. The final `return {}` takes its semicolon from the place of use.
#define TOLVEX_SIM_OP(body)                  \
  {                                          \
    std::lock_guard lock(mutex_);            \
    if (auto ok = check(); !ok) return ok;   \
    body;                                    \
  }                                          \
  return {}

Result<void> SimWindow::show() { TOLVEX_SIM_OP(state_.visible = true); }
Result<void> SimWindow::hide() { TOLVEX_SIM_OP(state_.visible = false; state_.focused = false); }
Result<void> SimWindow::unminimize() { TOLVEX_SIM_OP(state_.minimized = false); }
Result<void> SimWindow::set_always_on_top(bool on_top) { TOLVEX_SIM_OP(state_.config.always_on_top = on_top); }
Result<void> SimWindow::set_skip_taskbar(bool skip) { TOLVEX_SIM_OP(state_.config.skip_taskbar = skip); }
Result<void> SimWindow::open_devtools() { TOLVEX_SIM_OP(state_.devtools_open = true); }
// Later checked operations fail, a second `destroy` included, but `state` and `messages` can still
// be read.
Result<void> SimWindow::destroy() { TOLVEX_SIM_OP(state_.destroyed = true; state_.visible = false); }

#undef TOLVEX_SIM_OP

Result<void> SimWindow::set_focus() {
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = check(); !ok) return ok;
    // The event is sent only on a real change, so focusing a focused window is silent;
    // `user_focus` reports every time.
    changed = !state_.focused;
    state_.focused = true;
  }
  if (changed) report(WindowEvent{.kind = WindowEvent::Kind::focused, .focused = true});
  return {};
}

Result<void> SimWindow::set_size(Size size) {
  PhysicalSize physical;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = check(); !ok) return ok;
    // Physical sizes are stored as given; logical ones are converted with the window's own scale
    // factor. The event carries the physical result in both cases.
    physical = std::holds_alternative<PhysicalSize>(size)
                   ? std::get<PhysicalSize>(size)
                   : to_physical(std::get<LogicalSize>(size), state_.scale_factor);
    state_.inner_size = physical;
  }
  report(WindowEvent{.kind = WindowEvent::Kind::resized, .size = physical});
  return {};
}

Result<void> SimWindow::set_position(Position position) {
  PhysicalPosition physical;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = check(); !ok) return ok;
    physical = std::holds_alternative<PhysicalPosition>(position)
                   ? std::get<PhysicalPosition>(position)
                   : to_physical(std::get<LogicalPosition>(position), state_.scale_factor);
    state_.position = physical;
  }
  report(WindowEvent{.kind = WindowEvent::Kind::moved, .position = physical});
  return {};
}

// Expands to several statements with the lock as a local, so it must be the whole body of a
// function; the lock is held while the result is copied out.
#define TOLVEX_SIM_QUERY(expr)             \
  std::lock_guard lock(mutex_);            \
  if (auto ok = check(); !ok) return std::unexpected(ok.error()); \
  return expr

Result<bool> SimWindow::is_visible() { TOLVEX_SIM_QUERY(state_.visible); }
Result<bool> SimWindow::is_minimized() { TOLVEX_SIM_QUERY(state_.minimized); }
Result<bool> SimWindow::is_focused() { TOLVEX_SIM_QUERY(state_.focused); }
Result<PhysicalSize> SimWindow::inner_size() { TOLVEX_SIM_QUERY(state_.inner_size); }
// The simulated window has no frame, so the outer size equals the inner one.
Result<PhysicalSize> SimWindow::outer_size() { TOLVEX_SIM_QUERY(state_.inner_size); }
Result<PhysicalPosition> SimWindow::outer_position() { TOLVEX_SIM_QUERY(state_.position); }
Result<double> SimWindow::scale_factor() { TOLVEX_SIM_QUERY(state_.scale_factor); }

#undef TOLVEX_SIM_QUERY

Result<std::optional<Monitor>> SimWindow::current_monitor() {
  std::lock_guard lock(mutex_);
  if (auto ok = check(); !ok) return std::unexpected(ok.error());
  for (const Monitor& m : *monitors_) {
    // Only the window's top-left corner counts, and the far edge is exclusive: on a monitor 1920
    // wide at x 0, 1919 is inside and 1920 is not. A corner outside every monitor gives none,
    // which is not an error.
    bool inside_x = state_.position.x >= m.position.x &&
                    state_.position.x < m.position.x + static_cast<std::int32_t>(m.size.width);
    bool inside_y = state_.position.y >= m.position.y &&
                    state_.position.y < m.position.y + static_cast<std::int32_t>(m.size.height);
    if (inside_x && inside_y) return std::optional<Monitor>(m);
  }
  return std::optional<Monitor>();
}

std::string SimWindow::url() {
  std::lock_guard lock(mutex_);
  return url_;
}

void SimWindow::deliver(PageMessage message) {
  std::lock_guard lock(mutex_);
  messages_.push_back(std::move(message));
}

SimWindow::State SimWindow::state() const {
  std::lock_guard lock(mutex_);
  return state_;
}

std::vector<PageMessage> SimWindow::messages() const {
  std::lock_guard lock(mutex_);
  return messages_;
}

void SimWindow::user_minimize() {
  {
    std::lock_guard lock(mutex_);
    state_.minimized = true;
    state_.focused = false;
  }
  report(WindowEvent{.kind = WindowEvent::Kind::focused, .focused = false});
}

void SimWindow::user_request_close() { report(WindowEvent{.kind = WindowEvent::Kind::close_requested}); }

void SimWindow::user_focus(bool focused) {
  {
    std::lock_guard lock(mutex_);
    state_.focused = focused;
  }
  report(WindowEvent{.kind = WindowEvent::Kind::focused, .focused = focused});
}

void SimWindow::navigate(std::string url) {
  std::lock_guard lock(mutex_);
  url_ = std::move(url);
}

// Makes every checked call fail with `message` until it is set again; an empty message lifts the
// failure.
void SimWindow::fail_with(std::string message) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(message);
}

SimWindowBackend::SimWindowBackend()
    : monitors_(std::make_shared<std::vector<Monitor>>(std::vector<Monitor>{Monitor{
          .name = "sim-0",
          .size = {1920, 1080},
          .position = {0, 0},
          .work_area = {.position = {0, 0}, .size = {1920, 1040}},
          .scale_factor = 1.0,
      }})) {}

Result<std::unique_ptr<NativeWindow>> SimWindowBackend::create_window(const WindowConfig& config,
                                                                      WindowEventSink events) {
  auto window = std::make_unique<SimWindow>(config, std::move(events), monitors_);
  std::lock_guard lock(mutex_);
  // Only a raw pointer is recorded for `window`; the caller owns the window, so the pointer is
  // valid only as long as the caller keeps it.
  created_.emplace_back(config.label, window.get());
  return std::unique_ptr<NativeWindow>(std::move(window));
}

Result<std::optional<Monitor>> SimWindowBackend::primary_monitor() {
  if (monitors_->empty()) return std::optional<Monitor>();
  return std::optional<Monitor>(monitors_->front());
}

Result<std::vector<Monitor>> SimWindowBackend::available_monitors() { return *monitors_; }

// Replaces the contents, not the shared pointer, so windows already created see the new monitors
// too.
void SimWindowBackend::set_monitors(std::vector<Monitor> monitors) { *monitors_ = std::move(monitors); }

SimWindow* SimWindowBackend::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  // Searches from the newest, so a label used again finds the latest window created under it.
  for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
    if (it->first == label) return it->second;
  }
  return nullptr;
}

}  // namespace tolvex::host
