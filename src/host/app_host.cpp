// Boost.Asio executor comparisons trip a false positive of this warning at -O2.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "host/app_host.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <thread>

#include "json/reader.h"
#include "log/log.h"

namespace tolvex::host {

// ---- MainThread --------------------------------------------------------------------

Result<void> MainThread::post(Task task) {
  // The waker is copied under the lock and called after it is released. The shared pointer keeps
  // it alive if set_waker replaces it meanwhile, and the waker itself may use the queue without
  // deadlock.
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return fail("the event loop is not running");
    tasks_.push_back(std::move(task));
    // Raised under the same lock as the push, so caught_up cannot see a queued task that is not
    // yet counted.
    ++unfinished_;
    waker = waker_;
  }
  ready_.notify_one();
  if (waker) (*waker)();
  return {};
}

void MainThread::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  // An empty function is stored as null, which turns the wake-up calls off.
  waker_ = waker ? std::make_shared<const std::function<void()>>(std::move(waker)) : nullptr;
}

// The count taken at the start bounds the pass. With three tasks queued, a fourth posted by the
// first waits for the next call, so tasks that keep posting cannot hold up a backend's event loop.
bool MainThread::run_pending() {
  std::size_t queued = 0;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queued = tasks_.size();
  }
  // Taken one at a time, so that a task which serves the queue while it
  // waits (serve_until_ready) finds the ones queued behind it.
  for (; queued > 0; --queued) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      // A task that served the queue itself may already have run some of the counted ones.
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    task_done();
  }
  return !closed();
}

bool MainThread::serve_until_ready(std::future<void> finished, std::chrono::milliseconds limit) {
  // A thread of its own waits on the future and tells the outcome through
  // the queue, which wakes the loop below; it is joined before returning, so
  // nothing it does outlives the call.
  std::optional<bool> outcome;  // main thread only
  std::thread waiter([this, &finished, &outcome, limit] {
    const bool ready = finished.wait_for(limit) == std::future_status::ready;
    (void)post([&outcome, ready] { outcome = ready; });
  });
  while (!outcome && run_one()) {
  }
  // The thread refers to `finished` and `outcome` on this stack, so it must end first. After a
  // close, the join can still last until the future is ready or the limit has passed.
  waiter.join();
  return outcome.value_or(false);
}

// Called after the task has returned, so a running task still counts as unfinished.
void MainThread::task_done() {
  std::lock_guard lock(mutex_);
  if (unfinished_ > 0) --unfinished_;
}

void MainThread::start_serving() {
  std::lock_guard lock(mutex_);
  serving_ = true;
}

// Asked from within a queued task this is false, since that task itself is still counted.
bool MainThread::caught_up() const {
  std::lock_guard lock(mutex_);
  return serving_ && !closed_ && unfinished_ == 0;
}

// Before bind_current_thread the stored id is the default one, which no running thread has, so the
// answer is false.
bool MainThread::is_current() const {
  std::lock_guard lock(mutex_);
  return thread_ == std::this_thread::get_id();
}

void MainThread::bind_current_thread() {
  std::lock_guard lock(mutex_);
  thread_ = std::this_thread::get_id();
}

bool MainThread::run_one() {
  Task task;
  {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !tasks_.empty(); });
    // Closing takes precedence over tasks, and the queue may be empty here, so this test must come
    // before front().
    if (closed_) return false;
    task = std::move(tasks_.front());
    tasks_.pop_front();
  }
  // Run without the lock, so that the task can post, close or serve the queue itself.
  task();
  task_done();
  return true;
}

void MainThread::close() {
  // Destroying a task destroys what it captured, and such a destructor may call back into this
  // queue, which would deadlock under the lock.
  std::deque<Task> dropped;  // destroyed outside the lock
  std::shared_ptr<const std::function<void()>> waker;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
    waker = waker_;
  }
  ready_.notify_all();
  // A backend's loop does not wait on `ready_`, so it needs the waker to notice the close.
  if (waker) (*waker)();
}

bool MainThread::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// ---- Page requests ---------------------------------------------------------------------

Result<PageRequest> parse_page_request(std::string_view text, std::optional<Bytes> bytes) {
  auto value = json::parse(text);
  if (!value) return fail(value.error().with_context("invalid request"));
  if (!value->is_object()) return fail("invalid request: expected an object");
  PageRequest request;
  auto command = ArgReader<std::string>::read((*value)["cmd"]);
  if (!command) return fail(command.error().with_context("invalid request: cmd"));
  request.command = std::move(*command);
  auto callback = ArgReader<std::uint64_t>::read((*value)["callback"]);
  if (!callback) return fail(callback.error().with_context("invalid request: callback"));
  request.callback = *callback;
  auto error = ArgReader<std::uint64_t>::read((*value)["error"]);
  if (!error) return fail(error.error().with_context("invalid request: error"));
  request.error = *error;
  // Raw bytes take precedence over "payload". With neither, the body stays the empty object that
  // PageRequest starts with.
  if (bytes) {
    request.body = std::move(*bytes);
  } else if (const json::Value* payload = value->as_object()->find("payload")) {
    request.body = *payload;
  }
  return request;
}

