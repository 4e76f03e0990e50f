#include "runtime/threads.h"

#include <atomic>
#include <chrono>
#include <utility>

namespace tolvex::runtime {

namespace {
std::atomic<ThreadNamer> g_namer{nullptr};
constexpr std::chrono::seconds kLostWakeBound{1};
}  // namespace

void set_thread_namer(ThreadNamer namer) { g_namer.store(namer); }

void name_this_thread(std::string_view name) {
  if (auto namer = g_namer.load()) namer(name);
}

namespace detail {

BlockingPool::BlockingPool(std::size_t max_threads, std::string name)
    : max_threads_(max_threads == 0 ? 1 : max_threads), name_(std::move(name)) {}

BlockingPool::~BlockingPool() {
  stop();
  join();
  std::deque<std::move_only_function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(jobs_);
  }
}

void BlockingPool::post(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  if (stopped_) {
    lock.unlock();
    return;  // `job` is destroyed outside the lock
  }
  jobs_.push_back(std::move(job));
  // Every queued job has a waiting thread to take it, or a new one is started
  // (up to the maximum; beyond it the job waits for a running one to end).
  if (jobs_.size() > waiting_ && threads_.size() < max_threads_) {
    const std::size_t n = threads_.size() + 1;
    threads_.emplace_back([this, n] {
      name_this_thread(name_ + "-" + std::to_string(n));
      run();
    });
    return;
  }
  wake_.notify_one();
}

void BlockingPool::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
}

void BlockingPool::join() {
  std::vector<std::thread> threads;
  {
    // No thread is started after stop, so the list is complete once taken.
    std::lock_guard lock(mutex_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

std::size_t BlockingPool::threads_started() {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

void BlockingPool::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++waiting_;
    // Woken by post's notify_one, which the C library can lose when several
    // threads wait (see the workers' heartbeat in executor.cpp): the wait is
    // bounded, so a lost notify delays a job by at most a second.
    while (!wake_.wait_for(lock, kLostWakeBound, [this] { return stopped_ || !jobs_.empty(); })) {
    }
    --waiting_;
    if (stopped_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what it holds goes before the next wait
    lock.lock();
  }
}

}  // namespace detail
}  // namespace tolvex::runtime
