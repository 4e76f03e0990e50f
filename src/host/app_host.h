// host/app_host: the running application. It owns the main-thread queue, the
// registry, events, windows, plugins and the command path from the pages, and
// runs the set-up, the Ready and Exit run events and the end of the process.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "host/acl.h"
#include "host/events.h"
#include "host/invoke.h"
#include "host/plugins.h"
#include "host/service_registry.h"
#include "host/windows.h"
#include "runtime/executor.h"

namespace tolvex::host {

// The main thread's task queue. `post` may be called from any thread; the
// tasks run in posting order on the thread that runs the loop. Once the loop
// has ended, `post` fails with "the event loop is not running".
//
//   if (auto r = main.post([] { ... }); !r) log::warn(...);
class MainThread {
 public:
  using Task = std::move_only_function<void()>;

  [[nodiscard]] Result<void> post(Task task);
  // True on the thread that runs (or ran) the loop.
  [[nodiscard]] bool is_current() const;

  // The loop's side, for the host: makes the calling thread the main thread.
  void bind_current_thread();
  // Waits for the next task and runs it; false once the queue is closed.
  bool run_one();
  // Runs the tasks queued now without waiting; false once the queue is closed.
  bool run_pending();
  // For a task on the main thread that must wait: runs the tasks posted
  // meanwhile until `finished` is ready or `limit` of real time has passed,
  // so that work other threads hand to the main thread (and wait for) is not
  // held up behind the wait. True when `finished` was ready; false at the
  // limit or once the queue is closed.
  bool serve_until_ready(std::future<void> finished, std::chrono::milliseconds limit);
  // Called (outside the queue's lock, on the posting thread) after each post
  // and at close, so that a backend's own event loop can run the tasks.
  void set_waker(std::function<void()> waker);
  // Ends the loop: later posts fail and waiting tasks are dropped.
  void close();
  [[nodiscard]] bool closed() const;

  // The host's side: the loop serves tasks from now on (set-up and Ready are over).
  void start_serving();
  // True while the loop serves tasks and none posted is waiting or running:
  // what a task would find now is what the main thread's state is now.
  [[nodiscard]] bool caught_up() const;

 private:
  void task_done();

  mutable std::mutex mutex_;  // guards tasks_, closed_, serving_, unfinished_, thread_ and waker_
  std::condition_variable ready_;
  std::deque<Task> tasks_;
  bool closed_ = false;
  bool serving_ = false;
  std::size_t unfinished_ = 0;  // posted and not yet run to the end
  std::thread::id thread_;
  std::shared_ptr<const std::function<void()>> waker_;
};

// A backend's own event loop that drives the main thread's queue (the
// windowed backend's toolkit loop). Called on the main thread.
class EventLoop {
 public:
  virtual ~EventLoop() = default;
  // Runs the toolkit loop, and the queue's tasks as they are posted, until
  // `done` answers true after a task or the queue is closed.
  virtual void run(MainThread& main, const std::function<bool()>& done) = 0;
};

// A run event, delivered on the main thread to the run-event handler.
struct RunEvent {
  enum class Kind : std::uint8_t { ready, exit };
  Kind kind = Kind::ready;
  int exit_code = 0;  // exit
};

// A call as a page's bridge sends it: the command name, the callback ids the
// answer settles, and the arguments (a JSON object, or raw bytes).
struct PageRequest {
  std::string command;
  std::uint64_t callback = 0;
  std::uint64_t error = 0;
  InvokeBody body = json::Value(json::Object{});
};
// Reads the JSON text of a request: {"cmd":N,"callback":C,"error":E,"payload":{...}}.
// With `bytes`, those are the arguments and "payload" is not read.
[[nodiscard]] Result<PageRequest> parse_page_request(std::string_view text, std::optional<Bytes> bytes = std::nullopt);

struct AppOptions {
  runtime::Runtime* runtime = nullptr;  // required; outlives the host
  WindowBackend* backend = nullptr;     // required; outlives the host
  // The loop that runs the main thread; null: the host waits on its queue.
  EventLoop* event_loop = nullptr;
  // Windows created before the set-up hooks run.
  std::vector<WindowConfig> windows;
  // Origins ("scheme://host[:port]") of the application's own content: a
  // call from a page of one of them is local, any other is remote.
  std::vector<std::string> own_origins;
  // Checks every page call (see handle_page_request). Null: no allow-list,
  // local calls go to their handler and remote ones are refused.
  std::shared_ptr<const CommandAuthority> authority;
  // The events a page may emit through "plugin:event|emit" and "emit_to";
  // any other is refused with "event <name> may not be emitted by a page".
  // None: every event.
  std::optional<std::vector<std::string>> page_events;
  // Ends the process with the code. The default flushes standard streams and
  // ends the process at once; tests observe the code instead (run returns it).
  std::function<void(int)> end_process;
};

// The application. Build it, add plugins and hooks, then `run` on the thread
// that becomes the main thread.
//
// Threading: `run` owns the calling thread until the process ends; `exit`,
// `run_on_main_thread`, `handle_page_request`, `invoke` and every accessor are
// thread-safe. Synchronous commands run on the main thread within their
// dispatch; task commands run on the runtime.
//
//   AppHost app({.runtime = &rt, .backend = &backend, .windows = {main_config}});
//   app.set_setup([](AppHost& a) -> Result<void> { a.manage(std::make_shared<Settings>()); return {}; });
//   app.set_invoke_handler(commands.handler());
//   return app.run();
class AppHost {
 public:
  using Setup = std::function<Result<void>(AppHost&)>;
  using RunEventHandler = std::function<void(AppHost&, const RunEvent&)>;

