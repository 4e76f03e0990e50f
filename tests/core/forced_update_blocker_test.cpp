// The forced-update blocker's hold count.
#include "core/forced_update_blocker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace tolvex::core {
namespace {

// A release without a hold leaves the count at zero, so it cannot wrap round or cancel a later
// hold.
TEST(ForcedUpdateBlocker, CountsHoldsAndNeverGoesBelowZero) {
  ForcedUpdateBlocker blocker;
  blocker.set_blocking(false);
  EXPECT_EQ(blocker.holds(), 0u);
  blocker.set_blocking(true);
  blocker.set_blocking(true);
  blocker.set_blocking(false);
  EXPECT_EQ(blocker.holds(), 1u);
  EXPECT_TRUE(blocker.is_blocking());
  blocker.set_blocking(false);
  // One release more than there were holds.
  blocker.set_blocking(false);
  EXPECT_EQ(blocker.holds(), 0u);
}

TEST(ForcedUpdateBlocker, AHoldEndsWithItsObjectAndConcurrentHoldsAllReturn) {
  auto blocker = std::make_shared<ForcedUpdateBlocker>();
  {
    auto held = ForcedUpdateBlocker::hold(blocker);
    EXPECT_EQ(blocker->holds(), 1u);
    auto moved = std::move(held);
    // Moving hands the hold over: the count neither rises nor falls, and the two objects release
    // it once between them.
    EXPECT_EQ(blocker->holds(), 1u);
  }
  EXPECT_EQ(blocker->holds(), 0u);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // Each hold ends with its loop pass, so 8 threads make 8000 pairs of take and release. A
      // lost update would leave the final count off zero.
      for (int i = 0; i < 1000; ++i) auto held = ForcedUpdateBlocker::hold(blocker);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(blocker->holds(), 0u);
}

}  // namespace
}  // namespace tolvex::core
