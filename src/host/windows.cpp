/*
 * Runs window operations on the main thread for callers on other threads, and keeps the table of
 * open windows by label. Windows::create wraps a native window in a Window, which reports back
 * through its forget and changed callbacks. Native events enter at on_event, which calls the
 * handler first, then the listeners, and finally closes or drops the window where the event calls
 * for it. Each Window owns a WebView whose links to the native page are cut on closing, so a
 * WebView that outlives its window answers with empty results. Handlers and listeners run with the
 * table's lock released.
 */
#include "host/windows.h"

#include <cmath>
#include <future>
#include <memory>

#include "host/app_host.h"

namespace tolvex::host {

namespace {
std::uint32_t round_u32(double v) noexcept {
  // Written as a negation so that NaN also gives 0, along with zero and negative values.
  if (!(v > 0)) return 0;
  return static_cast<std::uint32_t>(std::lround(v));
}
// Halves round away from zero, so -1.5 becomes -2 and 1.5 becomes 2.
std::int32_t round_i32(double v) noexcept { return static_cast<std::int32_t>(std::lround(v)); }
}  // namespace

PhysicalSize to_physical(LogicalSize size, double scale_factor) noexcept {
  // At scale 1.25 a logical 801 x 601 is 1001.25 x 751.25 and becomes 1001 x 751. Converting that
  // back gives 800.8 x 600.8, so a round trip need not return the starting size.
  return {round_u32(size.width * scale_factor), round_u32(size.height * scale_factor)};
}
PhysicalPosition to_physical(LogicalPosition position, double scale_factor) noexcept {
  return {round_i32(position.x * scale_factor), round_i32(position.y * scale_factor)};
}
LogicalSize to_logical(PhysicalSize size, double scale_factor) noexcept {
  return {static_cast<double>(size.width) / scale_factor, static_cast<double>(size.height) / scale_factor};
}

// ---- WebView ---------------------------------------------------------------------

std::string WebView::url() const {
  std::lock_guard lock(mutex_);
  // Called under the lock, so close() cannot finish, and the native window cannot go away, in the
  // middle of the call.
  return url_ ? url_() : std::string();
}

void WebView::deliver(PageMessage message) {
  std::lock_guard lock(mutex_);
  if (page_ != nullptr) page_->deliver(std::move(message));
}

void WebView::deliver_to(std::uint64_t generation, PageMessage message) {
  std::lock_guard lock(mutex_);
  // The generation is compared under the lock that page_replaced() takes to raise it. A message
  // meant for generation 3 is therefore dropped once the page has moved on to 4, and no reload can
  // slip in between check and delivery.
  if (page_ != nullptr && generation == generation_.load()) page_->deliver(std::move(message));
}

void WebView::page_replaced() {
  {
    std::lock_guard lock(mutex_);
    generation_.fetch_add(1);
  }
  resources_.clear();
}

void WebView::close() {
  {
    std::lock_guard lock(mutex_);
    // From here on deliveries are dropped silently and url() returns an empty string.
    page_ = nullptr;
    url_ = nullptr;
  }
  resources_.clear();
}

// ---- Window ----------------------------------------------------------------------

Window::Window(WindowConfig config, std::unique_ptr<NativeWindow> native, MainThread& main,
               std::function<void(Window&)> forget, std::function<void(Window&)> changed)
    : config_(std::move(config)),
      label_(config_.label),
      main_(main),
      forget_(std::move(forget)),
      changed_(std::move(changed)),
      native_(std::move(native)) {
  NativeWindow* raw = native_.get();
  // The WebView is shared and may outlive this window, while the lambda and the page pointer refer
  // into the native window. Both the destructor and mark_destroyed() call close() to cut them off.
  webview_ = std::make_shared<WebView>(label_, [raw] { return raw->url(); }, raw->page());
}

Window::~Window() { webview_->close(); }

void Window::mark_destroyed() {
  webview_->close();
  closed_ = true;
}

template <class R>
Result<R> Window::on_main(std::function<Result<R>(NativeWindow&)> op) {
  auto run = [this, &op]() -> Result<R> {
    // Checked when the operation runs, not when it is posted, so a window closed while the task
    // was queued still gives this error.
    if (closed_) return fail("window `" + label_ + "` is closed");
    return op(*native_);
  };
  // Posting from the main thread and then waiting would block the very thread that has to run the
  // task.
  if (main_.is_current()) return run();
  // The task alone owns the promise: a queue closed before the task ran
  // drops it, which breaks the promise and so ends the wait.
  auto promise = std::make_shared<std::promise<Result<R>>>();
  auto future = promise->get_future();
  // `run` and `op` live on the caller's stack and are captured by reference. That holds because
  // the caller stays in future.get() until the task has run or has been dropped.
  auto posted = main_.post([promise = std::move(promise), &run] { promise->set_value(run()); });
  if (!posted) return std::unexpected(posted.error());
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("the event loop is not running");
  }
}

Result<void> Window::told(Result<void> outcome) {
  // Runs on the calling thread after on_main has returned, so shown listeners may be called off
  // the main thread. A failed operation notifies nobody.
  if (outcome && changed_) changed_(*this);
  return outcome;
}

