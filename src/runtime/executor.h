// runtime/executor: the multi-thread executor, spawned tasks and their join
// handles, the blocking pool with its serial queue, and block_on.
#pragma once

#include "base/error.h"
#include "runtime/threads.h"
#include "runtime/wait.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/system/system_error.hpp>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tolvex::runtime {

template <class T = void>
using Awaitable = boost::asio::awaitable<T>;

class Runtime;

namespace detail {

struct TaskRegistry;

// The state every task shares with its join handle. The task runs on its own
// executor (a strand of the workers' context, or the timer thread's one-thread
// context itself), so its body and its cancellation are serialised.
struct TaskCore : std::enable_shared_from_this<TaskCore> {
  TaskCore() = default;
  virtual ~TaskCore() = default;

  // Requests cancellation: the task's current wait ends with operation_aborted.
  void abort();
  [[nodiscard]] bool finished() const;
  // Called on the task's executor once the result is stored.
  void finish();
  // Blocks the calling (non-runtime) thread until the task finished.
  void wait_finished();

  boost::asio::any_io_executor executor;  // set once by launch, before the task starts
  std::shared_ptr<TaskRegistry> registry;  // set once before the task starts
  boost::asio::cancellation_signal signal;  // used only on `executor`
  std::atomic<bool> abort_requested{false};

  mutable std::mutex mutex;  // guards done_ and joiners
  bool done_ = false;
  WaitList joiners;
  std::condition_variable finished_cv;  // with `mutex`, for wait_finished
};

template <class T>
struct TaskState final : TaskCore {
  std::optional<Result<T>> result;  // written once on the task's executor before finish(); read after done_
};

// Live tasks of one runtime, so that shutdown can abort them and wait.
struct TaskRegistry {
  std::mutex mutex;  // guards live and shutting_down
  std::unordered_map<TaskCore*, std::shared_ptr<TaskCore>> live;
  bool shutting_down = false;
  std::condition_variable empty_cv;  // with `mutex`: signalled when `live` empties
};

std::string describe_exception(std::exception_ptr e);
// Registers `core` with the live tasks; false after shutdown began.
[[nodiscard]] bool admit(const std::shared_ptr<TaskRegistry>& registry, const std::shared_ptr<TaskCore>& core);
// How a task's turns are kept apart: on a strand of its own (a context that
// several threads run), or on the context itself, whose one thread runs one
// turn at a time already.
enum class TaskTurns : std::uint8_t { strand, one_thread };
// Starts `body` on `io` (on a new strand of it, or on the one-thread context
// itself) with `core`'s cancellation slot. The body starts on a later turn,
// never inside the call.
void launch(boost::asio::io_context& io, TaskTurns turns, const std::shared_ptr<TaskCore>& core, Awaitable<void> body);

template <class T>
Awaitable<void> run_task(Awaitable<T> body, std::shared_ptr<TaskState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->result.emplace();
    } else {
      state->result.emplace(co_await std::move(body));
    }
  } catch (const boost::system::system_error& e) {
    if (state->abort_requested.load() && e.code() == boost::asio::error::operation_aborted) {
      state->result.emplace(fail("task was cancelled"));
    } else {
      state->result.emplace(fail("task panicked: " + std::string(e.what())));
    }
  } catch (...) {
    state->result.emplace(fail("task panicked: " + describe_exception(std::current_exception())));
  }
  state->finish();
}

}  // namespace detail

