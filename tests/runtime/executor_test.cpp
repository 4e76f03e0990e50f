/*
 * Checks how the runtime starts, cancels and finishes coroutine work, and on which threads that
 * work runs. The fixture tests hand coroutines to the shared runtime, move the manual clock so
 * that the work settles at its waits, and read results through join or block_on. What tasks and
 * jobs see on other threads comes back through Record, atomics or the task's own result. The
 * real-clock test at the end builds its own runtime and polls with eventually, because no advance
 * call can tell it that the work has settled.
 */
#include "runtime_fixture.h"

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/eventually.h"

namespace tolvex::runtime::testing {
namespace {

class ExecutorTest : public ManualTimeTest {};

TEST_F(ExecutorTest, BlockOnReturnsTheValueOrThePanic) {
  // The outer result says how the coroutine ended, and the value sits inside it. An exception that
  // escapes the body becomes the error side instead of being thrown at the caller.
  auto ok = rt_.block_on([]() -> Awaitable<int> { co_return 41 + 1; }());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 42);
  auto thrown = rt_.block_on([]() -> Awaitable<int> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine. Without it the throw would leave the
    // plain call, before block_on had anything to run.
    co_return 0;
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "task panicked: boom");
}

TEST_F(ExecutorTest, SpawnBlockingRunsOffTheWorkerThreads) {
  auto r = rt_.block_on([](Runtime& rt) -> Awaitable<std::pair<bool, bool>> {
    bool task_on_worker = rt.on_worker_thread();
    // The same question is asked twice: first in the coroutine body, then inside the job, so the
    // pair shows that the two ran on different kinds of thread.
    bool job_on_worker = co_await spawn_blocking([&rt] { return rt.on_worker_thread(); });
    co_return std::pair{task_on_worker, job_on_worker};
  }(rt_));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->first);
  EXPECT_FALSE(r->second);