Result<void> Window::show() {
  return told(on_main<void>([](NativeWindow& w) { return w.show(); }));
}
Result<void> Window::hide() {
  return told(on_main<void>([](NativeWindow& w) { return w.hide(); }));
}
Result<void> Window::set_focus() {
  return told(on_main<void>([](NativeWindow& w) { return w.set_focus(); }));
}
Result<void> Window::unminimize() {
  return told(on_main<void>([](NativeWindow& w) { return w.unminimize(); }));
}
Result<void> Window::set_size(Size size) {
  return on_main<void>([size](NativeWindow& w) { return w.set_size(size); });
}
Result<void> Window::set_position(Position position) {
  return on_main<void>([position](NativeWindow& w) { return w.set_position(position); });
}
Result<void> Window::set_always_on_top(bool on_top) {
  return on_main<void>([on_top](NativeWindow& w) { return w.set_always_on_top(on_top); });
}
Result<void> Window::set_skip_taskbar(bool skip) {
  return on_main<void>([skip](NativeWindow& w) { return w.set_skip_taskbar(skip); });
}
Result<void> Window::set_topmost_tool(bool no_activate) {
  return on_main<void>([no_activate](NativeWindow& w) { return w.set_topmost_tool(no_activate); });
}
Result<void> Window::show_topmost_no_activate() {
  return told(on_main<void>([](NativeWindow& w) { return w.show_topmost_no_activate(); }));
}
Result<void> Window::set_visible_on_all_workspaces(bool all) {
  return on_main<void>([all](NativeWindow& w) { return w.set_visible_on_all_workspaces(all); });
}
Result<void> Window::open_devtools() {
  return on_main<void>([](NativeWindow& w) { return w.open_devtools(); });
}

Result<void> Window::start_dragging() {
  return on_main<void>([](NativeWindow& w) { return w.start_dragging(); });
}
Result<void> Window::destroy() {
  return told(on_main<void>([this](NativeWindow& w) -> Result<void> {
    if (auto r = w.destroy(); !r) return r;
    // Takes the window out of the table and marks it closed before told() notifies, so listeners
    // called for this path see a closed window. When the native destroy fails, the window stays
    // registered and usable.
    if (forget_) forget_(*this);
    return {};
  }));
}
std::optional<NativeWindow::ShownState> Window::shown_state() const {
  // A closed window is left to on_main, which reports it. So is a query while
  // the main thread has tasks to run (or has not started serving them): on
  // the main thread it is answered after them, as every other query is, so
  // that a show posted before it is seen.
  if (closed_ || !main_.caught_up()) return std::nullopt;
  // Read on the calling thread without a trip through the main thread. When the backend has no
  // state to give, the caller falls back to on_main.
  return native_->shown_state();
}
Result<bool> Window::is_visible() {
  if (auto state = shown_state()) return state->visible;
  return on_main<bool>([](NativeWindow& w) { return w.is_visible(); });
}
Result<bool> Window::is_minimized() {
  if (auto state = shown_state()) return state->minimized;
  return on_main<bool>([](NativeWindow& w) { return w.is_minimized(); });
}
Result<bool> Window::is_visible_and_not_minimized() {
  if (auto state = shown_state()) return state->visible_and_not_minimized;
  return on_main<bool>([](NativeWindow& w) { return w.is_visible_and_not_minimized(); });
}
Result<bool> Window::is_focused() {
  if (auto state = shown_state()) return state->focused;
  return on_main<bool>([](NativeWindow& w) { return w.is_focused(); });
}

Result<bool> Window::is_fullscreen() {
  return on_main<bool>([](NativeWindow& w) { return w.is_fullscreen(); });
}
Result<PhysicalSize> Window::inner_size() {
  return on_main<PhysicalSize>([](NativeWindow& w) { return w.inner_size(); });
}
Result<PhysicalSize> Window::outer_size() {
  return on_main<PhysicalSize>([](NativeWindow& w) { return w.outer_size(); });
}
Result<PhysicalPosition> Window::outer_position() {
  return on_main<PhysicalPosition>([](NativeWindow& w) { return w.outer_position(); });
}
Result<void> Window::set_page_zoom(double zoom) {
  return on_main<void>([zoom](NativeWindow& w) { return w.set_page_zoom(zoom); });
}
Result<double> Window::page_zoom() {
  return on_main<double>([](NativeWindow& w) { return w.page_zoom(); });
}
Result<double> Window::scale_factor() {
  return on_main<double>([](NativeWindow& w) { return w.scale_factor(); });
}
Result<std::optional<Monitor>> Window::current_monitor() {
  return on_main<std::optional<Monitor>>([](NativeWindow& w) { return w.current_monitor(); });
}

// ---- Windows ---------------------------------------------------------------------

