// The background-service manager on the manual clock: the always-run group
// starts once, a signed-in report starts the requires_auth services once per
// sign-in generation, a sign-out stops that generation's loops at their next
// tick (and resets the recording), and a quick sign-out and sign-in leaves
// exactly one loop per service; against the local service, one poll per
// period after such a quick change.
#include "background/service_manager.h"

#include "fixture.h"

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
#include "support/eventually.h"
#include "support/manual_clock_test.h"
#include "support/temp_dir.h"
#include "platform/files.h"
#include "records/settings.h"
#include "recording/currently_recording.h"
#include "support/scripted_recording_service.h"

namespace tolvex::background {
namespace {

using namespace std::chrono_literals;

// The payload the sign-in emits: signed in with or without the user's
// profile, or signed out by the user.
std::string auth_payload(bool signed_in, bool with_user = false) {
  records::AuthState state;
  state.is_authenticated = signed_in;
  if (with_user) {
    state.current_user.emplace();
    state.current_user->id = "1001";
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

class SignInGroup : public tolvex::testing::ManualClockTest {
 protected:
  core::testing::LogCapture lines_;
  std::shared_ptr<CountingService> gated_ = std::make_shared<CountingService>(runtime_, true);
  std::shared_ptr<CountingService> always_ = std::make_shared<CountingService>(runtime_, false);
  std::shared_ptr<tolvex::testing::ScriptedRecordingService> recording_ =
      std::make_shared<tolvex::testing::ScriptedRecordingService>();
  std::shared_ptr<recording::CurrentlyRecordingManager> currently_ = std::make_shared<recording::CurrentlyRecordingManager>();
  BackgroundServiceManager group_{{.runtime = runtime_, .sessions = nullptr, .currently_recording = currently_,
                                   .recording = recording_},
                                  {always_, gated_}};
};

TEST_F(SignInGroup, ASignInStartsTheGatedServicesOnceAndASignOutEndsThemAtTheirNextTick) {
  group_.on_auth_state_changed(auth_payload(true));
  clock_->advance(0s);
  EXPECT_TRUE(group_.auth_gated_running());
  EXPECT_EQ(gated_->ticks(), (std::vector<int>{1})) << "started, first tick at once";
  EXPECT_EQ(always_->ticks(), (std::vector<int>{})) << "a service that needs no sign-in is not the group's";

  group_.on_auth_state_changed(auth_payload(true, true));  // the profile has loaded
  group_.on_auth_state_changed("not an auth state");
  group_.on_auth_state_changed(R"({"is_authenticated":"no"})");
  EXPECT_EQ(lines_.count("auth-gated background tasks already running"), 1u);
  EXPECT_TRUE(group_.auth_gated_running());
  clock_->advance(5s);
  EXPECT_EQ(gated_->ticks(), (std::vector<int>{2})) << "still one loop";

  group_.on_auth_state_changed(auth_payload(false));
  EXPECT_FALSE(group_.auth_gated_running());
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

  group_.stop_all();  // as Exit does
  clock_->advance(5s);
  EXPECT_EQ(gated_->ended(), (std::vector<bool>{true, true}));
}

TEST_F(SignInGroup, TheAlwaysRunGroupStartsOnceAndEndsOnlyAtExit) {
  group_.start_always_run();
  group_.start_always_run();
  clock_->advance(0s);
  EXPECT_EQ(lines_.count("always-run background tasks already started"), 1u);
  EXPECT_EQ(always_->ticks(), (std::vector<int>{1}));
  group_.on_auth_state_changed(auth_payload(false));
  clock_->advance(10s);
  EXPECT_EQ(always_->ended(), (std::vector<bool>{false})) << "a sign-out is not its business";
  group_.stop_all();
  clock_->advance(5s);
  EXPECT_EQ(always_->ended(), (std::vector<bool>{true}));
}

TEST_F(SignInGroup, ASignOutAbortsAWaitingRecordingAndResetsTheStateUnlessItRuns) {
  // Nobody was signed in: the abort finds no recording, the reset still runs.
  group_.on_auth_state_changed(auth_payload(false));
  ASSERT_TRUE(tolvex::testing::eventually([&] { return recording_->resets() == 1; }));
  EXPECT_EQ(lines_.count("[BackgroundServiceManager] failed to signal abort on logout: no pending recording outcome"),
            1u);

  // A waiting recording is aborted; a running one keeps its state.
  auto outcome = runtime_.spawn(currently_->wait_for_outcome());
  clock_->advance(0s);  // the recording step waits for its outcome
  records::CaptureState::Recording running;
  recording_->set_state(records::CaptureState{running});
  group_.on_auth_state_changed(auth_payload(false));
  ASSERT_TRUE(tolvex::testing::eventually([&] { return outcome.is_finished(); }));
  auto aborted = outcome.wait_blocking();
  ASSERT_TRUE(aborted.has_value() && aborted->has_value());
  EXPECT_TRUE(std::holds_alternative<recording::RecordingOutcome::Abort>((*aborted)->value));
  ASSERT_TRUE(tolvex::testing::eventually([&] { return recording_->state_reads() >= 2; }));
  clock_->advance(0s);
  EXPECT_EQ(recording_->resets(), 1);
  EXPECT_TRUE(std::holds_alternative<records::CaptureState::Recording>(recording_->state().value));
  recording_->set_state(records::CaptureState{records::CaptureState::Stopping{}});
  group_.on_auth_state_changed(auth_payload(false));
  ASSERT_TRUE(tolvex::testing::eventually([&] { return recording_->state_reads() >= 3; }));
  clock_->advance(0s);
  EXPECT_EQ(recording_->resets(), 1);
}

TEST_F(SignInGroup, ASignOutWithAStoppedRecordingKeepsItsFilesInTheRecordingFolderAndQueuesNothing) {
  tolvex::testing::TempDir capture;
  tolvex::testing::TempDir kept;
  const auto file = capture.path() / "meeting.m4a";
  ASSERT_TRUE(platform::write_file_atomic(file, "audio").has_value());
  records::CaptureState::Stopped stopped;
  stopped.recording_filepaths = {file, capture.path() / "already-gone.m4a"};
  recording_->set_state(records::CaptureState{stopped});
  BackgroundServiceManager manager({.runtime = runtime_, .sessions = nullptr, .currently_recording = nullptr,
                                    .recording = recording_,
                                    .settings = [&kept]() -> Result<records::PersistedAppSettings> {
                                      records::PersistedAppSettings settings;
                                      settings.save_recordings_to_computer = true;
                                      settings.recording_location = kept.path();
                                      return settings;
                                    }},
                                   {});
  manager.on_auth_state_changed(auth_payload(false));
  ASSERT_TRUE(tolvex::testing::eventually([&] { return recording_->resets() == 1; }));
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(platform::read_file(kept.path() / "meeting.m4a").value_or(""), "audio");
  EXPECT_EQ(lines_.count("[BackgroundServiceManager] recording of the signed-out user kept: " + file.string() + " -> " +
                         (kept.path() / "meeting.m4a").string()),
            1u);
  EXPECT_TRUE(std::holds_alternative<records::CaptureState::Idle>(recording_->state().value));
}

// The real report-ready service against the local service: a sign-in, a
// sign-out and a sign-in within one second leave one loop, which polls once
// per 120 s.
struct ManagedPolls : testing::BackgroundFixture {};

TEST_F(ManagedPolls, AQuickSignOutAndSignInLeavesOnePollPerPeriod) {
  sign_in();
  answer("GET", "/sessions/poll/recent", json::Value(json::Array{}));
  auto checker = std::make_shared<ReportReadyCheckerService>(neighbours(), ReportReadyChecker::create(app.events()));
  BackgroundServiceManager manager({.runtime = harness.runtime(), .sessions = nullptr, .currently_recording = nullptr,
                                    .recording = recording},
                                   {checker});
  auto polls = [&] { return logged("/sessions/poll/recent", "GET").size(); };
  manager.on_auth_state_changed(auth_payload(true));
  ASSERT_TRUE(tolvex::testing::eventually([&] { return polls() == 1; }));
  clock->advance(500ms);
  manager.on_auth_state_changed(auth_payload(false));
  clock->advance(400ms);
  manager.on_auth_state_changed(auth_payload(true));
  ASSERT_TRUE(tolvex::testing::eventually([&] { return polls() == 2; }));
  for (std::size_t expected = 3; expected <= 4; ++expected) {
    clock->advance(120s);
    ASSERT_TRUE(tolvex::testing::eventually([&] { return polls() == expected; })) << polls();
  }
  EXPECT_EQ(polls(), 4u) << "one poll per period, no second loop";
  EXPECT_EQ(log.count("Starting background service report_ready_checker"), 2u);
  EXPECT_EQ(log.count("Shutting down background service report_ready_checker"), 1u);
  EXPECT_EQ(log.count("report_ready_checker: first run, seeded 0 existing report(s)"), 1u);
  manager.stop_all();
}

}  // namespace
}  // namespace tolvex::background
