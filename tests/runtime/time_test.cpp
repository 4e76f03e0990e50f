/*
 * Pins down how timers behave, mostly under the manual clock: intervals, sleeps, timeouts,
 * sleeping plain threads and the two clock readings. advance drives these tests: it fires due
 * timers in deadline order and lets the woken tasks and the threads made by spawn_thread settle
 * before it returns. That is why the tests can compare exact instants and counts without polling.
 * Instants are logged relative to the fixture's start, often as the scheduled time beside the
 * observed one.
 */
#include "runtime_fixture.h"

#include <atomic>
#include <string>
#include <thread>
#include <utility>

namespace tolvex::runtime::testing {
namespace {

using TickLog = Record<std::pair<Duration, Duration>>;  // (scheduled, observed) since start

class TimeTest : public ManualTimeTest {};

TEST_F(TimeTest, IntervalTicksAtOnceThenOncePerPeriodInOrder) {
  TickLog log;
  auto task = rt_.spawn([](TimeTest* self, TickLog& out) -> Awaitable<void> {
    auto iv = interval(5s);
    // Thirteen ticks fit exactly: one at 0 s and twelve more at 5 s up to 60 s.
    for (int i = 0; i < 13; ++i) {
      Instant scheduled = co_await iv.tick();
      out.add({self->elapsed(scheduled), self->elapsed()});
    }
  }(this, log));

  clock_->advance(0s);
  ASSERT_EQ(log.items().size(), 1u) << "the first tick completes at once";

  clock_->advance(60s);
  auto ticks = log.items();
  ASSERT_EQ(ticks.size(), 13u);
  for (std::size_t i = 0; i < ticks.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i));
    EXPECT_EQ(ticks[i].first, 5s * static_cast<int>(i));
    // Although the 60 s are passed in one call, each tick sees its own instant as the current
    // time, so advance stops at each deadline on the way.
    EXPECT_EQ(ticks[i].second, ticks[i].first);
  }
  EXPECT_TRUE(join(task));
}

TEST_F(TimeTest, AJumpOfTheWallClockMovesUtcAloneAndFiresNoTimer) {
  std::atomic<bool> woke = false;
  auto task = rt_.spawn([](std::atomic<bool>& flag) -> Awaitable<void> {
    co_await sleep(1h);
    flag = true;
  }(woke));
  // The task must have its sleep registered before the jump, or the jump would have no timer to
  // disturb.
  clock_->advance(0s);
  const auto utc = clock_->utc_now();
  const auto mono = clock_->monotonic_now();

  clock_->jump_utc(3h);
  clock_->advance(0s);
  EXPECT_EQ(clock_->utc_now() - utc, 3h);
  EXPECT_EQ(clock_->monotonic_now(), mono);
  // A 3 h jump would have ended a 1 h sleep if timers followed UTC.
  EXPECT_FALSE(woke);

  clock_->jump_utc(-5h);
  clock_->advance(1h);
  // 3 h forward, 5 h back and 1 h of advance give -1 h, while monotonic time moved by just the 1 h
  // that wakes the sleeper.
  EXPECT_EQ(clock_->utc_now() - utc, -1h) << "both moves add up, and advance moves UTC as before";
  EXPECT_TRUE(woke);
  EXPECT_TRUE(join(task));
}

TEST_F(TimeTest, IntervalDeliversMissedTicksBackToBackWithoutMovingTheSchedule) {
  TickLog log;
  auto task = rt_.spawn([](TimeTest* self, TickLog& out) -> Awaitable<void> {
    auto iv = interval(5s);
    for (int i = 0; i < 6; ++i) {
      Instant scheduled = co_await iv.tick();
      out.add({self->elapsed(scheduled), self->elapsed()});
      // Only the first round is slow, so the ticks due at 5 s and 10 s are both missed by the time
      // it ends.
      if (i == 0) co_await sleep(12s);  // a body longer than two periods
    }
  }(this, log));

  clock_->advance(12s);
  using P = std::pair<Duration, Duration>;
  // Both missed ticks arrive at 12 s, but they still report 5 s and 10 s as their scheduled
  // instants.
  EXPECT_EQ(log.items(), (std::vector<P>{{0s, 0s}, {5s, 12s}, {10s, 12s}}));

  clock_->advance(3s);  // back on schedule: 15 s
  // Goes from 15 s to 29 s, which covers the ticks at 20 s and 25 s; the sixth tick ends the loop.
  clock_->advance(14s);
  EXPECT_EQ(log.items(), (std::vector<P>{{0s, 0s}, {5s, 12s}, {10s, 12s}, {15s, 15s}, {20s, 20s}, {25s, 25s}}));
  EXPECT_TRUE(join(task));
}

