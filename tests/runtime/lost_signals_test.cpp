// The runtime's threads survive a condition-variable signal that the C library
// loses. glibc 2.36's condition variable can count a signal for a group of
// waiters that no thread waits in, and every waiter then sleeps on; this binary
// stands in for pthread_cond_signal so that a test can lose every signal on
// purpose, and checks that queued work still runs.
#include "runtime/executor.h"
#include "runtime/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <string>
#include <string_view>
#include <vector>

#include "support/eventually.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TOLVEX_LOST_SIGNALS_STAND_IN 0
#else
#define TOLVEX_LOST_SIGNALS_STAND_IN 1
#endif

namespace {
std::atomic<bool> g_lose_signals{false};
std::atomic<int> g_lost{0};
}  // namespace

#if TOLVEX_LOST_SIGNALS_STAND_IN
// Asio's scheduler calls this from the program's own code, the standard
// library's condition_variable from libstdc++ (the executable exports it,
// since a library it links refers to it). The sanitizers have their own.
extern "C" int pthread_cond_signal(pthread_cond_t* cond) {
  using Signal = int (*)(pthread_cond_t*);
  static const auto real = reinterpret_cast<Signal>(dlvsym(RTLD_NEXT, "pthread_cond_signal", "GLIBC_2.3.2"));
  if (g_lose_signals.load()) {
    g_lost.fetch_add(1);
    return 0;
  }
  return real(cond);
}
#endif

namespace tolvex::runtime::testing {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::eventually;

[[maybe_unused]] const bool g_namer_installed = [] {
  set_thread_namer([](std::string_view name) {
    const std::string cut(name.substr(0, 15));
    (void)pthread_setname_np(pthread_self(), cut.c_str());
  });
  return true;
}();

// Every thread of this process with one of `names` exists and sleeps (in a
// futex or epoll wait), so none of them is on its way to look at a queue.
bool asleep(const std::vector<std::string>& names) {
  std::size_t found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm_file(task.path() / "comm");
    std::string comm;
    std::getline(comm_file, comm);
    if (std::find(names.begin(), names.end(), comm) == names.end()) continue;
    std::ifstream stat_file(task.path() / "stat");
    std::string stat;
    std::getline(stat_file, stat);
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') return false;
    ++found;
  }
  return found == names.size();
}

// Loses every pthread_cond_signal while it lives.
struct LoseSignals {
  LoseSignals() {
    g_lost.store(0);
    g_lose_signals.store(true);
  }
  ~LoseSignals() { g_lose_signals.store(false); }
  [[nodiscard]] int lost() const { return g_lost.load(); }
};

class LostSignalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TOLVEX_LOST_SIGNALS_STAND_IN) GTEST_SKIP() << "the sanitizers stand in for pthread_cond_signal themselves";
  }
};

TEST_F(LostSignalsTest, WorkPostedToSleepingWorkersRunsThoughTheirWakeUpIsLost) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  ASSERT_TRUE(eventually([] { return asleep({"rt-worker-1", "rt-worker-2"}); }, 10s, 5ms));

  std::promise<int> ran;
  auto result = ran.get_future();
  {
    LoseSignals lose;
    (void)rt.spawn([](std::promise<int>& p) -> Awaitable<void> {
      p.set_value(7);
      co_return;
    }(ran));
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready) << "the task never started";
    EXPECT_GE(lose.lost(), 1) << "no wake-up was lost, so the test showed nothing";
  }
  EXPECT_EQ(result.get(), 7);
}

TEST_F(LostSignalsTest, AJobPostedToSleepingBlockingThreadsRunsThoughTheirWakeUpIsLost) {
  detail::BlockingPool pool(2, "lost-pool");
  // Two jobs that wait for each other start both threads.
  std::latch both(2);
  pool.post([&] { both.arrive_and_wait(); });
  pool.post([&] { both.arrive_and_wait(); });
  ASSERT_TRUE(eventually([] { return asleep({"lost-pool-1", "lost-pool-2"}); }, 10s, 5ms));

  std::promise<void> ran;
  auto done = ran.get_future();
  {
    LoseSignals lose;
    pool.post([&] { ran.set_value(); });
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready) << "the job never ran";
    EXPECT_GE(lose.lost(), 1) << "no wake-up was lost, so the test showed nothing";
  }
  pool.stop();
  pool.join();
}

}  // namespace
}  // namespace tolvex::runtime::testing
