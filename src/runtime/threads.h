// runtime/threads: thread names, and the blocking pool's threads, which are
// started as its work needs them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvex::runtime {

// Names the calling thread as the system shows it (/proc/<pid>/task/<tid>/comm,
// top, a debugger), through the namer the platform layer installs before the
// program starts its threads; without one (a test that installs none) it does
// nothing.
//
//   runtime::name_this_thread("http-engine");
void name_this_thread(std::string_view name);

// The system call behind name_this_thread; the platform layer owns it.
using ThreadNamer = void (*)(std::string_view name);
void set_thread_namer(ThreadNamer namer);

namespace detail {

// A pool of at most `max_threads` threads that starts a thread only when a
// job is queued and no started thread is free to take it, so a program at
// rest holds only as many as its busiest moment needed. A queued job waits
// only while `max_threads` jobs are running, as with a pool of that many
// threads started up front. Threads are named "<name>-<n>" (n from 1).
//
// Thread-safe. `stop` makes the threads end after their current job; jobs
// not started by then are destroyed unrun by the destructor.
//
//   BlockingPool pool(4, "rt-blocking");
//   pool.post([] { work(); });
//   pool.stop();
//   pool.join();
class BlockingPool {
 public:
  BlockingPool(std::size_t max_threads, std::string name);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues `job`; after `stop` it is destroyed unrun. A job must not throw.
  void post(std::move_only_function<void()> job);
  void stop();
  // Waits for every started thread to end; call after `stop`.
  void join();
  // How many threads have been started.
  [[nodiscard]] std::size_t threads_started();

 private:
  void run();

  const std::size_t max_threads_;
  const std::string name_;
  std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<std::move_only_function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::size_t waiting_ = 0;  // started threads waiting for a job
  bool stopped_ = false;
};

}  // namespace detail
}  // namespace tolvex::runtime