  explicit AppHost(AppOptions options);
  ~AppHost();
  AppHost(const AppHost&) = delete;
  AppHost& operator=(const AppHost&) = delete;

  [[nodiscard]] Registry& registry() noexcept { return registry_; }
  [[nodiscard]] Events& events() noexcept { return *events_; }
  [[nodiscard]] Windows& windows() noexcept { return *windows_; }
  [[nodiscard]] Plugins& plugins() noexcept { return plugins_; }
  [[nodiscard]] MainThread& main_thread() noexcept { return main_; }
  [[nodiscard]] runtime::Runtime& runtime() noexcept { return *options_.runtime; }

  template <class T>
  bool manage(std::shared_ptr<T> service) {
    return registry_.manage(std::move(service));
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> state() const {
    return registry_.state<T>();
  }
  template <class T>
  [[nodiscard]] std::shared_ptr<T> try_state() const {
    return registry_.try_state<T>();
  }

  // Set before `run`.
  void set_setup(Setup setup) { setup_ = std::move(setup); }
  void set_run_event_handler(RunEventHandler handler) { run_handler_ = std::move(handler); }
  // Replace those of the options, before `run` (tests that build the host first).
  void set_authority(std::shared_ptr<const CommandAuthority> authority) { options_.authority = std::move(authority); }
  void set_page_events(std::optional<std::vector<std::string>> events) { options_.page_events = std::move(events); }
  // The program's own commands (names without the "plugin:" prefix).
  void set_invoke_handler(InvokeHandler handler) { invoke_handler_ = std::move(handler); }

  // Runs the application on the calling thread: creates the configured
  // windows, runs the plugins' set-up hooks in order and then the set-up hook
  // (a failure writes "Failed to setup app: " + text to standard error and ends
  // the process with 101), delivers Ready, and then runs the main-thread queue
  // until `exit`. Returns the exit code only when `end_process` returns.
  int run();

  // Asks the application to end with `code`, from any thread: on the main
  // thread the run-event handler gets Exit with the code; when it returns the
  // logger is flushed and the process ends with that code.
  void exit(int code);

  [[nodiscard]] Result<void> run_on_main_thread(MainThread::Task task) { return main_.post(std::move(task)); }

  // A call from a page of `webview` (any thread): checked, dispatched on the
  // main thread, and answered to the page exactly once. The check, in order:
  // the call is matched against the allow-list; a local call of one of the
  // program's own commands goes to the invoke handler (unless the list checks
  // app commands); any other call without a matching entry is refused with
  // "Command N not allowed by ACL"; an admitted module command carries its
  // entries and scopes (`Invocation::grant`) to its module.
  void handle_page_request(const std::shared_ptr<WebView>& webview, PageRequest request);
  // The same check and dispatch for a call built elsewhere (test control):
  // `local` says whether it counts as a call of the program's own pages.
  void handle_call(Invocation invocation, bool local);
  // Dispatches a call on the calling thread (the main thread, as a rule).
  // Answers "Command N not found" / "plugin M not found" when nobody takes it.
  void invoke(Invocation invocation);

 private:
  void finish(int code);
  [[nodiscard]] bool is_own_origin(std::string_view url) const;
  // Fills the grant, or answers the refusal and returns false.
  [[nodiscard]] bool admit(Invocation& invocation, bool local) const;

  AppOptions options_;
  Registry registry_;
  MainThread main_;
  Plugins plugins_;
  std::unique_ptr<Events> events_;
  std::unique_ptr<Windows> windows_;
  Setup setup_;
  RunEventHandler run_handler_;
  InvokeHandler invoke_handler_;
  std::atomic<bool> exiting_{false};
  std::optional<int> exit_code_;  // main thread only
};

}  // namespace tolvex::host
