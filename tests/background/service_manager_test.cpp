// The background-service manager on the manual clock: the always-run group
// starts once, a signed-in report starts the requires_auth services once per
// sign-in generation, a sign-out stops that generation's loops at their next
// tick (and stops and keeps the recording), and a quick sign-out and sign-in leaves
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
#include "runtime/timers.h"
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
// profile, or signed out (by the user unless another reason is given).
std::string auth_payload(bool signed_in, bool with_user = false,
                         records::LogoutReason reason = records::LogoutReason(records::LogoutReason::Kind::UserLogout)) {
  records::AuthState state;
  state.is_authenticated = signed_in;
  if (with_user) {
    state.current_user.emplace();
    state.current_user->id = "1001";
  }
  if (!signed_in) state.logout_reason.emplace(std::move(reason));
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

TEST_F(SignInGroup, NoSignOutDeletesARecordingAndTheLogSaysWhetherTheUserAsked) {
  using Kind = records::LogoutReason::Kind;
  struct Case {
    const char* label;
    records::LogoutReason reason;
    const char* line;
  };
  const Case cases[] = {
      {"the user's own", records::LogoutReason(Kind::UserLogout), "signed out by the user (UserLogout)"},
      {"refresh refused", records::LogoutReason(Kind::TokenRefreshFailed401),
       "signed out without the user asking (TokenRefreshFailed401)"},
      {"refresh command refused", records::LogoutReason::other("refresh_token_failed_401 Unauthorized"),
       R"(signed out without the user asking (Other("refresh_token_failed_401 Unauthorized")))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto lines_before = lines_.count(std::string("[BackgroundServiceManager] ") + c.line);

    // A waiting recording flow is told to stop, which saves its recording;
    // the recording service is left to the flow.
    const auto stops_before = recording_->stop_sources().size();
    const auto resets_before = recording_->resets();
    auto outcome = runtime_.spawn(currently_->wait_for_outcome());
    clock_->advance(0s);
    group_.on_auth_state_changed(auth_payload(false, false, c.reason));
    ASSERT_TRUE(tolvex::testing::eventually([&] { return outcome.is_finished(); }));
    auto got = outcome.wait_blocking();
    ASSERT_TRUE(got.has_value() && got->has_value());
    const auto* stop = std::get_if<recording::RecordingOutcome::Stop>(&(*got)->value);
    ASSERT_NE(stop, nullptr);
    EXPECT_EQ(stop->source, std::string(kSignOutStopSource));
    EXPECT_EQ(lines_.count(std::string("[BackgroundServiceManager] ") + c.line), lines_before + 1);
    clock_->advance(0s);
    EXPECT_EQ(recording_->stop_sources().size(), stops_before);
    EXPECT_EQ(recording_->resets(), resets_before);

    // Without a flow (the direct one): the running recording is stopped and
    // saved under its file's name, never reset or deleted.
    tolvex::testing::TempDir capture;
    const auto file = capture.path() / "meeting.m4a";
    ASSERT_TRUE(platform::write_file_atomic(file, "audio").has_value());
    records::CaptureState::Recording running;
    running.recording_filepath = file;
    recording_->set_state(records::CaptureState{running});
    const auto saves_before = recording_->saved_names().size();
    const std::string queued_line = "[BackgroundServiceManager] recording of the signed-out user queued: meeting";
    const auto queued_before = lines_.count(queued_line);
    group_.on_auth_state_changed(auth_payload(false, false, c.reason));
    // The sign-out's task logs the queued recording last.
    ASSERT_TRUE(tolvex::testing::eventually([&] { return lines_.count(queued_line) == queued_before + 1; }));
    ASSERT_EQ(recording_->saved_names().size(), saves_before + 1);
    EXPECT_EQ(recording_->stop_sources().back(), std::string(kSignOutStopSource));
    EXPECT_EQ(recording_->saved_names().back(), "meeting");
    EXPECT_EQ(recording_->resets(), resets_before);
    EXPECT_TRUE(std::filesystem::exists(file));
    EXPECT_TRUE(std::holds_alternative<records::CaptureState::Idle>(recording_->state().value));
  }
}

TEST_F(SignInGroup, ASignOutQueuesAStoppedRecordingAndResetsAnyOtherState) {
  // Nothing recorded: the stop finds no flow, the reset runs.
  group_.on_auth_state_changed(auth_payload(false));
  ASSERT_TRUE(tolvex::testing::eventually([&] { return recording_->resets() == 1; }));
  EXPECT_EQ(lines_.count("[BackgroundServiceManager] failed to signal stop on logout: no pending recording outcome"),
            1u);

  // Stopped and not yet saved: saved (queued for its user), files in place.
  tolvex::testing::TempDir capture;
  const auto file = capture.path() / "standup.m4a";
  ASSERT_TRUE(platform::write_file_atomic(file, "audio").has_value());
  records::CaptureState::Stopped stopped;
  stopped.recording_filepaths = {capture.path() / "first.m4a", file};
  recording_->set_state(records::CaptureState{stopped});
  group_.on_auth_state_changed(auth_payload(false));
  // The sign-out's task logs the queued recording last.
  ASSERT_TRUE(tolvex::testing::eventually(
      [&] { return lines_.count("[BackgroundServiceManager] recording of the signed-out user queued: standup") == 1; }));
  ASSERT_EQ(recording_->saved_names().size(), 1u);
  EXPECT_EQ(recording_->saved_names()[0], "standup");
  EXPECT_EQ(platform::read_file(file).value_or(""), "audio");
  clock_->advance(0s);
  EXPECT_EQ(recording_->resets(), 1);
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

TEST_F(ManagedPolls, ARefreshTheServiceRefusesStopsAndKeepsTheRunningRecording) {
  sign_in();
  tolvex::testing::TempDir capture;
  const auto file = capture.path() / "meeting.m4a";
  ASSERT_TRUE(platform::write_file_atomic(file, "audio").has_value());
  records::CaptureState::Recording running;
  running.recording_filepath = file;
  recording->set_state(records::CaptureState{running});
  // The listener owns the manager: a sign-out emits more than one state, and
  // a handler already posted may run after the test has stopped listening.
  auto manager = std::make_shared<BackgroundServiceManager>(
      BackgroundServiceManager::Neighbours{
          .runtime = harness.runtime(), .sessions = nullptr, .currently_recording = nullptr, .recording = recording},
      std::vector<std::shared_ptr<core::BackgroundService>>{});
  auto listening = app.events().listen("auth-state-changed", [manager](const host::Event& event) {
    manager->on_auth_state_changed(event.payload);
  });
  ASSERT_TRUE(listening);

  // Both tokens expire at the service: the next request's refresh is refused
  // and the program signs out without the user asking.
  ASSERT_TRUE(service().expire_token(tokens_.access_token));
  ASSERT_TRUE(service().expire_token(tokens_.refresh_token));
  (void)run(api->get_current_user());
  // The sign-out's task logs the queued recording last: once that line is in,
  // nothing of it still writes to the log this test's capture is about to leave.
  ASSERT_TRUE(tolvex::testing::eventually([&] {
    return log.count("[BackgroundServiceManager] recording of the signed-out user queued: meeting") == 1;
  }));
  ASSERT_EQ(recording->saved_names().size(), 1u);
  EXPECT_FALSE(auth->auth_state().is_authenticated);
  EXPECT_EQ(recording->stop_sources(), (std::vector<std::optional<std::string>>{std::string(kSignOutStopSource)}));
  EXPECT_EQ(recording->saved_names()[0], "meeting");
  EXPECT_EQ(recording->resets(), 0);
  EXPECT_EQ(platform::read_file(file).value_or(""), "audio");
  EXPECT_EQ(log.count("[BackgroundServiceManager] signed out without the user asking (TokenRefreshFailed401)"), 1u);
  EXPECT_EQ(log.count("user aborted recording"), 0u);
  app.events().unlisten(*listening);
  manager->stop_all();
}

}  // namespace
}  // namespace tolvex::background