TEST_F(TimeTest, SleepsWakeInDeadlineOrderIncludingChainedSleeps) {
  Record<std::pair<std::string, Duration>> woke;
  // The name and the steps are taken by value, so they live in the coroutine frame through the
  // sleeps. The record is a reference and has to outlive the tasks.
  auto sleeper = [](TimeTest* self, Record<std::pair<std::string, Duration>>& out, std::string name,
                    std::vector<Duration> steps) -> Awaitable<void> {
    // Each sleep starts where the one before it ended, so the later deadlines come into being
    // while advance is already under way.
    for (auto step : steps) co_await sleep(step);
    out.add({std::move(name), self->elapsed()});
  };
  std::vector<Task<void>> tasks;
  tasks.push_back(rt_.spawn(sleeper(this, woke, "c", {30s})));
  tasks.push_back(rt_.spawn(sleeper(this, woke, "a", {10s})));
  tasks.push_back(rt_.spawn(sleeper(this, woke, "chain", {5s, 4s, 6s})));  // 5, 9, 15
  tasks.push_back(rt_.spawn(sleeper(this, woke, "b", {20s})));
  tasks.push_back(rt_.spawn(sleeper(this, woke, "zero", {0s})));
  tasks.push_back(rt_.spawn(sleeper(this, woke, "late", {41s})));

  clock_->advance(40s);
  using P = std::pair<std::string, Duration>;
  // The order is by deadline, not by spawn. "chain" is logged at 15 s, between "a" and "b", though
  // its last timer was set only at 9 s.
  EXPECT_EQ(woke.items(), (std::vector<P>{{"zero", 0s}, {"a", 10s}, {"chain", 15s}, {"b", 20s}, {"c", 30s}}));
  EXPECT_EQ(elapsed(), 40s);
  // What is left is the 41 s sleep, which the final 1 s advance reaches.
  EXPECT_EQ(clock_->pending_timers(), 1u);
  EXPECT_FALSE(tasks.back().is_finished());
  clock_->advance(1s);
  for (auto& t : tasks) EXPECT_TRUE(join(t));
}

TEST_F(TimeTest, PlainThreadSleepsInterleaveByDeadlineWithARuntimeInterval) {
  // The thread counts whole seconds; the interval's period (2.2 s) never meets
  // a whole second, so the order of the two is fixed by the deadlines alone.
  Record<std::pair<std::string, Duration>> woke;
  std::atomic<bool> stop{false};
  std::atomic<int> count{0};
  // spawn_thread makes the thread known to the manual clock, so advance waits for its work after a
  // wake as it does for a task's.
  std::thread counter = spawn_thread([&] {
    while (!stop.load()) {
      thread_sleep(1s);
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // work advance must wait for
      // Counting after the yields means that an advance returning too early would leave count or
      // the log one entry short.
      ++count;
      woke.add({"thread", elapsed()});
    }
  });
  auto task = rt_.spawn([](TimeTest* self, Record<std::pair<std::string, Duration>>& out) -> Awaitable<void> {
    auto iv = interval(2200ms);
    for (;;) {
      co_await iv.tick();
      out.add({"interval", self->elapsed()});
    }
  }(this, woke));

  clock_->advance(10s);
  EXPECT_EQ(count.load(), 10);
  using P = std::pair<std::string, Duration>;
  EXPECT_EQ(woke.items(), (std::vector<P>{{"interval", 0s},     {"thread", 1s},  {"thread", 2s},
                                          {"interval", 2200ms}, {"thread", 3s},  {"thread", 4s},
                                          {"interval", 4400ms}, {"thread", 5s},  {"thread", 6s},
                                          {"interval", 6600ms}, {"thread", 7s},  {"thread", 8s},
                                          {"interval", 8800ms}, {"thread", 9s},  {"thread", 10s}}));

  // The flag is read only between sleeps, so the thread still wakes at 11 s and counts once more
  // before it ends, hence the 11 below.
  stop = true;
  clock_->advance(1s);  // the thread wakes, sees the stop and ends
  counter.join();
  EXPECT_EQ(count.load(), 11);
  // The interval loop has no end of its own.
  task.abort();
}

TEST_F(TimeTest, AdvanceWaitsForAWokenThreadToEndAndForANewThreadToReachItsFirstSleep) {
  std::atomic<int> wakes{0};
  std::atomic<bool> ended{false};
  std::thread worker = spawn_thread([&] {
    for (int i = 0; i < 3; ++i) {
      thread_sleep(2s);
      ++wakes;
    }
    // Work after the last wake, then the end: advance returns only after both.
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    ended = true;
  });
  clock_->advance(0s);
  EXPECT_EQ(clock_->pending_timers(), 1u) << "the new thread reached its first sleep";
  // Reaches 5 s: the wakes at 2 s and 4 s have happened and the third is due at 6 s.
  clock_->advance(5s);
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_FALSE(ended.load());
  clock_->advance(1s);
  EXPECT_EQ(wakes.load(), 3);
  EXPECT_TRUE(ended.load());
  EXPECT_EQ(clock_->pending_timers(), 0u);
  worker.join();
}