// ---- AppHost -------------------------------------------------------------------------

namespace {

std::terminate_handler previous_terminate = nullptr;

// A StateNotManaged that escapes to the top of a thread is a programming
// error: its text goes to standard error and the process ends with 101.
[[noreturn]] void on_terminate() {
  // Null when terminate was called with no exception in flight; the previous handler then takes
  // over, as it does for exceptions of other types.
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const StateNotManaged& e) {
      std::fputs(e.what(), stderr);
      std::fputs("\n", stderr);
      std::fflush(stderr);
      std::_Exit(101);
    } catch (...) {
    }
  }
  if (previous_terminate != nullptr) previous_terminate();
  std::abort();
}

// Installed once per process. A second installation would record on_terminate as its own
// predecessor, and it would then call itself without end.
void install_terminate_handler() {
  static std::once_flag once;
  std::call_once(once, [] { previous_terminate = std::set_terminate(on_terminate); });
}

void end_process_now(int code) {
  // _Exit skips the usual flushing of streams as well as destructors and atexit handlers, so
  // buffered output has to be written first.
  std::fflush(nullptr);
  std::_Exit(code);
}

// "scheme://host[:port]" of a URL; empty when it has none.
std::string_view origin_of(std::string_view url) {
  // The origin ends at the first "/", "?" or "#" after "://". Without one, the whole URL is the
  // origin.
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  auto end = url.find_first_of("/?#", scheme_end + 3);
  return url.substr(0, end);
}

}  // namespace

// The handlers below capture `this`, so the host must stay at one address; its copy operations are
// deleted. `events_` is created before the window handlers that use it.
AppHost::AppHost(AppOptions options) : options_(std::move(options)) {
  if (!options_.end_process) options_.end_process = end_process_now;
  events_ = std::make_unique<Events>(boost::asio::any_io_executor(options_.runtime->executor()));
  windows_ = std::make_unique<Windows>(*options_.backend, main_);
  windows_->set_webview_closed_handler([this](const WebView& webview) { events_->forget_webview(webview); });
  // A replaced document's page listeners go with it.
  windows_->set_page_loaded_handler([this](const Window& window) { events_->forget_webview(*window.webview()); });
  // A page follows its own window's focus (the post-recording countdown pauses on it).
  windows_->set_focus_changed_handler([this](const Window& window, bool focused) {
    json::Object payload{{"focused", json::Value(focused)}};
    if (auto r = events_->emit_to(window.label(), "window-focus-changed", json::Value(std::move(payload))); !r) {
      log::warn("tolvex_desktop::host", "failed to emit window-focus-changed to {}: {}", window.label(),
                r.error().message());
    }
  });
}

// Closing comes before the members are destroyed: waiting tasks, which may refer to this host, are
// dropped, and later posts fail.
AppHost::~AppHost() { main_.close(); }

int AppHost::run() {
  // Bound before set-up, so that calls made by the hooks count as being on the main thread and are
  // dispatched in place.
  main_.bind_current_thread();
  install_terminate_handler();
  auto setup = [this]() -> Result<void> {
    try {
      for (const auto& config : options_.windows) {
        if (!config.create) continue;
        auto window = windows_->create(config);
        if (!window) return std::unexpected(window.error());
      }
      if (auto r = plugins_.setup_all(*this); !r) return r;
      if (setup_) return setup_(*this);
      return {};
    } catch (const StateNotManaged& e) {
      // A missing service in a hook becomes an ordinary set-up failure here, with the "Failed to
      // setup app" line, and does not reach on_terminate.
      return fail(e.what());
    }
  };
  if (auto r = setup(); !r) {
    std::string line = "Failed to setup app: " + r.error().message() + "\n";
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
    main_.close();
    log::flush();
    options_.end_process(101);
    return 101;
  }
  if (run_handler_) run_handler_(*this, RunEvent{.kind = RunEvent::Kind::ready});
  // Comes after set-up and Ready, so caught_up stays false until then even while the queue is
  // empty.
  main_.start_serving();
  if (options_.event_loop != nullptr) {
    options_.event_loop->run(main_, [this] { return exit_code_.has_value(); });
  } else {
    // finish both sets the exit code and closes the queue; either ends this loop. If the queue is
    // closed without an exit code, run returns 0.
    while (!exit_code_ && main_.run_one()) {
    }
  }
  return exit_code_.value_or(0);
}

void AppHost::exit(int code) {
  // The first call wins: after exit(1), a later exit(0) is ignored. The end is posted even from
  // the main thread, so tasks already queued run before it.
  if (exiting_.exchange(true)) return;
  (void)main_.post([this, code] { finish(code); });
}

