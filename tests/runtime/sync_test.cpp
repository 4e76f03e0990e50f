/*
 * Exercises what tasks use to hand over values and to exclude each other: oneshot, watch and
 * AsyncMutex. In most tests a spawned task takes the receiving or locking side, advance(0s) brings
 * it to its wait, and is_finished shows that it really waits. The test thread or a plain thread
 * then sends, drops or unlocks, and join collects the outcome. Handles are dropped by moving them
 * into a local of an inner scope.
 */
#include "runtime_fixture.h"

#include <atomic>
#include <string>
#include <thread>

namespace tolvex::runtime::testing {
namespace {

class SyncTest : public ManualTimeTest {};

TEST_F(SyncTest, OneshotDeliversTheValueOrClosedWhenTheSenderIsDropped) {
  {
    auto [tx, rx] = oneshot<std::string>();
    auto task = rt_.spawn([](OneshotReceiver<std::string> r) -> Awaitable<std::expected<std::string, RecvError>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    clock_->advance(0s);
    EXPECT_FALSE(task.is_finished());
    EXPECT_TRUE(tx.send("hello"));
    auto r = join(task);
    // Two layers: join's result says that the task itself did not fail, and the inner one holds
    // what recv returned.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "hello");
  }
  {
    auto [tx, rx] = oneshot<int>();
    auto task = rt_.spawn([](OneshotReceiver<int> r) -> Awaitable<std::expected<int, RecvError>> {
      co_return co_await r.recv();
    }(std::move(rx)));
    clock_->advance(0s);
    { auto dropped = std::move(tx); }
    auto r = join(task);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error(), RecvError::Closed);
  }
  {
    auto [tx, rx] = oneshot<int>();
    { auto dropped = std::move(rx); }
    EXPECT_FALSE(tx.send(1)) << "nobody to receive";
  }
}

TEST_F(SyncTest, WatchKeepsTheLatestValueAndWakesOnChange) {
  auto [tx, rx] = watch(0);
  tx.send(1);
  tx.send(2);
  // Reading here does not use up the change: the task's copy of the receiver still finds its first
  // changed() ready.
  EXPECT_EQ(rx.borrow(), 2);
  auto task = rt_.spawn([](WatchReceiver<int> r) -> Awaitable<std::vector<int>> {
    std::vector<int> seen;
    (void)co_await r.changed();  // the sends before: one change, latest value
    seen.push_back(r.borrow());
    auto again = co_await r.changed();  // waits for the next send
    if (again) seen.push_back(r.borrow());
    auto closed = co_await r.changed();
    // The -1 marks the closed channel, giving {2, 3, -1} for the whole run.
    if (!closed) seen.push_back(-1);
    co_return seen;
  }(rx));
  clock_->advance(0s);
  EXPECT_FALSE(task.is_finished());
  tx.send(3);
  // Lets the task take the 3 and wait again, so that the last send and the closing are seen as
  // separate events.
  clock_->advance(0s);
  { auto dropped = std::move(tx); }
  auto r = join(task);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::vector<int>{2, 3, -1}));
}

TEST_F(SyncTest, WatchWaitForMeetsThePredicateOrTheDeadline) {
  struct Case {
    const char* name;
    Duration send_after;  // < 0: never sends; the sender is dropped at 10 s when drop is set
    bool drop;
    const char* error;  // null: the value 5 arrives
  } cases[] = {
      {"value before the deadline", 2s, false, nullptr},
      {"deadline", -1s, false, "deadline has elapsed"},
      {"sender dropped", -1s, true, "channel closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = watch(0);
    auto task = rt_.spawn([](WatchReceiver<int> r, Duration limit) -> Awaitable<Result<int>> {
      // The value 4 wakes the waiter without meeting the predicate, so it must go on waiting
      // within the same limit.
      co_return co_await r.wait_for([](int v) { return v == 5; }, limit);
    }(rx, c.drop ? 60s : 5s));
    clock_->advance(1s);
    tx.send(4);  // not yet what the waiter wants
    if (c.send_after >= 0s) {
      // One second has passed already, so a send_after of 2 s puts the 5 at 2 s, inside the 5 s
      // limit.
      clock_->advance(c.send_after - 1s);
      tx.send(5);
    }
    if (c.drop) {
      // Brings the drop to 10 s, well before the 60 s limit, so the error can only come from the
      // closing.
      clock_->advance(9s);
      auto dropped = std::move(tx);
    }
    // In the deadline case this reaches 11 s, past the 5 s limit.
    clock_->advance(10s);
    auto r = join(task);
    ASSERT_TRUE(r);
    if (c.error == nullptr) {
      ASSERT_TRUE(*r) << r->error().message();
      EXPECT_EQ(**r, 5);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), c.error);
    }
  }
}

TEST_F(SyncTest, AsyncMutexExcludesUnderManyTasks) {
  AsyncMutex mutex;
  int counter = 0;  // guarded by `mutex`
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int kTasks = 64;
  constexpr int kRounds = 50;
  std::vector<Task<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(rt_.spawn([](AsyncMutex& m, int& n, std::atomic<int>& in, std::atomic<bool>& bad) -> Awaitable<void> {
      for (int i = 0; i < kRounds; ++i) {
        auto guard = co_await m.lock();
        if (in.fetch_add(1) != 0) bad = true;
        // The read and the write are split by the yield, so a second task let in between would
        // write the same number and an increment would be lost. The total of 64 * 50 = 3200 would
        // then fall short.
        int read = n;
        co_await yield_now();  // held across a suspension
        n = read + 1;
        in.fetch_sub(1);
      }
    }(mutex, counter, inside, overlap)));
  }
  for (auto& t : tasks) ASSERT_TRUE(join(t));
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, kTasks * kRounds);
}

TEST_F(SyncTest, AsyncMutexTryLockFromAForeignThread) {
  AsyncMutex mutex;
  auto [release_tx, release_rx] = oneshot<int>();
  auto holder = rt_.spawn([](AsyncMutex& m, OneshotReceiver<int> release) -> Awaitable<void> {
    auto guard = co_await m.lock();
    (void)co_await release.recv();
  }(mutex, std::move(release_rx)));
  clock_->advance(0s);

  // Starts as true so that only a refused try_lock can make the check pass.
  bool got_while_held = true;
  std::thread([&] { got_while_held = mutex.try_lock().has_value(); }).join();
  EXPECT_FALSE(got_while_held);

  EXPECT_TRUE(release_tx.send(1));
  ASSERT_TRUE(join(holder));

  std::optional<AsyncMutex::Guard> foreign;
  // The guard is taken on a thread that ends at once and released on another one below, so holding
  // the lock is tied to the guard and not to a thread.
  std::thread([&] { foreign = mutex.try_lock(); }).join();
  ASSERT_TRUE(foreign.has_value());

  auto waiter = rt_.spawn([](AsyncMutex& m) -> Awaitable<void> { auto guard = co_await m.lock(); }(mutex));
  clock_->advance(0s);
  EXPECT_FALSE(waiter.is_finished()) << "lock() waits while a plain thread holds it";
  std::thread([&] { foreign.reset(); }).join();
  EXPECT_TRUE(join(waiter));
  EXPECT_TRUE(mutex.try_lock().has_value());
}

}  // namespace
}  // namespace tolvex::runtime::testing