TEST_F(TimeTest, AWokenThreadJoiningAnotherIsCountedFromItsWakeUntilItSleepsAgain) {
  // The joiner wakes at 1 s and joins a thread: one still sleeping (until
  // 1.5 s: the same advance must fire that sleep while the joiner waits), one
  // that has ended already, and a plain thread busy for a moment. In each
  // case the advance returns only once the joiner has done its work after
  // the join and is back in a sleep.
  enum class Joined { Sleeper, Ended, Plain };
  for (const Joined kind : {Joined::Sleeper, Joined::Ended, Joined::Plain}) {
    SCOPED_TRACE(static_cast<int>(kind));
    std::atomic<bool> stop{false};
    std::atomic<bool> joined{false};
    std::atomic<bool> ended{false};
    std::thread joiner = spawn_thread([&] {
      std::thread other;
      if (kind == Joined::Sleeper) {
        other = spawn_thread([&] {
          while (!stop.load()) thread_sleep(500ms);
        });
      } else if (kind == Joined::Ended) {
        other = spawn_thread([] {});
      }
      thread_sleep(1s);
      // The sleeper looks at the flag after each 500 ms. Its wake at 1 s may come before this
      // store, and then it needs the one at 1.5 s, still inside the 2 s advance.
      stop = true;
      if (kind == Joined::Plain) {
        other = std::thread([] {
          for (int i = 0; i < 1000; ++i) std::this_thread::yield();
        });
      }
      // In the Sleeper case this waits for a thread that only the moving clock can wake, so the
      // wait itself must not hold advance back. Once the join is done, the joiner's work has to
      // count again.
      join_thread(other);
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();  // work advance must wait for
      joined = true;
      thread_sleep(10s);
      ended = true;
    });
    clock_->advance(2s);
    EXPECT_TRUE(joined.load());
    // The joiner's 10 s sleep starts at 1.5 s at the latest, so it is still pending at 2 s, and
    // the other thread must have left no timer.
    EXPECT_EQ(clock_->pending_timers(), 1u) << "only the joiner's last sleep is left";
    // (Moved on until the joiner has ended, so that a failure above ends too.)
    for (int i = 0; i < 100 && !ended.load(); ++i) clock_->advance(10s);
    joiner.join();
  }
}

// Does not use the fixture, so no manual clock is installed and thread_sleep really blocks. Only
// the lower bound is checked, since the system may wake a thread late.
TEST(ThreadSleep, WithTheRealClockSleepsInRealTime) {
  const Instant before = clock().monotonic_now();
  std::thread sleeper = spawn_thread([] { thread_sleep(30ms); });
  sleeper.join();
  EXPECT_GE(clock().monotonic_now() - before, 30ms);
}

TEST_F(TimeTest, ManualClockMovesUtcWithMonotonicTime) {
  auto utc = clock_->utc_now();
  clock_->advance(90min);
  EXPECT_EQ(clock_->utc_now() - utc, 90min);
  EXPECT_EQ(elapsed(), 90min);
  // Asks through the global accessor, which must answer from the clock the fixture installed.
  EXPECT_EQ(runtime::clock().monotonic_now(), clock_->monotonic_now());
}

TEST_F(TimeTest, TimeoutGivesTheValueOrDeadlineHasElapsed) {
  struct Case {
    const char* name;
    Duration body;
    Duration limit;
    bool in_time;
  } cases[] = {
      {"immediate body", 0s, 5s, true},
      {"body before deadline", 3s, 5s, true},
      {"deadline first", 10s, 5s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Instant begun = clock_->monotonic_now();
    auto task = rt_.spawn([](Duration body, Duration limit) -> Awaitable<Result<int>> {
      // The body runs as a coroutine of its own inside timeout, and its 7 comes back only if it
      // ends before the limit.
      co_return co_await timeout(limit, [](Duration d) -> Awaitable<int> {
        co_await sleep(d);
        co_return 7;
      }(body));
    }(c.body, c.limit));
    // Longer than any body or limit in the table, so each case is settled by one advance.
    clock_->advance(20s);
    auto r = join(task);
    ASSERT_TRUE(r);
    if (c.in_time) {
      ASSERT_TRUE(*r);
      EXPECT_EQ(**r, 7);
    } else {
      ASSERT_FALSE(*r);
      EXPECT_EQ(r->error().message(), "deadline has elapsed");
    }
    EXPECT_EQ(clock_->pending_timers(), 0u) << "the losing timer or body is cancelled";
    // The clock ends exactly 20 s on, whichever timers fired or were cancelled on the way.
    EXPECT_EQ(clock_->monotonic_now() - begun, 20s);
  }
}

TEST_F(TimeTest, TimeoutOfVoidBody) {
  auto task = rt_.spawn([]() -> Awaitable<bool> {
    auto quick = co_await timeout(2s, sleep(1s));
    // Begins at 1 s, when the first timeout has ended, so its deadline is 3 s while the body would
    // need until 4 s.
    auto slow = co_await timeout(2s, sleep(3s));
    co_return quick.has_value() && !slow.has_value();
  }());
  clock_->advance(10s);
  auto r = join(task);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
}

}  // namespace
}  // namespace tolvex::runtime::testing
