/*
 * Checks the broadcast, bounded and unbounded channels under tasks on the test runtime and, in the
 * last test, plain threads. Most tests move an endpoint into a coroutine, let it run or wait, then
 * drop the other side and join the task. Dropping is part of the protocol: a receiver ends only
 * when no sender is left, and a sender fails once the receiver is gone. A sender kept alive by
 * mistake would leave a receiving task waiting.
 */
#include "runtime_fixture.h"

#include <numeric>
#include <thread>

namespace tolvex::runtime::testing {
namespace {

class ChannelsTest : public ManualTimeTest {};

TEST_F(ChannelsTest, BroadcastTellsALaggingReceiverHowManyItMissed) {
  // Room for two values: older ones are overwritten and send does not wait for slow receivers.
  auto [tx, rx] = broadcast<int>(2);
  for (int i = 1; i <= 5; ++i) tx.send(i);
  // Subscribing starts at the present, so this receiver sees 6 but not the five values before it,
  // and has no lag to report.
  auto late = tx.subscribe();
  tx.send(6);
  { auto gone = std::move(tx); }

  // The receiver is a by-value parameter, so the coroutine owns it while suspended. Lagging is not
  // final: the loop goes on with the oldest kept value, and only a closed channel ends it.
  auto drain = [](BroadcastReceiver<int> r) -> Awaitable<std::vector<std::string>> {
    std::vector<std::string> out;
    for (;;) {
      auto v = co_await r.recv();
      if (v) {
        out.push_back(std::to_string(*v));
      } else if (v.error().kind == BroadcastRecvError::Kind::Lagged) {
        out.push_back("lagged " + std::to_string(v.error().missed));
      } else {
        out.push_back("closed");
        co_return out;
      }
    }
  };
  // The sender is already gone, yet the kept values are still delivered before the close is
  // reported.
  auto first = rt_.spawn(drain(std::move(rx)));
  auto second = rt_.spawn(drain(std::move(late)));
  auto a = join(first);
  auto b = join(second);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  // Kept: 5 and 6. The first receiver missed 1..4.
  EXPECT_EQ(*a, (std::vector<std::string>{"lagged 4", "5", "6", "closed"}));
  EXPECT_EQ(*b, (std::vector<std::string>{"6", "closed"}));
}

TEST_F(ChannelsTest, BroadcastWakesWaitingReceivers) {
  auto [tx, rx] = broadcast<int>(4);
  // The lambda object is a temporary that dies before the task finishes, so it captures nothing
  // and gets the receiver as a parameter. A capture would dangle after the first suspension.
  auto task = rt_.spawn([](BroadcastReceiver<int> r) -> Awaitable<int> {
    auto v = co_await r.recv();
    co_return v ? *v : -1;
  }(std::move(rx)));
  clock_->advance(0s);
  EXPECT_FALSE(task.is_finished());
  // The return value is the number of receivers, here one.
  EXPECT_EQ(tx.send(9), 1u);
  auto r = join(task);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 9);
}

TEST_F(ChannelsTest, BoundedTrySendReportsFullAndClosed) {
  auto [tx, rx] = channel<int>(2);
  EXPECT_TRUE(tx.try_send(1));
  EXPECT_TRUE(tx.try_send(2));
  // A refused value is handed back in the error, so the caller can keep or retry it.
  auto full = tx.try_send(3);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind, TrySendError<int>::Kind::Full);
  EXPECT_EQ(full.error().value, 3);

  { auto gone = std::move(rx); }
  // Both slots were filled, but a missing receiver is reported as Closed and not as Full.
  auto closed = tx.try_send(4);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, TrySendError<int>::Kind::Closed);
  EXPECT_EQ(closed.error().value, 4);
}

TEST_F(ChannelsTest, BoundedSendWaitsForRoomAndRecvEndsWhenSendersAreGone) {
  auto [tx, rx] = channel<int>(1);
  // Passes a copy of tx, so the channel has two senders until the original is dropped below. After
  // that the producer holds the last one, and its end lets the consumer's loop finish.
  auto producer = rt_.spawn([](Sender<int> s) -> Awaitable<int> {
    int sent = 0;
    for (int i = 0; i < 3; ++i) {
      if (co_await s.send(i)) ++sent;
    }
    co_return sent;
  }(tx));
  clock_->advance(0s);
  // Value 0 fills the only slot, so the producer is held at value 1 until the consumer starts.
  EXPECT_FALSE(producer.is_finished()) << "the second send waits for room";
  { auto gone = std::move(tx); }

  auto consumer = rt_.spawn([](Receiver<int> r) -> Awaitable<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await r.recv()) got.push_back(*v);
    co_return got;
  }(std::move(rx)));
  auto got = join(consumer);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<int>{0, 1, 2}));
  auto sent = join(producer);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, 3);
}

TEST_F(ChannelsTest, WaitingSendFailsWhenTheReceiverGoes) {
  auto [tx, rx] = channel<int>(1);
  // Fills the only slot so that the send of 1 has to wait.
  ASSERT_TRUE(tx.try_send(0));
  auto producer = rt_.spawn([](Sender<int> s) -> Awaitable<int> {
    auto r = co_await s.send(1);
    // A failed send returns its value, so 1 means the waiting send was woken with an error; -1
    // would mean it succeeded.
    co_return r ? -1 : r.error().value;
  }(tx));
  clock_->advance(0s);
  { auto gone = std::move(rx); }
  auto r = join(producer);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 1);
}

TEST_F(ChannelsTest, PlainThreadsFeedBoundedAndUnboundedQueues) {
  constexpr int kThreads = 4;
  constexpr int kEach = 500;
  auto [btx, brx] = channel<int>(8);
  auto [utx, urx] = unbounded_channel<int>();
  auto sum_all = [](Receiver<int> r) -> Awaitable<long> {
    long sum = 0;
    while (auto v = co_await r.recv()) sum += *v;
    co_return sum;
  };
  auto bounded_sum = rt_.spawn(sum_all(std::move(brx)));
  auto unbounded_sum = rt_.spawn(sum_all(std::move(urx)));
  std::atomic<long> bounded_sent{0};
  {
    // The jthreads join at the end of this block, so every send is done and bounded_sent is final
    // before the last senders are dropped.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      // Each thread owns its own copies of both senders; only the counter is shared, which is why
      // it is atomic.
      threads.emplace_back([&bounded_sent, b = btx, u = utx]() mutable {
        for (int i = 1; i <= kEach; ++i) {
          if (b.try_send(i)) bounded_sent += i;  // drops when full, never blocks
          EXPECT_TRUE(u.send(i));
        }
      });
    }
  }
  { auto gone_b = std::move(btx); }
  { auto gone_u = std::move(utx); }
  auto b = join(bounded_sum);
  auto u = join(unbounded_sum);
  ASSERT_TRUE(b);
  ASSERT_TRUE(u);
  // How many values fit depends on timing, so the received sum is compared with what was accepted,
  // not with a constant.
  EXPECT_EQ(*b, bounded_sent.load());
  // Nothing may be lost here: 4 threads times 500 * 501 / 2 gives 501000.
  EXPECT_EQ(*u, long{kThreads} * kEach * (kEach + 1) / 2);
}

}  // namespace
}  // namespace tolvex::runtime::testing
