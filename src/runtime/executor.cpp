// g++ 12 reports a "potential null pointer dereference" inside Asio's strand
// implementation (its shared strand_impl) and in the comparison of context
// executors that a type-erased executor holding one instantiates, once
// inlined here; the pointers are never null. The warning is silenced for this
// file only, which is the one place that creates strands and holds the timer
// thread's context executor; it is turned off before the first include, since
// the comparison is in a header that the module's own header includes.
#pragma GCC diagnostic ignored "-Wnull-dereference"

#include "runtime/executor.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <typeinfo>

namespace tolvex::runtime {
namespace {

thread_local Runtime* t_worker_of = nullptr;    // set on a runtime's worker threads
thread_local Runtime* t_blocking_of = nullptr;  // set while a blocking job runs

// Generous bound for tasks to unwind after shutdown aborted them.
constexpr std::chrono::seconds kShutdownGrace{10};

}  // namespace

namespace detail {

bool admit(const std::shared_ptr<TaskRegistry>& registry, const std::shared_ptr<TaskCore>& core) {
  std::lock_guard lock(registry->mutex);
  if (registry->shutting_down) return false;
  core->registry = registry;
  registry->live.emplace(core.get(), core);
  return true;
}

namespace {

// The coroutine machinery uses the cancellation signal inside `core` until
// its very end, so the completion handler keeps `core` alive and releases it
// only from a later turn of the task's executor.
void start_body(const std::shared_ptr<TaskCore>& core, Awaitable<void> body) {
  boost::asio::co_spawn(core->executor, std::move(body),
                        boost::asio::bind_cancellation_slot(core->signal.slot(), [core](std::exception_ptr) {
                          boost::asio::post(core->executor, [keep = core] {});
                        }));
}

}  // namespace

void launch(boost::asio::io_context& io, TaskTurns turns, const std::shared_ptr<TaskCore>& core, Awaitable<void> body) {
  // Counted as a wake-up until the body reaches its first suspension: the
  // executor runs the entry first and the release after it.
  InflightToken token;
  if (turns == TaskTurns::strand) {
    core->executor = boost::asio::make_strand(io);
    start_body(core, std::move(body));
    boost::asio::post(core->executor, [released = std::move(token)] {});
    return;
  }
  // One thread runs `io`, so its turns never overlap and a wake-up (a timer's
  // expiry, a posted completion) resumes the task on the turn that ran it,
  // with no strand to queue it on for a second turn. The body is started
  // from a turn of `io`: started from its own thread it would otherwise run
  // inside the caller, at once. There it runs to its first suspension inside
  // co_spawn, and what it queued meanwhile is queued before the release.
  core->executor = io.get_executor();
  boost::asio::post(io, [core, body = std::move(body), token = std::move(token)]() mutable {
    start_body(core, std::move(body));
    boost::asio::post(core->executor, [released = std::move(token)] {});
  });
}

void TaskCore::abort() {
  abort_requested.store(true);
  boost::asio::post(executor, [self = shared_from_this()] {
    if (!self->finished()) self->signal.emit(boost::asio::cancellation_type::terminal);
  });
}

bool TaskCore::finished() const {
  std::lock_guard lock(mutex);
  return done_;
}

void TaskCore::finish() {
  {
    std::lock_guard lock(mutex);
    done_ = true;
    joiners.notify_all();
    finished_cv.notify_all();
  }
  if (registry) {
    std::lock_guard lock(registry->mutex);
    registry->live.erase(this);
    if (registry->live.empty()) registry->empty_cv.notify_all();
  }
}

void TaskCore::wait_finished() {
  std::unique_lock lock(mutex);
  finished_cv.wait(lock, [&] { return done_; });
}

std::string describe_exception(std::exception_ptr e) {
  try {
    std::rethrow_exception(std::move(e));
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

void no_runtime(const char* what) {
  std::fprintf(stderr, "runtime: %s called outside a runtime thread\n", what);
  std::abort();
}

}  // namespace detail

// The C library's condition variable (glibc 2.36, as this system ships it)
// can lose a signal when several threads wait on it: the signal is counted
// for a group of waiters that no thread waits in, and every waiter sleeps on
// (sourceware bug 25847). The workers' context wakes an idle worker through
// such a signal when work is queued from another thread, so one lost signal
// left a posted completion queued beside four sleeping workers, and its task
// waiting for ever (a recording's start in about one of a thousand runs of a
// test, with the signal found in the wrong group). This timer falls due every
// second: one worker then always waits in the reactor with at most a second
// to wait, and on waking it runs what is queued, so a lost signal delays the
// work by at most that second. It runs on a strand of its own, so that
// shutdown's cancel and its re-arming never overlap.
struct Runtime::Heartbeat {
  explicit Heartbeat(boost::asio::io_context& io) : timer(boost::asio::make_strand(io)) {}

  void arm() {
    timer.expires_after(kPeriod);
    timer.async_wait([this](const boost::system::error_code& ec) {
      if (!ec && !stopped.load(std::memory_order_acquire)) arm();
    });
  }
  // Called once from shutdown: the wait in progress ends now, not at its expiry.
  void stop() {
    stopped.store(true, std::memory_order_release);
    boost::asio::post(timer.get_executor(), [this] { timer.cancel(); });
  }

  static constexpr std::chrono::seconds kPeriod{1};
  boost::asio::steady_timer timer;  // used on its strand once the workers run
  std::atomic<bool> stopped{false};
};

Runtime::Runtime(Options options)
    : io_(static_cast<int>(options.worker_threads == 0 ? 1 : options.worker_threads)),
      work_(io_.get_executor()),
      heartbeat_(std::make_unique<Heartbeat>(io_)),
      blocking_(options.blocking_threads == 0 ? 1 : options.blocking_threads, "rt-blocking") {
  heartbeat_->arm();
  std::size_t n = options.worker_threads == 0 ? 1 : options.worker_threads;
  workers_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    workers_.emplace_back([this, i] {
      name_this_thread("rt-worker-" + std::to_string(i + 1));
      t_worker_of = this;
      io_.run();
      t_worker_of = nullptr;
    });
  }
}

Runtime::~Runtime() { shutdown(); }

boost::asio::io_context& Runtime::timer_io() {
  std::lock_guard lock(timer_mutex_);
  if (!timer_started_) {
    timer_started_ = true;
    timer_work_.emplace(timer_io_.get_executor());
    timer_thread_ = std::thread([this] {
      name_this_thread("rt-timer");
      t_worker_of = this;
      timer_io_.run();
      t_worker_of = nullptr;
    });
  }
  return timer_io_;
}

void Runtime::shutdown() {
  std::lock_guard guard(shutdown_mutex_);
  if (stopped_) return;
  stopped_ = true;
  check_not_runtime_thread("shutdown");

  std::vector<std::shared_ptr<detail::TaskCore>> live;
  {
    std::lock_guard lock(registry_->mutex);
    registry_->shutting_down = true;
    for (auto& [ptr, core] : registry_->live) live.push_back(core);
  }
  for (auto& core : live) core->abort();
  live.clear();
  bool all_ended = true;
  {
    std::unique_lock lock(registry_->mutex);
    if (!registry_->empty_cv.wait_for(lock, kShutdownGrace, [&] { return registry_->live.empty(); })) {
      std::fprintf(stderr, "runtime: %zu tasks did not end after shutdown aborted them\n", registry_->live.size());
      all_ended = false;
    }
  }
  // With every task ended the workers drain what is queued and return; tasks
  // that would not end are dropped with the queue.
  heartbeat_->stop();
  work_.reset();
  if (!all_ended) io_.stop();
  for (auto& t : workers_) t.join();
  workers_.clear();
  std::thread timer_thread;
  {
    // A task spawned from here on is refused; it starts no thread either.
    std::lock_guard lock(timer_mutex_);
    timer_started_ = true;
    timer_thread.swap(timer_thread_);
    if (timer_work_) timer_work_->reset();
  }
  if (!all_ended) timer_io_.stop();
  if (timer_thread.joinable()) timer_thread.join();
  {
    // A drain that is running ends after its current job.
    std::lock_guard lock(serial_.mutex);
    serial_.stopped = true;
  }
  blocking_.stop();
  blocking_.join();
  std::deque<SerialQueue::Job> dropped;
  {
    std::lock_guard lock(serial_.mutex);
    dropped.swap(serial_.jobs);
  }
}

void Runtime::post_serial(std::move_only_function<void()> job) {
  SerialQueue::Job queued{std::move(job), detail::InflightToken()};
  {
    std::lock_guard lock(serial_.mutex);
    if (serial_.stopped) return;  // `queued` is destroyed outside the lock
    serial_.jobs.push_back(std::move(queued));
    if (serial_.draining) return;
    serial_.draining = true;
  }
  blocking_.post([this, token = detail::InflightToken()] { drain_serial(); });
}

void Runtime::drain_serial() {
  BlockingScope scope(this);
  for (;;) {
    std::optional<SerialQueue::Job> job;
    {
      std::lock_guard lock(serial_.mutex);
      if (serial_.stopped || serial_.jobs.empty()) {
        serial_.draining = false;
        return;
      }
      job.emplace(std::move(serial_.jobs.front()));
      serial_.jobs.pop_front();
    }
    // A throwing job ends the process here rather than leaving the queue
    // stuck with `draining` set.
    [&]() noexcept { job->run(); }();
  }
}

Runtime* Runtime::current() { return t_worker_of != nullptr ? t_worker_of : t_blocking_of; }

bool Runtime::on_worker_thread() const { return t_worker_of == this; }

Runtime::BlockingScope::BlockingScope(Runtime* rt) : previous(t_blocking_of) { t_blocking_of = rt; }
Runtime::BlockingScope::~BlockingScope() { t_blocking_of = previous; }

void Runtime::check_not_runtime_thread(const char* what) {
  if (t_worker_of != nullptr) {
    std::fprintf(stderr, "runtime: %s called on a runtime worker thread\n", what);
    std::abort();
  }
}

}  // namespace tolvex::runtime
