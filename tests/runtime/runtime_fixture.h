// Shared fixture of the runtime tests: a runtime with a manual clock installed.
#pragma once

#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <mutex>
#include <vector>

namespace tolvex::runtime::testing {

using namespace std::chrono_literals;

// A thread-safe list of what tasks observed, read by the test thread.
template <class T>
class Record {
 public:
  void add(T v) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(v));
  }
  std::vector<T> items() const {
    std::lock_guard lock(mutex_);
    return items_;
  }

 private:
  mutable std::mutex mutex_;  // guards items_
  std::vector<T> items_;
};

// Lets other work on the executor run (forces interleaving).
inline Awaitable<void> yield_now() { co_await boost::asio::post(boost::asio::use_awaitable); }

class ManualTimeTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(clock_); }
  void TearDown() override {
    rt_.shutdown();
    set_clock(nullptr);
  }


 public:
  // Virtual time since the fixture started.
  [[nodiscard]] Duration elapsed(Instant t) const { return t - start_; }
  [[nodiscard]] Duration elapsed() const { return clock_->monotonic_now() - start_; }


 protected:
  // Waits on the test thread for a task's result.
  template <class T>
  Result<T> join(Task<T>& task) {
    auto r = rt_.block_on(task.join());
    if (!r) return fail(r.error());
    return std::move(*r);
  }

  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  Instant start_ = clock_->monotonic_now();
  Runtime rt_{{.worker_threads = 4, .blocking_threads = 2}};
};

}  // namespace tolvex::runtime::testing