// The handler runs while the queue is still open, but a task it posts is dropped by the close
// below unless it is served before then.
void AppHost::finish(int code) {
  if (run_handler_) run_handler_(*this, RunEvent{.kind = RunEvent::Kind::exit, .exit_code = code});
  exit_code_ = code;
  main_.close();
  log::flush();
  options_.end_process(code);
}

// The comparison is exact, letter case and port included. An empty list makes each URL count as
// local.
bool AppHost::is_own_origin(std::string_view url) const {
  if (options_.own_origins.empty()) return true;
  std::string_view origin = origin_of(url);
  for (const auto& own : options_.own_origins) {
    if (own == origin) return true;
  }
  return false;
}

// Returning false means the refusal has already been answered, so the caller must just stop.
bool AppHost::admit(Invocation& invocation, bool local) const {
  const std::string& full = invocation.command;
  auto refuse = [&] {
    invocation.respond(Answer::error("Command " + full + " not allowed by ACL"));
    return false;
  };
  const auto& authority = options_.authority;
  if (!authority) return local || refuse();
  // CallSite holds views, so these two strings must live until match_entries returns.
  const std::string url = invocation.webview ? invocation.webview->url() : std::string();
  const std::string label = invocation.webview ? invocation.webview->window_label() : std::string();
  auto entries = authority->match_entries(
      full, CallSite{.window_label = label, .webview_label = label, .local = local, .url = url});
  auto plugin_command = split_plugin_command(full);
  if (!plugin_command && local && !authority->allow_list().checks_app_commands) return true;
  if (entries.empty()) return refuse();
  // The scopes are read from `entries` before it is moved into the grant. The program's own
  // commands receive their entries but no scopes.
  if (plugin_command) {
    invocation.grant.command_scope = authority->command_scope(entries);
    invocation.grant.global_scope = authority->global_scope(authority->module_key(plugin_command->module));
  }
  invocation.grant.entries = std::move(entries);
  return true;
}

void AppHost::handle_page_request(const std::shared_ptr<WebView>& webview, PageRequest request) {
  // The responder holds a weak reference, so a pending answer does not keep a closed webview
  // alive; if the webview is gone, the answer is dropped.
  std::weak_ptr<WebView> weak = webview;
  Invocation invocation{
      .command = std::move(request.command),
      .body = std::move(request.body),
      .webview = webview,
      .app = this,
      .responder = {},
  };
  // The answer settles a callback of the page that made the call; a page
  // loaded since numbers its callbacks afresh, so it never gets it.
  invocation.responder = Responder(invocation.command, [weak, callback = request.callback, error = request.error,
                                                        generation = webview->page_generation()](Answer answer) {
    if (auto w = weak.lock()) {
      w->deliver_to(generation, AnswerMessage{.callback = callback, .error = error, .answer = std::move(answer)});
    }
  });
  const bool local = is_own_origin(webview->url());
  handle_call(std::move(invocation), local);
}

void AppHost::handle_call(Invocation invocation, bool local) {
  if (invocation.app == nullptr) invocation.app = this;
  // The check runs on the calling thread, before any queueing, so a refused call never reaches the
  // main thread's queue.
  if (!admit(invocation, local)) return;
  if (main_.is_current()) {
    invoke(std::move(invocation));
    return;
  }
  // Taken before the move: when the post fails, the invocation is gone with the task and this is
  // what can still answer the page.
  Responder responder = invocation.responder;
  auto posted = main_.post([this, invocation = std::move(invocation)]() mutable { invoke(std::move(invocation)); });
  if (!posted) responder.respond(Answer::error(posted.error().message()));
}

void AppHost::invoke(Invocation invocation) {
  if (invocation.app == nullptr) invocation.app = this;
  Responder responder = invocation.responder;
  // Kept because `invocation.command` is cut down for modules: "plugin:store|get" reaches the
  // plugin "store" as "get", while a not-found answer still names the full command.
  const std::string full = invocation.command;
  auto not_found = [&] { responder.respond(Answer::error("Command " + full + " not found")); };
  if (auto plugin_command = split_plugin_command(full)) {
    std::string module(plugin_command->module);
    invocation.command = std::string(plugin_command->command);
    // Event commands go straight to `events_`; a plugin registered under the name "event" is not
    // consulted. A null list of page events stands for no restriction.
    if (module == "event") {
      if (!events_->handle_wire(invocation, options_.page_events ? &*options_.page_events : nullptr)) not_found();
      return;
    }
    auto plugin = plugins_.find(module);
    if (!plugin) {
      responder.respond(Answer::error("plugin " + module + " not found"));
      return;
    }
    // A plugin without a command handler and a handler that returns false are answered alike.
    if (!plugin->commands || !plugin->commands(invocation)) not_found();
    return;
  }
  if (!invoke_handler_ || !invoke_handler_(invocation)) not_found();
}

}  // namespace tolvex::host