// A join handle of a spawned task. Dropping it detaches the task (it keeps
// running). Move-only; `join` may be awaited once, from any task.
//
//   auto task = rt.spawn(fetch());
//   Result<int> r = co_await task.join();   // "task was cancelled" after abort()
template <class T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  // Waits for the task's end. The error is "task was cancelled" after abort(),
  // "task panicked: <what>" when the body threw.
  Awaitable<Result<T>> join() {
    auto state = state_;
    auto enlist = [state](detail::WaiterPtr w) {
      std::lock_guard lock(state->mutex);
      if (state->done_) {
        w->complete();
      } else {
        state->joiners.push(std::move(w));
      }
    };
    co_await detail::park(enlist);
    co_return std::move(*state->result);
  }

  // Cancels the task at its current or next wait; thread-safe, idempotent.
  void abort() {
    if (state_) state_->abort();
  }
  [[nodiscard]] bool is_finished() const { return state_ && state_->finished(); }
  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  // For block_on: waits on the calling (non-runtime) thread and takes the result.
  Result<T> wait_blocking() {
    state_->wait_finished();
    return std::move(*state_->result);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

// The async runtime: one io_context run by `worker_threads` threads, a
// separate pool for blocking work, and a timer thread for short periodic
// tasks (`spawn_on_timer_thread`). Tasks are coroutines (`Awaitable<T>`), each
// on its own strand (on the timer thread, whose context has one thread, on
// that context itself). Thread-safe; `block_on` and `shutdown` must be called from
// threads outside the runtime.
//
//   runtime::Runtime rt({.worker_threads = 4});
//   Result<int> r = rt.block_on(compute());
//   auto task = rt.spawn(serve());   // detached unless joined
class Runtime {
 public:
  struct Options {
    std::size_t worker_threads = 4;
    // The most blocking jobs that run at once; the pool's threads are
    // started as jobs need them ("rt-blocking-<n>"), the workers at once
    // ("rt-worker-<n>").
    std::size_t blocking_threads = 4;
  };

  Runtime() : Runtime(Options{}) {}
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `body` on a worker thread. After shutdown the task does not run and
  // its join reports "runtime is shut down".
  template <class T>
  Task<T> spawn(Awaitable<T> body) {
    return spawn_on(io_, detail::TaskTurns::strand, std::move(body));
  }

  // Starts `body` on the runtime's timer thread ("rt-timer", started by the
  // first such task): one thread with a context of its own, on which the
  // task's timers fall due and its wake-ups resume it. A loop that wakes
  // many times a second for a short look (the toolbar's 33 ms tick) so costs
  // one thread wake-up per tick; on the workers each expiry wakes the thread
  // that waits for timers, which hands its waiting over to another worker
  // before it runs the task. The task needs no strand there: its wake-ups
  // resume it on the thread that ran them, with no second turn of the
  // context. Everything else about the task is as `spawn`:
  // it may spawn, await and use the blocking pool, it is aborted and waited
  // for by `shutdown`, and `on_worker_thread` is true on it. Its work and
  // its blocking waits hold up every other task of the timer thread, so it
  // is only for tasks whose every turn is short.
  template <class T>
  Task<T> spawn_on_timer_thread(Awaitable<T> body) {
    return spawn_on(timer_io(), detail::TaskTurns::one_thread, std::move(body));
  }

  // Runs `fn` on the blocking pool and resumes the caller with its result (an
  // exception thrown by `fn` is rethrown in the caller).
  template <class F>
  Awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
    return run_on_pool(Lane::any, std::move(fn));
  }

  // The blocking pool's serial queue: one queue per runtime whose jobs run on
  // a blocking thread one at a time, each after every job queued before it
  // has ended, so they run (and their effects land) in the order they were
  // queued. Work that must not overtake earlier work of its kind (store
  // writes of commands called in a row) goes here; a job that waits on
  // something slow holds up only the jobs queued behind it, never a worker.
  //
  // `post_serial` queues `job` at once and returns; it must not throw (an
  // exception that escapes it ends the process). After shutdown a posted job
  // is destroyed unrun.
  //
  //   rt.post_serial([store, text] { (void)store->save(text); });
  //   auto saved = co_await rt.spawn_serial([&] { return store->save(text); });
  void post_serial(std::move_only_function<void()> job);
  // Queues `fn` on the serial queue when the caller first awaits, and resumes
  // the caller with its result (an exception thrown by `fn` is rethrown in
  // the caller).
  template <class F>
  Awaitable<std::invoke_result_t<F>> spawn_serial(F fn) {
    return run_on_pool(Lane::serial, std::move(fn));
  }

  // Runs `body` to its end and waits on the calling thread, which must not be a
  // thread of any runtime.
  template <class T>
  Result<T> block_on(Awaitable<T> body) {
    check_not_runtime_thread("block_on");
    return spawn(std::move(body)).wait_blocking();
  }

  // Orderly stop: aborts the live tasks, waits for them to end, stops the
  // workers, the serial queue and the blocking pool and joins their threads.
  // Idempotent.
  void shutdown();

  // The runtime whose worker or blocking thread calls this, or null.
  [[nodiscard]] static Runtime* current();
  // True on one of this runtime's worker threads or its timer thread (not
  // the blocking pool).
  [[nodiscard]] bool on_worker_thread() const;
  [[nodiscard]] boost::asio::io_context::executor_type executor() { return io_.get_executor(); }

 private:
  enum class Lane : std::uint8_t { any, serial };

  template <class T>
  Task<T> spawn_on(boost::asio::io_context& io, detail::TaskTurns turns, Awaitable<T> body) {
    auto state = std::make_shared<detail::TaskState<T>>();
    if (!detail::admit(registry_, state)) {
      state->result.emplace(fail("runtime is shut down"));
      std::lock_guard lock(state->mutex);
      state->done_ = true;
      return Task<T>(std::move(state));
    }
    detail::launch(io, turns, state, detail::run_task<T>(std::move(body), state));
    return Task<T>(std::move(state));
  }
  // The timer thread's context; the first call starts its thread.
  [[nodiscard]] boost::asio::io_context& timer_io();

  template <class F>
  Awaitable<std::invoke_result_t<F>> run_on_pool(Lane lane, F fn) {
    using R = std::invoke_result_t<F>;
    struct Slot {
      std::mutex mutex;  // guards done, value, error and waiters
      bool done = false;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
      std::exception_ptr error;
      detail::WaitList waiters;
    };
    auto slot = std::make_shared<Slot>();
    auto job = [slot, fn = std::move(fn), token = detail::InflightToken()]() mutable {
      std::exception_ptr error;
      std::optional<std::conditional_t<std::is_void_v<R>, bool, R>> value;
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          value.emplace(true);
        } else {
          value.emplace(fn());
        }
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(slot->mutex);
        slot->done = true;
        slot->value = std::move(value);
        slot->error = error;
        slot->waiters.notify_all();
      }
    };
    if (lane == Lane::serial) {
      post_serial(std::move(job));
    } else {
      blocking_.post([this, job = std::move(job)]() mutable {
        BlockingScope scope(this);
        job();
      });
    }
    auto enlist = [slot](detail::WaiterPtr w) {
      std::lock_guard lock(slot->mutex);
      if (slot->done) {
        w->complete();
      } else {
        slot->waiters.push(std::move(w));
      }
    };
    co_await detail::park(enlist);
    if (slot->error) std::rethrow_exception(slot->error);
    if constexpr (!std::is_void_v<R>) co_return std::move(*slot->value);
  }

  // Runs the serial queue's jobs until it is empty or stopped.
  void drain_serial();

  struct BlockingScope {
    explicit BlockingScope(Runtime* rt);
    ~BlockingScope();
    Runtime* previous;
  };
  static void check_not_runtime_thread(const char* what);

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  // A timer on the workers' context that falls due every second, so that a
  // wake-up the C library lost cannot leave queued work waiting for ever (see
  // executor.cpp). Stopped by shutdown before the workers are joined.
  struct Heartbeat;
  std::unique_ptr<Heartbeat> heartbeat_;
  detail::BlockingPool blocking_;
  struct SerialQueue {
    struct Job {
      std::move_only_function<void()> run;
      detail::InflightToken token;  // counted from queueing until the job has run or is dropped
    };
    std::mutex mutex;  // guards jobs, draining and stopped
    std::deque<Job> jobs;
    bool draining = false;  // a drain is queued on or running on the blocking pool
    bool stopped = false;
  };
  SerialQueue serial_;
  std::shared_ptr<detail::TaskRegistry> registry_ = std::make_shared<detail::TaskRegistry>();
  std::vector<std::thread> workers_;  // started in the constructor, joined by shutdown
  // The timer thread: a context for one thread (so an expiry is run where it
  // fell due, with no other thread woken), its thread started by the first
  // `spawn_on_timer_thread` and joined by shutdown.
  boost::asio::io_context timer_io_{BOOST_ASIO_CONCURRENCY_HINT_1};
  std::mutex timer_mutex_;  // guards timer_started_, timer_work_ and timer_thread_
  bool timer_started_ = false;  // also set by shutdown, so that no thread starts after it
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> timer_work_;
  std::thread timer_thread_;
  std::mutex shutdown_mutex_;  // serialises shutdown; guards stopped_
  bool stopped_ = false;
};

// Spawns on the runtime of the calling worker thread (a programming error
// elsewhere).
template <class T>
Task<T> spawn(Awaitable<T> body);

// spawn_blocking on the runtime of the calling task.
template <class F>
Awaitable<std::invoke_result_t<F>> spawn_blocking(F fn);

namespace detail {
[[noreturn]] void no_runtime(const char* what);
}

template <class T>
Task<T> spawn(Awaitable<T> body) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) detail::no_runtime("spawn");
  return rt->spawn(std::move(body));
}

template <class F>
Awaitable<std::invoke_result_t<F>> spawn_blocking(F fn) {
  Runtime* rt = Runtime::current();
  if (rt == nullptr) detail::no_runtime("spawn_blocking");
  return rt->spawn_blocking(std::move(fn));
}

}  // namespace tolvex::runtime