namespace {
template <class R, class F>
Result<R> call_on_main(MainThread& main, F f) {
  if (main.is_current()) return f();
  // Owned by the task, as in Window::on_main.
  auto promise = std::make_shared<std::promise<Result<R>>>();
  auto future = promise->get_future();
  // `f` is captured by reference and stays valid because the caller waits below.
  auto posted = main.post([promise = std::move(promise), &f] { promise->set_value(f()); });
  if (!posted) return std::unexpected(posted.error());
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("the event loop is not running");
  }
}
}  // namespace

Result<std::shared_ptr<Window>> Windows::create(const WindowConfig& config) {
  return call_on_main<std::shared_ptr<Window>>(main_, [&]() -> Result<std::shared_ptr<Window>> {
    {
      std::lock_guard lock(mutex_);
      // The lock is let go before the native window is built, because events raised during that
      // call enter on_event, which takes it too. Creates from other threads queue behind this task
      // on the main thread.
      if (windows_.contains(config.label)) return fail("a window with label `" + config.label + "` already exists");
    }
    std::string label = config.label;
    // The callback carries the label, not a Window, since none exists yet. Events that arrive
    // before the table entry is made are ignored by on_event.
    auto native = backend_.create_window(config, [this, label](WindowEvent& event) { on_event(label, event); });
    if (!native) return std::unexpected(native.error());
    auto window = std::make_shared<Window>(
        config, std::move(*native), main_, [this](Window& w) { forget(w); }, [this](Window& w) { shown_changed(w); });
    {
      std::lock_guard lock(mutex_);
      windows_.emplace(label, window);
    }
    shown_changed(*window);
    return window;
  });
}

std::shared_ptr<Window> Windows::get(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second;
}

std::vector<std::string> Windows::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [label, window] : windows_) out.push_back(label);
  return out;
}

Result<std::optional<Monitor>> Windows::primary_monitor() {
  return call_on_main<std::optional<Monitor>>(main_, [this] { return backend_.primary_monitor(); });
}

Result<std::vector<Monitor>> Windows::available_monitors() {
  return call_on_main<std::vector<Monitor>>(main_, [this] { return backend_.available_monitors(); });
}

void Windows::add_shown_listener(std::function<void(const Window&)> listener) {
  std::lock_guard lock(mutex_);
  shown_listeners_.push_back(std::make_shared<const std::function<void(const Window&)>>(std::move(listener)));
}

void Windows::add_monitors_listener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  monitors_listeners_.push_back(std::make_shared<const std::function<void()>>(std::move(listener)));
}

void Windows::monitors_changed() {
  std::vector<std::shared_ptr<const std::function<void()>>> listeners;
  {
    std::lock_guard lock(mutex_);
    // Copies the pointers, not the functions. Listeners run without the lock, so one may add
    // another, which is first called in the next round.
    listeners = monitors_listeners_;
  }
  for (const auto& listener : listeners) (*listener)();
}

void Windows::shown_changed(const Window& window) {
  std::vector<std::shared_ptr<const std::function<void(const Window&)>>> listeners;
  {
    std::lock_guard lock(mutex_);
    listeners = shown_listeners_;
  }
  for (const auto& listener : listeners) (*listener)(window);
}

void Windows::set_event_handler(EventHandler handler) {
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

void Windows::on_event(const std::string& label, WindowEvent& event) {
  std::shared_ptr<Window> window;
  EventHandler handler;
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(label);
    if (it == windows_.end()) return;
    window = it->second;
    handler = handler_;
  }
  // Runs before the rest so that it can still prevent a close. The local `window` keeps the object
  // alive even if the handler removes it from the table.
  if (handler) handler(*window, event);
  if (event.kind == WindowEvent::Kind::focused && focus_changed_) focus_changed_(*window, event.focused);
  if (event.kind == WindowEvent::Kind::focused || event.kind == WindowEvent::Kind::shown_changed ||
      event.kind == WindowEvent::Kind::destroyed) {
    // For a destroyed event this comes before forget(), so listeners still find the window by its
    // label.
    shown_changed(*window);
  }
  if (event.kind == WindowEvent::Kind::page_loaded) {
    // Raises the generation before page_loaded_ runs, so replies addressed to the previous page
    // are already refused by then.
    window->webview()->page_replaced();
    if (page_loaded_) page_loaded_(*window);
  }
  if (event.kind == WindowEvent::Kind::destroyed) {
    forget(*window);
  } else if (event.kind == WindowEvent::Kind::close_requested && !event.close_prevented()) {
    // destroy() calls forget() itself on success. When it fails, for instance because the handler
    // has already destroyed the window, the entry is dropped here so that the label becomes free
    // again.
    if (!window->destroy()) forget(*window);
  }
}

void Windows::forget(Window& window) {
  std::shared_ptr<Window> keep;  // released after the lock
  {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window.label());
    // Compares the object as well as the label, so a late call for an old window does not remove a
    // newer one that reuses its label.
    if (it != windows_.end() && it->second.get() == &window) {
      keep = std::move(it->second);
      windows_.erase(it);
    }
  }
  // `keep` still holds the table's reference here, so the window cannot be freed before this work
  // is done.
  window.mark_destroyed();
  if (forget_webview_) forget_webview_(*window.webview());
}

}  // namespace tolvex::host