  auto thrown = rt_.block_on([](Runtime& rt) -> Awaitable<std::string> {
    try {
      // The job throws on its own thread, and the exception surfaces here, at the co_await, with
      // its type kept, so an ordinary catch in the task handles it.
      co_await rt.spawn_blocking([] { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    // Reached only if no exception arrived; the comparison with "disk gone" then fails.
    co_return "";
  }(rt_));
  ASSERT_TRUE(thrown);
  EXPECT_EQ(*thrown, "disk gone");
}

TEST_F(ExecutorTest, TheSerialQueueRunsOneJobAtATimeInQueueOrder) {
  Record<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> on_worker{false};
  for (int i = 0; i < 40; ++i) {
    // The index is captured by value because the loop moves on before the job runs. The other
    // locals are captured by reference and must outlive the jobs, which the block_on below sees
    // to.
    rt_.post_serial([&, i] {
      // fetch_add returns the count before the addition, so anything but 0 means that another job
      // is between its own add and subtract.
      if (running.fetch_add(1) != 0) overlapped = true;
      // A serial job runs off the workers, yet Runtime::current() must still name this runtime;
      // failing either half sets the flag.
      if (rt_.on_worker_thread() || Runtime::current() != &rt_) on_worker = true;
      order.add(i);
      // Gives a wrongly parallel job a chance to run while this one is still counted.
      std::this_thread::yield();
      running.fetch_sub(1);
    });
  }
  // Queued behind the forty: when it answers, they have all run.
  auto last = rt_.block_on([](Runtime& rt) -> Awaitable<int> { co_return co_await rt.spawn_serial([] { return 40; }); }(rt_));
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, 40);
  std::vector<int> expected(40);
  for (int i = 0; i < 40; ++i) expected[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(order.items(), expected);
  EXPECT_FALSE(overlapped.load());
  EXPECT_FALSE(on_worker.load());

  auto thrown = rt_.block_on([](Runtime& rt) -> Awaitable<std::string> {
    try {
      co_await rt.spawn_serial([] { throw std::runtime_error("disk gone"); });
    } catch (const std::runtime_error& e) {
      co_return e.what();
    }
    co_return "";
  }(rt_));
  ASSERT_TRUE(thrown);
  EXPECT_EQ(*thrown, "disk gone");
}

TEST_F(ExecutorTest, AHeldSerialJobHoldsUpOnlyTheJobsQueuedBehindIt) {
  std::promise<void> release;
  // The job holds its own copy of the shared future. If an ASSERT returns early, the destroyed
  // promise makes the future ready as well, so the job cannot block the fixture's shutdown for
  // good.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> started{false};
  rt_.post_serial([&started, released] {
    started = true;
    released.wait();
  });
  // The job has to be running, not merely queued, before the next one is queued behind it.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return started.load(); }));
  // The runtime is a parameter, not a capture: parameters are copied into the coroutine frame,
  // while the closure is a temporary that dies at the end of this statement, with the task
  // possibly still running.
  auto behind = rt_.spawn([](Runtime& rt) -> Awaitable<int> { co_return co_await rt.spawn_serial([] { return 2; }); }(rt_));

  // Tasks and the rest of the blocking pool go on meanwhile.
  auto other = rt_.block_on([](Runtime& rt) -> Awaitable<int> {
    // The fixture has two blocking threads, so one is left for this job while the serial job holds
    // the other.
    co_return co_await rt.spawn_blocking([] { return 1; });
  }(rt_));
  ASSERT_TRUE(other);
  EXPECT_EQ(*other, 1);
  EXPECT_FALSE(behind.is_finished());

  release.set_value();
  auto r = join(behind);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
}

TEST_F(ExecutorTest, AJobQueuedAfterShutdownIsDroppedUnrun) {
  rt_.shutdown();
  auto witness = std::make_shared<int>(0);
  bool ran = false;
  rt_.post_serial([witness, &ran] { ran = true; });
  EXPECT_FALSE(ran);
  // The queued closure held a second reference. A count of 1 shows that the closure was destroyed
  // and not kept in a queue.
  EXPECT_EQ(witness.use_count(), 1);
}

TEST_F(ExecutorTest, AbortEndsTheTaskAtItsWait) {
  struct Case {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers and their coroutines
    // depend on no closure object.
    Awaitable<void> (*body)();
  } cases[] = {
      {"manual-clock sleep", []() -> Awaitable<void> { co_await sleep(1h); }},
      {"manual-clock interval", []() -> Awaitable<void> {
         auto ticks = interval(1h);
         // An interval's first tick completes at once; the second one is the hour-long wait that
         // the abort must end.
         co_await ticks.tick();
         co_await ticks.tick();
       }},
      {"channel receive", []() -> Awaitable<void> {
         // The sender stays alive in the frame, so recv waits instead of reporting a closed
         // channel.
         auto [tx, rx] = channel<int>(1);
         (void)co_await rx.recv();
       }},
      {"inside a timeout", []() -> Awaitable<void> { (void)co_await timeout(2h, sleep(1h)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = rt_.spawn(c.body());
    // Moves no time; it lets the task run up to its wait, so that the abort meets a suspended
    // task.
    clock_->advance(0s);
    EXPECT_FALSE(task.is_finished());
    task.abort();
    auto r = join(task);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "task was cancelled");
    EXPECT_TRUE(task.is_finished());
    // The abort must also take the wait's timer off the clock, or it would be left for the next
    // case to count.
    EXPECT_EQ(clock_->pending_timers(), 0u);
  }
}

TEST_F(ExecutorTest, TasksSpawnAndJoinChildren) {
  auto parent = rt_.spawn([]() -> Awaitable<int> {
    auto child = spawn([]() -> Awaitable<int> {
      co_await sleep(1s);
      co_return 5;
    }());
    auto v = co_await child.join();
    co_return v ? *v : -1;
  }());
  clock_->advance(0s);
  EXPECT_FALSE(parent.is_finished());
  clock_->advance(1s);  // the child's sleep and the parent's join settle within it
  EXPECT_TRUE(parent.is_finished());
  auto r = join(parent);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
}

TEST_F(ExecutorTest, ShutdownAbortsLiveTasks) {
  // The sender lives until the test ends, so only the shutdown can end the receive.
  auto [tx, rx] = channel<int>(1);
  auto task = rt_.spawn([](Receiver<int> r) -> Awaitable<void> { (void)co_await r.recv(); }(std::move(rx)));
  clock_->advance(0s);
  rt_.shutdown();
  EXPECT_TRUE(task.is_finished());
  // A spawn after shutdown still returns a handle, and it is already finished, so a caller never
  // waits on it.
  auto late = rt_.spawn([]() -> Awaitable<void> { co_return; }());
  EXPECT_TRUE(late.is_finished());
}

// Where one turn of a task ran: its thread, and whether the runtime saw it as
// one of its own.
struct Turn {
  std::string what;
  std::thread::id thread;
  bool own = false;
};

// Reads the calling thread, so it must be called in the coroutine body itself, after the
// resumption it is meant to describe.
Turn turn_here(Runtime& rt, std::string what) {
  return Turn{std::move(what), std::this_thread::get_id(), rt.on_worker_thread() && Runtime::current() == &rt};
}

// Three 33 ms ticks, a message from another thread, a blocking job and a
// child task on the workers, each turn noted.
Awaitable<void> ticking_loop(Runtime& rt, Receiver<int> messages, Record<Turn>& seen) {
  seen.add(turn_here(rt, "start"));
  auto ticks = interval(33ms);
  for (int i = 0; i < 3; ++i) {
    co_await ticks.tick();
    seen.add(turn_here(rt, "tick"));
  }
  (void)co_await messages.recv();
  seen.add(turn_here(rt, "received"));
  co_await rt.spawn_blocking([] {});
  seen.add(turn_here(rt, "blocking job done"));
  // Plain spawn goes to the workers even when the caller runs on the timer thread.
  auto child = spawn([](Runtime& r) -> Awaitable<Turn> { co_return turn_here(r, "child"); }(rt));
  // The parent adds the child's turn after the join, which fixes its place in the list just before
  // "joined".
  if (auto child_turn = co_await child.join()) seen.add(*child_turn);
  seen.add(turn_here(rt, "joined"));
}

Awaitable<void> sleep_and_note(Runtime& rt, std::string what, Record<Turn>& seen) {
  co_await sleep(50ms);
  seen.add(turn_here(rt, std::move(what)));
}

TEST_F(ExecutorTest, TimerThreadTasksResumeOnOneThreadApartFromTheWorkers) {
  Record<Turn> seen;
  auto [tx, rx] = channel<int>(1);
  auto ticking = rt_.spawn_on_timer_thread(ticking_loop(rt_, std::move(rx), seen));
  auto other = rt_.spawn_on_timer_thread(sleep_and_note(rt_, "other", seen));
  auto worker = rt_.spawn(sleep_and_note(rt_, "worker", seen));
  // Covers the ticks at 0, 33 and 66 ms and both 50 ms sleeps; the ticking task is then left
  // waiting for the message.
  clock_->advance(100ms);
  ASSERT_TRUE(tx.try_send(1));
  clock_->advance(0s);
  ASSERT_TRUE(join(ticking));
  ASSERT_TRUE(join(other));
  ASSERT_TRUE(join(worker));

  const auto turns = seen.items();
  // Eight turns come from the ticking loop (start, three ticks, received, blocking job done,
  // child, joined) and one from each sleeper.
  ASSERT_EQ(turns.size(), 10u);
  // The first entry is "start", noted before any 50 ms sleep can end, so its thread is the timer
  // thread.
  const std::thread::id timer = turns.front().thread;
  for (const auto& turn : turns) {
    SCOPED_TRACE(turn.what);
    EXPECT_TRUE(turn.own) << "every turn runs on a thread of the runtime";
    const bool on_workers = turn.what == "worker" || turn.what == "child";
    // Checks both directions: worker and child turns must be elsewhere, the others must be on this
    // very thread.
    EXPECT_EQ(turn.thread == timer, !on_workers);
  }

  // The timer thread's tasks are aborted and waited for by shutdown; after it
  // the timer thread takes no task.
  auto [late_tx, late_rx] = channel<int>(1);
  auto parked = rt_.spawn_on_timer_thread(
      [](Receiver<int> r) -> Awaitable<void> { (void)co_await r.recv(); }(std::move(late_rx)));
  clock_->advance(0s);
  rt_.shutdown();
  ASSERT_TRUE(parked.is_finished());
  EXPECT_EQ(parked.wait_blocking().error().message(), "task was cancelled");
  // A refused task finishes with an error of its own, distinct from that of a task that was
  // running and got cancelled.
  auto refused = rt_.spawn_on_timer_thread([]() -> Awaitable<void> { co_return; }());
  ASSERT_TRUE(refused.is_finished());
  EXPECT_EQ(refused.wait_blocking().error().message(), "runtime is shut down");
}

// A timer-thread task that spawns another one there goes on to its next wait
// before the new one starts: the context's one thread runs them turn by turn,
// never one inside the other.
TEST_F(ExecutorTest, ATimerThreadTaskStartedFromTheTimerThreadStartsOnALaterTurn) {
  Record<Turn> seen;
  auto parent = rt_.spawn_on_timer_thread([](Runtime& rt, Record<Turn>& out) -> Awaitable<void> {
    auto child = rt.spawn_on_timer_thread([](Runtime& r, Record<Turn>& o) -> Awaitable<void> {
      o.add(turn_here(r, "child"));
      co_await sleep(10ms);
      o.add(turn_here(r, "child woke"));
    }(rt, out));
    out.add(turn_here(rt, "parent after the spawn"));
    (void)co_await child.join();
    out.add(turn_here(rt, "parent joined"));
  }(rt_, seen));
  clock_->advance(0s);
  clock_->advance(10ms);
  ASSERT_TRUE(join(parent));

  const auto turns = seen.items();
  ASSERT_EQ(turns.size(), 4u);
  // Had the child started inside the spawn call, "child" would come first.
  const std::vector<std::string> order{"parent after the spawn", "child", "child woke", "parent joined"};
  for (std::size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(order[i]);
    EXPECT_EQ(turns[i].what, order[i]);
    EXPECT_TRUE(turns[i].own);
    EXPECT_EQ(turns[i].thread, turns.front().thread) << "all on the timer thread";
  }
}

// The real clock (no manual clock installed): an interval keeps one timer
// and re-arms it at each scheduled instant, on the workers and on the timer
// thread alike; a task waiting on it is aborted at that wait.
TEST(RealClockInterval, TicksOnScheduleAndAbortEndsItsWait) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  using Ticks = Record<std::pair<Instant, Instant>>;  // (scheduled, observed)
  auto ticking = [](Ticks& out) -> Awaitable<void> {
    auto ticks = interval(5ms);
    for (int i = 0; i < 5; ++i) {
      // tick returns the scheduled instant, which can lie before the moment the task really
      // resumes; the clock is read separately for that.
      const Instant scheduled = co_await ticks.tick();
      out.add({scheduled, clock().monotonic_now()});
    }
    // A period no test waits for: the task is aborted in it.
    auto long_ticks = interval(1h);
    co_await long_ticks.tick();
    co_await long_ticks.tick();
  };
  struct Case {
    const char* where;
    bool timer_thread;
  };
  for (const Case c : {Case{"workers", false}, Case{"timer thread", true}}) {
    SCOPED_TRACE(c.where);
    Ticks seen;
    auto task = c.timer_thread ? rt.spawn_on_timer_thread(ticking(seen)) : rt.spawn(ticking(seen));
    ASSERT_TRUE(tolvex::testing::eventually([&] { return seen.items().size() == 5; }, 30s, 1ms));
    const auto ticks = seen.items();
    for (std::size_t i = 0; i < ticks.size(); ++i) {
      SCOPED_TRACE("tick " + std::to_string(i));
      // The schedule is counted from the first tick: tick 3 belongs at 15 ms even if tick 2 was
      // observed late.
      EXPECT_EQ(ticks[i].first - ticks.front().first, 5ms * static_cast<int>(i));
      EXPECT_GE(ticks[i].second, ticks[i].first) << "never before its instant";
    }
    EXPECT_FALSE(task.is_finished());
    task.abort();
    // On the real clock the abort takes effect some time after the call, so the end is polled for.
    ASSERT_TRUE(tolvex::testing::eventually([&] { return task.is_finished(); }, 30s, 1ms));
    auto r = task.wait_blocking();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "task was cancelled");
  }
  rt.shutdown();
}

}  // namespace
}  // namespace tolvex::runtime::testing
