// The background-service loop on the manual clock: its two lines, the first
// tick at once, missed ticks made up at once, and the stop read only at a tick.
#include "core/background_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/fakes.h"
#include "runtime/manual_clock.h"
#include "runtime/timers.h"
#include "support/manual_clock_test.h"

namespace tolvex::core {
namespace {

using namespace std::chrono_literals;

// The loop's tick body: notes when each body starts (whole seconds since the
// test began); body i lasts `durations[i]` of clock time (0 when not listed).
class TickProbe {
 public:
  TickProbe(runtime::Instant origin, std::vector<std::chrono::seconds> durations)
      : origin_(origin), durations_(std::move(durations)) {}

  BackgroundTick body() {
    return [this]() -> runtime::Awaitable<void> {
      std::chrono::seconds lasts{0};
      {
        const std::lock_guard lock(mutex_);
        starts_.push_back(
            std::chrono::duration_cast<std::chrono::seconds>(runtime::clock().monotonic_now() - origin_).count());
        if (starts_.size() <= durations_.size()) lasts = durations_[starts_.size() - 1];
      }
      if (lasts > 0s) co_await runtime::sleep(lasts);
    };
  }
  std::vector<long> starts() const {
    const std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  const runtime::Instant origin_;
  const std::vector<std::chrono::seconds> durations_;
  mutable std::mutex mutex_;  // guards starts_
  std::vector<long> starts_;
};

class BackgroundServiceLoop : public tolvex::testing::ManualClockTest {
 protected:
  testing::LogCapture logs_;
  std::stop_source stop_;
};

TEST_F(BackgroundServiceLoop, LogsItsStartTicksAtOnceThenEveryPeriodAndEndsAtTheTickAfterTheStop) {
  TickProbe probe(clock_->monotonic_now(), {});
  auto loop = spawn_background_service(runtime_, "report_ready_checker", 120s, stop_.get_token(), probe.body());
  EXPECT_EQ(logs_.count("Starting background service report_ready_checker"), 1u) << "logged by the call itself";
  clock_->advance(0s);
  EXPECT_EQ(probe.starts(), (std::vector<long>{0}));
  clock_->advance(119s);
  EXPECT_EQ(probe.starts(), (std::vector<long>{0}));
  clock_->advance(1s);
  EXPECT_EQ(probe.starts(), (std::vector<long>{0, 120}));

  stop_.request_stop();
  clock_->advance(119s);
  EXPECT_FALSE(loop.is_finished()) << "the stop is read only at a tick";
  EXPECT_EQ(logs_.count("Shutting down background service report_ready_checker"), 0u);
  clock_->advance(1s);
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(logs_.count("Shutting down background service report_ready_checker"), 1u);
  EXPECT_EQ(probe.starts(), (std::vector<long>{0, 120})) << "no body after the stop";
  EXPECT_EQ(clock_->pending_timers(), 0u);
}

TEST_F(BackgroundServiceLoop, MissedTicksFollowAtOnceAndABodyRunningAtTheStopFinishesFirst) {
  // Period 5 s; the first body takes 12 s, so the ticks of 5 s and 10 s come
  // right after it and the schedule goes on at 15 s. The fourth body (at 15 s)
  // takes 8 s and the stop comes during it: it finishes, and the overdue tick
  // of 20 s ends the loop at 23 s without another body.
  TickProbe probe(clock_->monotonic_now(), {12s, 0s, 0s, 8s});
  auto loop = spawn_background_service(runtime_, "upload_queue_orchestrator", 5s, stop_.get_token(), probe.body());
  clock_->advance(16s);
  EXPECT_EQ(probe.starts(), (std::vector<long>{0, 12, 12, 15}));
  clock_->advance(2s);
  stop_.request_stop();
  clock_->advance(4s);
  EXPECT_FALSE(loop.is_finished()) << "the body started at 15 s is still running";
  clock_->advance(1s);
  EXPECT_TRUE(loop.is_finished());
  EXPECT_EQ(probe.starts(), (std::vector<long>{0, 12, 12, 15}));
  EXPECT_EQ(logs_.count("Shutting down background service upload_queue_orchestrator"), 1u);
}

}  // namespace
}  // namespace tolvex::core
