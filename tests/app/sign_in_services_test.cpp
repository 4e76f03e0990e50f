// The sign-in group on the manual clock: a signed-in report starts the
// requires_auth services once per sign-in generation, a sign-out stops that
// generation's loops at their next tick, and a quick sign-out and sign-in
// leaves exactly one loop per service.
#include "app/sign_in_services.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "core/background_service.h"
#include "core/fakes.h"
#include "records/auth_state.h"
#include "runtime/manual_clock.h"
#include "runtime/time.h"

namespace tolvex::app {
namespace {

using namespace std::chrono_literals;

// The payload the sign-in emits: signed in with or without the user's
// profile, or signed out by the user.
std::string auth_payload(bool signed_in, bool with_user = false) {
  records::AuthState state;
  state.is_authenticated = signed_in;
  if (with_user) {
    state.current_user.emplace();
    state.current_user->id = "user-1";
  }
  if (!signed_in) state.logout_reason.emplace(records::LogoutReason::Kind::UserLogout);
  return records::auth_state_to_json(state);
}

// A service whose start runs one 5-second loop; each loop (one per start)
// counts its tick bodies.
class CountingService final : public core::BackgroundService {
 public:
  CountingService(runtime::Runtime& rt, bool requires_auth) : rt_(rt), requires_auth_(requires_auth) {}

  void start(std::stop_token stop) override {
    std::shared_ptr<Loop> loop;
    {
      const std::lock_guard lock(mutex_);
      loop = loops_.emplace_back(std::make_shared<Loop>());
    }
    loop->task = core::spawn_background_service(rt_, "counting_service", 5s, std::move(stop), [loop] {
      return [](std::shared_ptr<Loop> counted) -> runtime::Awaitable<void> {
        const std::lock_guard lock(counted->mutex);
        ++counted->ticks;
        co_return;
      }(loop);
    });
  }
  bool requires_auth() const override { return requires_auth_; }

  // Tick bodies per loop, in start order.
  std::vector<int> ticks() const {
    const std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& loop : loops_) {
      const std::lock_guard counted(loop->mutex);
      out.push_back(loop->ticks);
    }
    return out;
  }
  // Per loop, whether it has ended.
  std::vector<bool> ended() const {
    const std::lock_guard lock(mutex_);
    std::vector<bool> out;
    for (const auto& loop : loops_) out.push_back(loop->task.is_finished());
    return out;
  }

 private:
  struct Loop {
    std::mutex mutex;  // guards ticks
    int ticks = 0;
    runtime::Task<void> task;  // set by start before the test reads it
  };

  runtime::Runtime& rt_;
  const bool requires_auth_;
  mutable std::mutex mutex_;  // guards loops_
  std::vector<std::shared_ptr<Loop>> loops_;
};

class SignInGroup : public ::testing::Test {
 protected:
  void SetUp() override { runtime::set_clock(clock_); }
  void TearDown() override {
    runtime_.shutdown();
    runtime::set_clock(nullptr);
  }

  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  runtime::Runtime runtime_{runtime::Runtime::Options{.worker_threads = 2, .blocking_threads = 1}};
  core::testing::LogCapture lines_;
  std::shared_ptr<CountingService> gated_ = std::make_shared<CountingService>(runtime_, true);
  std::shared_ptr<CountingService> always_ = std::make_shared<CountingService>(runtime_, false);
  SignInServices group_{{always_, gated_}};
};

TEST_F(SignInGroup, ASignInStartsTheGatedServicesOnceAndASignOutEndsThemAtTheirNextTick) {
  group_.on_auth_state_changed(auth_payload(true));
  clock_->advance(0s);
  EXPECT_TRUE(group_.running());
  EXPECT_EQ(gated_->ticks(), (std::vector<int>{1})) << "started, first tick at once";
  EXPECT_EQ(always_->ticks(), (std::vector<int>{})) << "a service that needs no sign-in is not the group's";

  group_.on_auth_state_changed(auth_payload(true, true));  // the profile has loaded
  group_.on_auth_state_changed("not an auth state");
  group_.on_auth_state_changed(R"({"is_authenticated":"no"})");
  EXPECT_EQ(lines_.count("auth-gated background tasks already running"), 1u);
  EXPECT_TRUE(group_.running());
  clock_->advance(5s);
  EXPECT_EQ(gated_->ticks(), (std::vector<int>{2})) << "still one loop";

  group_.on_auth_state_changed(auth_payload(false));
  EXPECT_FALSE(group_.running());
  clock_->advance(4s);
  EXPECT_EQ(gated_->ended(), (std::vector<bool>{false})) << "the stop is seen at the next tick";
  clock_->advance(1s);
  EXPECT_EQ(gated_->ended(), (std::vector<bool>{true}));
  EXPECT_EQ(gated_->ticks(), (std::vector<int>{2}));
  EXPECT_EQ(lines_.count("Shutting down background service counting_service"), 1u);
}

TEST_F(SignInGroup, SignInSignOutAndSignInWithinOnePeriodLeaveExactlyOneLoop) {
  group_.on_auth_state_changed(auth_payload(true));
  clock_->advance(1s);
  group_.on_auth_state_changed(auth_payload(false));
  clock_->advance(1s);
  group_.on_auth_state_changed(auth_payload(true));
  clock_->advance(0s);
  EXPECT_EQ(gated_->ticks(), (std::vector<int>{1, 1}));
  EXPECT_EQ(lines_.count("auth-gated background tasks already running"), 0u);

  // The first generation's next tick (5 s) ends its loop; the second one's
  // loop ticks on its own schedule (7 s, 12 s, ...).
  clock_->advance(3s);
  EXPECT_EQ(gated_->ended(), (std::vector<bool>{true, false}));
  EXPECT_EQ(lines_.count("Shutting down background service counting_service"), 1u);
  clock_->advance(20s);
  EXPECT_EQ(gated_->ticks(), (std::vector<int>{1, 5}));
  EXPECT_EQ(gated_->ended(), (std::vector<bool>{true, false}));

  group_.stop();  // as Exit does
  clock_->advance(5s);
  EXPECT_EQ(gated_->ended(), (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace tolvex::app
