#include "runtime/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace tolvex::runtime::testing {
namespace {

using namespace std::chrono_literals;

// The platform layer's namer, as the program installs it.
[[maybe_unused]] const bool g_namer_installed = [] {
  set_thread_namer([](std::string_view name) {
    const std::string cut(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), cut.c_str());
  });
  return true;
}();

// Jobs report that they run and wait until the test opens the gate; every
// wait is bounded so that a fault fails the test instead of hanging it.
struct Gate {
  std::mutex mutex;
  std::condition_variable changed;
  int running = 0;
  int finished = 0;
  bool open = false;
  std::string name;  // the thread name the last job saw

  void job() {
    std::array<char, 16> buffer{};
    (void)pthread_getname_np(pthread_self(), buffer.data(), buffer.size());
    std::unique_lock lock(mutex);
    name = buffer.data();
    ++running;
    changed.notify_all();
    (void)changed.wait_for(lock, 10s, [this] { return open; });
    --running;
    ++finished;
    changed.notify_all();
  }
  bool wait_running(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return running == n; });
  }
  bool wait_finished(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return finished == n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
};

// Opens the gate when it goes, before the pool (declared earlier) joins.
struct Opener {
  std::shared_ptr<Gate> gate;
  ~Opener() { gate->release(); }
};

TEST(BlockingPool, StartsNamedThreadsOnlyAsJobsNeedThemAndRunsUpToItsMaximumAtOnce) {
  detail::BlockingPool pool(3, "test-pool");
  auto gate = std::make_shared<Gate>();
  Opener opener{gate};
  EXPECT_EQ(pool.threads_started(), 0U);

  pool.post([gate] { gate->job(); });
  ASSERT_TRUE(gate->wait_running(1));
  EXPECT_EQ(pool.threads_started(), 1U);
  {
    std::lock_guard lock(gate->mutex);
    EXPECT_EQ(gate->name, "test-pool-1");
  }

  // Two more while the first is held: each gets a thread of its own, none
  // waits behind a running job.
  pool.post([gate] { gate->job(); });
  pool.post([gate] { gate->job(); });
  ASSERT_TRUE(gate->wait_running(3));
  EXPECT_EQ(pool.threads_started(), 3U);

  // Beyond the maximum a job waits for a running one to end.
  pool.post([gate] { gate->job(); });
  {
    std::unique_lock lock(gate->mutex);
    EXPECT_FALSE(gate->changed.wait_for(lock, 50ms, [&] { return gate->running > 3; }));
  }
  EXPECT_EQ(pool.threads_started(), 3U);
  gate->release();
  ASSERT_TRUE(gate->wait_finished(4));
  EXPECT_EQ(pool.threads_started(), 3U);
}

TEST(BlockingPool, AStopLetsTheRunningJobEndAndDropsTheQueuedOnesUnrun) {
  auto gate = std::make_shared<Gate>();
  auto queued = std::make_shared<int>(0);
  bool ran = false;
  {
    detail::BlockingPool pool(1, "test-pool");
    Opener opener{gate};
    pool.post([gate] { gate->job(); });
    ASSERT_TRUE(gate->wait_running(1));
    pool.post([queued, &ran] { ran = true; });
    EXPECT_EQ(queued.use_count(), 2);
    pool.stop();
    gate->release();
    pool.join();
    EXPECT_EQ(gate->finished, 1);
    pool.post([queued, &ran] { ran = true; });  // after stop: destroyed at once
    EXPECT_EQ(queued.use_count(), 2);
  }
  EXPECT_FALSE(ran);
  EXPECT_EQ(queued.use_count(), 1);
}

}  // namespace
}  // namespace tolvex::runtime::testing
