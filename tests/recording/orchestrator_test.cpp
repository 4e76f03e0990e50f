#include "orchestrator_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "backend/auth_manager.h"
#include "diarization/recording_hook.h"
#include "backend/middleware.h"
#include "platform/sim/credential_store.h"
#include "platform/sim/power.h"
#include "recording/exit_save.h"
#include "recording/plan_watcher.h"
#include "recording/power.h"
#include "support/file_size_limit.h"
#include "support/temp_dir.h"
#include "support/unreachable_api.h"

namespace tolvex::recording::testing {
namespace {

using records::RecordingStepKey;
using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

struct OrchestratorTest : OrchestratorFixture {
  records::RecordingState zoom_state() const {
    records::RecordingState state;
    state.detected_platform = "zoom";
    return state;
  }
  std::string state_kind() { return state_name(); }
};

TEST_F(OrchestratorTest, TheHappyPathRunsEachStepOnceBackingItUpAndQueuesOneRecording) {
  build_flow();
  auto flow = start_flow(zoom_state());
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));

  // Permissions are gathered and granted: skipped, no backup of their own.
  EXPECT_EQ(backup_steps(), (Strings{"SessionCreation", "StartRecording", "Recording"}));
  EXPECT_EQ(backup_before("SessionCreation"),
            R"({"current_step":"SessionCreation","saved_at":1735787045,"recovery_attempts_count":0,)"
            R"("recording_state":{"session":null,"microphone_input_device":null,"recording_start_time":null,)"
            R"("associated_event":null,"recording_file_paths":[],"detected_platform":"zoom"}})");
  EXPECT_EQ(backup_before("StartRecording"),
            R"({"current_step":"StartRecording","saved_at":1735787045,"recovery_attempts_count":0,)"
            R"("recording_state":{"session":{"Online":"session-1"},"microphone_input_device":null,)"
            R"("recording_start_time":null,"associated_event":null,"recording_file_paths":[],)"
            R"("detected_platform":"zoom"}})");
  const auto on_disk = recordings_on_disk();
  ASSERT_EQ(on_disk.size(), 1u);
  EXPECT_EQ(on_disk[0].filename(), "recording_Jan_02_2025_03_04_05_000.m4a") << "one extension, added by the recorder";
  const std::string file_text = json::to_string(json::Value(on_disk[0].string()));
  const std::string recording_state =
      R"({"session":{"Online":"session-1"},"microphone_input_device":{"id":"DEFAULT","name":"Default","isSelected":true,"isDefault":false},)"
      R"("recording_start_time":1735787045000,"associated_event":null,"recording_file_paths":[)" +
      file_text + R"(],"detected_platform":"zoom"})";
  EXPECT_EQ(backup_before("Recording"),
            R"({"current_step":"Recording","saved_at":1735787045,"recovery_attempts_count":0,"recording_state":)" +
                recording_state + "}");
  auto current = records::current_recording_to_json_text(orchestrator->current_state());
  ASSERT_TRUE(current);
  EXPECT_EQ(*current, R"({"current_step":"Recording","recording_state":)" + recording_state + "}");
  {
    std::lock_guard lock(fake_api().mutex);
    ASSERT_EQ(fake_api().created.size(), 1u);
    EXPECT_EQ(fake_api().created[0].first, "Standup");
    EXPECT_EQ(fake_api().created[0].second.rfind("desktop-", 0), 0u);
    EXPECT_EQ(fake_api().created[0].second.size(), 8u + 36u);
  }
  EXPECT_EQ(analytics->events(), (Strings{"desktop_start_recording", "desktop_start_recording_success"}));

  ASSERT_TRUE(outcomes->signal_stop("tray"));
  ASSERT_TRUE(ends());
  EXPECT_EQ(backup_steps(), (Strings{"SessionCreation", "StartRecording", "Recording", "SaveRecording"}));
  EXPECT_EQ(flow_events.drain().size(), 5u) << "one per step run and one at the end";
  ASSERT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(queued_files(0), on_disk);
  EXPECT_EQ(queue->snapshot()[0].metadata.final_filename, "recording_Jan_02_2025_03_04_05_000");
  EXPECT_EQ(stored_backup(), std::nullopt);
  EXPECT_FALSE(orchestrator->running());
  EXPECT_EQ(state_kind(), "Idle");
  EXPECT_EQ(keep_awake->running.load(), 0);
}

// An exit while recording, in a flow and directly, and with a stopped
// recording the user had not named: each ends queued once, with no backup
// left behind.
TEST_F(OrchestratorTest, AnExitStopsAndQueuesTheRecordingOfAFlowADirectStartOrAStop) {
  enum class Held { Flow, Direct, StoppedUnsaved };
  for (const Held held : {Held::Flow, Held::Direct, Held::StoppedUnsaved}) {
    SCOPED_TRACE(static_cast<int>(held));
    queue->items.clear();
    build_flow();
    std::optional<runtime::Task<void>> flow;
    if (held == Held::Flow) {
      flow = start_flow(zoom_state());
      ASSERT_TRUE(reaches(RecordingStepKey::Recording));
    } else {
      ASSERT_TRUE(start().has_value());
      if (held == Held::StoppedUnsaved) {
        ASSERT_TRUE(run(manager->stop_recording(true, std::nullopt)).has_value());
      }
    }
    auto saving = harness.runtime().spawn(
        save_recording_before_exit({.events = app.events(), .manager = manager, .outcomes = outcomes,
                                    .orchestrator = orchestrator}));
    ASSERT_TRUE(eventually([&] {
      settle();
      return saving.is_finished();
    }));
    if (flow) {
      ASSERT_TRUE(ends());
    }
    const auto items = queue->snapshot();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<records::CaptureState::Idle>(run(manager->get_state()).value));
    EXPECT_TRUE(std::holds_alternative<LoadedBackup::None>(backup->load().value));
  }
}

// A full disk while recording: the save step's backup cannot be written, yet
// the recording is queued. A backup that a clean exit left behind is not
// resumed at the next start, and no capture starts by itself.
TEST_F(OrchestratorTest, AFullDiskStillQueuesTheRecordingAndAStaleBackupIsNotResumed) {
  build_flow();
  auto flow = start_flow(zoom_state());
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  {
    tolvex::testing::FileSizeLimit full(64);
    ASSERT_TRUE(outcomes->signal_stop("tray"));
    ASSERT_TRUE(ends());
  }
  EXPECT_EQ(queue->snapshot().size(), 1u);

  records::RecordingStateBackup left;
  left.current_step = RecordingStepKey::Recording;
  left.recording_state = zoom_state();
  left.recording_state.recording_file_paths = recordings_on_disk();
  ASSERT_TRUE(backup->save(left).has_value());
  build_flow();  // the next start
  const auto starts = recorder->call_count(capture::sim::SimRecorder::Op::StartCapture);
  auto resume = run(orchestrator->recover(PreviousRun::EndedCleanly));
  ASSERT_FALSE(resume);
  EXPECT_EQ(resume.error().message(), "the previous run ended cleanly; its recording is not resumed");
  EXPECT_TRUE(std::holds_alternative<LoadedBackup::None>(backup->load().value));
  settle();
  EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), starts);
}

TEST_F(OrchestratorTest, TheSessionTitleComesFromTheWebUiOrFallsBackAfterFiveSeconds) {
  struct Case {
    std::optional<std::string> answer;
    std::string title;
  };
  const std::vector<Case> cases = {
      {R"({"title":"Weekly"})", "Weekly"},
      {R"({"name":"x"})", ""},
      {std::nullopt, "Desktop Recording"},
  };
  build_flow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    title_answer = c.answer;
    auto flow = start_flow();
    if (!c.answer) {
      ASSERT_TRUE(reaches(RecordingStepKey::SessionCreation));
      clock->advance(4999ms);
      std::lock_guard lock(fake_api().mutex);
      EXPECT_TRUE(fake_api().created.empty()) << "still waiting just before 5 s";
    }
    clock->advance(1ms);
    ASSERT_TRUE(reaches(RecordingStepKey::Recording));
    {
      std::lock_guard lock(fake_api().mutex);
      ASSERT_EQ(fake_api().created.size(), 1u);
      EXPECT_EQ(fake_api().created[0].first, c.title);
      fake_api().created.clear();
    }
    ASSERT_TRUE(outcomes->signal_stop(std::nullopt));
    ASSERT_TRUE(ends());
  }
  EXPECT_EQ(queue->snapshot().size(), cases.size());
}

TEST_F(OrchestratorTest, WithTheApiUnreachableTheFlowGoesOfflineAndTheFrameUploaderHoldsTheMeetingId) {
  struct Hook final : backend::FrameUploaderHook {
    runtime::Awaitable<void> set_current_session(std::optional<std::string> id) override {
      std::lock_guard lock(mutex);
      sessions.push_back(std::move(id));
      co_return;
    }
    std::mutex mutex;
    std::vector<std::optional<std::string>> sessions;
  };
  auto hook = std::make_shared<Hook>();
  app.manage<backend::FrameUploaderHook>(hook);
  api = tolvex::testing::manage_unreachable_api(app, dir.path());
  build_flow();
  auto flow = start_flow();
  // The transport's own waits run on the process clock: let it move.
  ASSERT_TRUE(eventually([&] {
    clock->advance(10ms);
    auto now = orchestrator->current_state();
    return now && now->current_step == RecordingStepKey::Recording;
  }));
  auto current = orchestrator->current_state();
  ASSERT_TRUE(current && current->recording_state.session);
  EXPECT_EQ(*current->recording_state.session, records::Session::offline());
  {
    std::lock_guard lock(hook->mutex);
    ASSERT_EQ(hook->sessions.size(), 1u);
    ASSERT_TRUE(hook->sessions[0]);
    EXPECT_EQ(hook->sessions[0]->rfind("desktop-", 0), 0u);
  }
  ASSERT_TRUE(outcomes->signal_stop(std::nullopt));
  ASSERT_TRUE(ends());
  EXPECT_EQ(queue->snapshot().size(), 1u);
}

TEST_F(OrchestratorTest, MissingPermissionsWaitForTheUsersDecision) {
  permissions->state = {.microphone = true, .system = false};
  build_flow();

  // Completed: the flow goes on; a second completion finds nothing pending.
  auto flow = start_flow();
  ASSERT_TRUE(reaches(RecordingStepKey::RequestPermissions));
  clock->advance(1h);
  EXPECT_TRUE(decisions->pending()) << "no time limit";
  EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), 0u);
  ASSERT_TRUE(decisions->complete_pending_decision());
  auto second = decisions->complete_pending_decision();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "no pending recording permissions decision");
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  ASSERT_TRUE(outcomes->signal_stop(std::nullopt));
  ASSERT_TRUE(ends());

  // Cancelled: the flow fails before any capture.
  auto cancelled = start_flow();
  ASSERT_TRUE(reaches(RecordingStepKey::RequestPermissions));
  ASSERT_TRUE(decisions->cancel_pending_decision());
  ASSERT_TRUE(ends());
  EXPECT_EQ(logs.count("Recording orchestration failed: user cancelled permissions request"), 1u);
  EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), 1u);
  EXPECT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(stored_backup(), std::nullopt);
}

TEST_F(OrchestratorTest, AnAbortInRecordingThrowsTheRecordingAway) {
  build_flow();
  auto flow = start_flow();
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  ASSERT_EQ(recordings_on_disk().size(), 1u);
  EXPECT_EQ(keep_awake->running.load(), 1);

  ASSERT_TRUE(outcomes->signal_abort());
  ASSERT_TRUE(ends());
  ASSERT_TRUE(eventually([&] {
    settle();
    return state_kind() == "Idle";
  }));
  EXPECT_EQ(logs.count("Recording orchestration failed: user aborted recording"), 1u);
  EXPECT_TRUE(recordings_on_disk().empty());
  EXPECT_EQ(keep_awake->running.load(), 0);
  EXPECT_TRUE(queue->snapshot().empty());
  EXPECT_EQ(stored_backup(), std::nullopt);
}

TEST_F(OrchestratorTest, ARecordingEndedElsewhereStillReachesSaveRecording) {
  struct Case {
    const char* name;
    std::function<void(OrchestratorTest&)> end;
  };
  const std::vector<Case> cases = {
      {"pipeline fault",
       [](OrchestratorTest& t) {
         t.recorder->send_pipeline_event(core::AudioPipelineEvent{
             core::AudioPipelineEvent::Stopped{core::AudioStopReason{core::AudioStopReason::DeviceDisconnected{"USB mic"}}}});
       }},
      {"direct stop", [](OrchestratorTest& t) { (void)t.run(t.manager->stop_recording(true, std::nullopt)); }},
  };
  build_flow();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = queue->snapshot().size();
    auto flow = start_flow();
    ASSERT_TRUE(reaches(RecordingStepKey::Recording));
    c.end(*this);
    ASSERT_TRUE(ends());
    EXPECT_EQ(backup_steps().back(), "SaveRecording");
    EXPECT_EQ(queue->snapshot().size(), before + 1);
    EXPECT_EQ(state_kind(), "Idle");
  }
  EXPECT_EQ(logs.count("[Recording] audio pipeline failed, stopping and keeping the recording: "
                       "audio device disconnected: USB mic"),
            1u);
}

TEST_F(OrchestratorTest, ThePlanLimitWarnsTenMinutesAheadAndItsStopIsSaved) {
  core::testing::EventRecorder warnings(app.events(), std::string(kLengthLimitApproachingEvent));
  adjust_neighbours = [this](RecordingManager::OptionalNeighbours& optional) {
    optional.watcher = std::make_shared<PlanLengthWatcher>(app, []() -> runtime::Awaitable<Result<records::ApiUser>> {
      records::ApiUser free_user;
      free_user.billing_account.plan = records::PlanTier::Free;
      co_return free_user;
    });
  };
  build_flow();
  auto flow = start_flow();
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  auto chunk = [&] { manager->on_pcm_chunk(16000, 1, std::vector<std::int16_t>(160, 1)); };
  // A jump of the system time alone moves no limit.
  clock->jump_utc(3h);
  chunk();
  settle();
  EXPECT_EQ(manager->max_duration().plan, 0);
  EXPECT_TRUE(warnings.drain().empty());
  clock->advance(49min);
  chunk();
  settle();
  EXPECT_TRUE(warnings.drain().empty());
  clock->advance(1min);
  chunk();
  settle();
  EXPECT_EQ(warnings.drain(), Strings{R"({"max_minutes":60,"minutes_left":10})"});
  EXPECT_EQ(state_kind(), "Recording");
  clock->advance(10min);
  chunk();
  ASSERT_TRUE(ends());
  EXPECT_EQ(backup_steps().back(), "SaveRecording");
  EXPECT_EQ(queue->snapshot().size(), 1u);
  EXPECT_TRUE(warnings.drain().empty()) << "warned once";
}

TEST_F(OrchestratorTest, ASuspendStopsTheFlowsRecordingWhichIsSavedAndTheDelayGoesAfterTheStop) {
  auto power = std::make_shared<platform::sim::SimPower>();
  build_flow();
  auto listener = std::make_shared<PowerListener>(harness.runtime(), power, outcomes, manager);
  ASSERT_TRUE(listener->start());
  EXPECT_EQ(power->held(platform::InhibitKind::SleepDelay), 1);
  auto flow = start_flow();
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));

  power->inject_sleep(true);
  ASSERT_TRUE(eventually([&] {
    clock->advance(50ms);
    return power->held(platform::InhibitKind::SleepDelay) == 0;
  }));
  EXPECT_NE(state_kind(), "Recording") << "the delay goes only after the stop";
  ASSERT_TRUE(ends());
  EXPECT_EQ(queue->snapshot().size(), 1u);

  power->inject_sleep(false);
  ASSERT_TRUE(eventually([&] {
    settle();
    return power->held(platform::InhibitKind::SleepDelay) == 1;
  }));
}

TEST_F(OrchestratorTest, TheSpeakerHookStopsBeforeTheOutcomeIsActedOnAndAFailedSaveIsReported) {
  struct Hooks final : diarization::RecordingHookFactory {
    struct Hook final : diarization::RecordingHook {
      explicit Hook(Hooks& f) : factory(f) {}
      void stop() override { factory.capturing_at_stop.push_back(factory.recorder->capturing()); }
      Hooks& factory;
    };
    std::unique_ptr<diarization::RecordingHook> start() override {
      ++started;
      return std::make_unique<Hook>(*this);
    }
    std::shared_ptr<capture::sim::SimRecorder> recorder;
    std::atomic<int> started = 0;
    std::vector<bool> capturing_at_stop;
  };
  auto factory = std::make_shared<Hooks>();
  factory->recorder = recorder;
  hooks = factory;
  build_flow();
  records::RecordingState state;
  records::UserEventGroup meeting;
  meeting.id = "ueg-7";
  state.associated_event = meeting;
  auto flow = start_flow(state);
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  EXPECT_EQ(factory->started.load(), 1);
  {
    std::lock_guard lock(fake_api().mutex);
    EXPECT_EQ(fake_api().associated, (std::vector<std::pair<std::string, std::string>>{{"session-1", "ueg-7"}}));
  }
  {
    std::lock_guard lock(queue->mutex);
    queue->fail_next = "disk full";
  }
  ASSERT_TRUE(outcomes->signal_stop(std::nullopt));
  ASSERT_TRUE(ends());
  EXPECT_EQ(factory->capturing_at_stop, std::vector<bool>{true});
  EXPECT_EQ(logs.count("Recording orchestration failed: failed to save recording: Platform error: failed to enqueue "
                       "recording: disk full"),
            1u);
  EXPECT_EQ(stored_backup(), std::nullopt);
}

TEST_F(OrchestratorTest, TwoStartsAtOnceRunOneFlowAndRacingSignalsDeliverOneOutcome) {
  build_flow();
  auto first = start_flow();
  auto second = start_flow();
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  EXPECT_EQ(logs.count("Recording orchestration failed: a recording flow is already running"), 1u);
  EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), 1u);

  std::atomic<int> delivered = 0;
  std::thread stopper([&] { delivered += outcomes->signal_stop("tray") ? 1 : 0; });
  std::thread aborter([&] { delivered += outcomes->signal_abort() ? 1 : 0; });
  stopper.join();
  aborter.join();
  EXPECT_EQ(delivered.load(), 1);
  ASSERT_TRUE(ends());
  EXPECT_EQ(state_kind(), "Idle");
}

// ---------------------------------------------------------------------------
// Recovery from a stored backup (the process that wrote it is gone)

struct RecoveryTest : OrchestratorTest {
  std::shared_ptr<tolvex::testing::FixedFeatureGates> gates = std::make_shared<tolvex::testing::FixedFeatureGates>(true);

  // A file the killed run left, with data.
  std::filesystem::path left_file(const std::string& name) {
    auto path = dir.path() / name;
    EXPECT_TRUE(platform::write_file_atomic(path, "audio"));
    return path;
  }
  void seed_backup(std::string_view step, std::uint64_t attempts, const std::vector<std::filesystem::path>& left) {
    json::Array paths;
    for (const auto& f : left) paths.emplace_back(f.string());
    const auto text = R"({"recording_state_backup":{"current_step":")" + std::string(step) +
                      R"(","saved_at":1735787000,"recovery_attempts_count":)" + std::to_string(attempts) +
                      R"(,"recording_state":{"session":{"Online":"s-9"},"microphone_input_device":null,)"
                      R"("recording_start_time":1735787000000,"associated_event":null,"recording_file_paths":)" +
                      json::to_string(json::Value(std::move(paths))) + R"(,"detected_platform":"zoom"}}})";
    seed(kBackupFile, text);
  }
  // A backup of a flow that records, saved `saved_ago` before now, its file
  // last written `written_ago` before now.
  void seed_recording_backup(std::chrono::seconds saved_ago, std::chrono::seconds written_ago,
                             const std::filesystem::path& file, std::optional<records::UserEventGroup> event) {
    const auto now = std::chrono::time_point_cast<std::chrono::seconds>(clock->utc_now());
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(now - written_ago));
    records::RecordingStateBackup seeded{.current_step = RecordingStepKey::Recording,
                                         .saved_at = (now - saved_ago).time_since_epoch().count(),
                                         .recovery_attempts_count = 0,
                                         .recording_state = {}};
    seeded.recording_state.session = records::Session::online("s-9");
    seeded.recording_state.recording_start_time = (now - saved_ago).time_since_epoch().count() * 1000;
    seeded.recording_state.recording_file_paths = {file};
    seeded.recording_state.associated_event = std::move(event);
    auto value = json::to_value(seeded);
    ASSERT_TRUE(value);
    seed(kBackupFile, R"({"recording_state_backup":)" + json::to_string(*value) + "}");
  }
  void recover() { run_task(recording_recovery_task(gates, orchestrator)); }
  void run_task(runtime::Awaitable<void> body) {
    auto task = harness.runtime().spawn(std::move(body));
    ASSERT_TRUE(eventually([&] {
      settle();
      return task.is_finished() || orchestrator->running();
    }));
  }
};

TEST_F(RecoveryTest, AFlowLostInRecordingResumesOnceWithANewSegmentAndQueuesBoth) {
  const auto first = left_file("first_Jan_02_2025_03_03_20_000.m4a");
  seed_backup("Recording", 0, {first});
  build_flow();
  recover();
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  EXPECT_EQ(gates->resolved(), Strings{"desktop_recording_flow_orchestrator"});
  EXPECT_EQ(logs.count("Recording recovery completed successfully, starting recording from backup state"), 1u);
  const auto started = recorder->started_captures();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].prior_segment_filepaths, std::vector<std::filesystem::path>{first});
  auto stored = stored_backup();
  ASSERT_TRUE(stored);
  EXPECT_NE(stored->find(R"("recovery_attempts_count":1)"), std::string::npos) << *stored;
  EXPECT_EQ(orchestrator->current_state()->recording_state.recording_file_paths.size(), 2u);

  ASSERT_TRUE(outcomes->signal_stop(std::nullopt));
  ASSERT_TRUE(ends());
  ASSERT_EQ(queue->snapshot().size(), 1u);
  const auto queued = queued_files(0);
  ASSERT_EQ(queued.size(), 2u);
  EXPECT_EQ(queued[0], first);
  // Registered from the recording's first start, not the new segment's (03:04:05).
  EXPECT_EQ(queue->snapshot()[0].metadata.start_time, "2025-01-02T03:03:20.000000+00:00");
  EXPECT_EQ(stored_backup(), std::nullopt);
}

TEST_F(RecoveryTest, RefusedRecoveriesClearTheBackupAndLoseNoAudio) {
  struct Case {
    std::string step;
    std::uint64_t attempts;
    bool unreadable;
    std::string line;
    std::size_t queued;
  };
  const std::vector<Case> cases = {
      {"Recording", 1, false, "Recording recovery failed: maximum of 1 recovery attempt reached for step Recording", 1},
      {"SaveRecording", 1, false,
       "Recording recovery failed: maximum of 1 recovery attempt reached for step SaveRecording", 1},
      {"SessionCreation", 0, false, "Recording recovery failed: recovery is not possible from step SessionCreation", 0},
      {"Recording", 0, true, "Recording recovery failed: Backup exists but could not be deserialized", 0},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto file = left_file("seg_" + std::to_string(total) + ".m4a");
    if (c.unreadable) {
      seed(kBackupFile, R"({"recording_state_backup":{"current_step":"recording"}})");
    } else {
      seed_backup(c.step, c.attempts, {file});
    }
    build_flow();
    recover();
    ASSERT_TRUE(ends());
    EXPECT_EQ(logs.count(c.line), 1u);
    total += c.queued;
    EXPECT_EQ(queue->snapshot().size(), total);
    EXPECT_EQ(stored_backup(), std::nullopt);
    EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), 0u);
  }
}

// The microphone restarts only for a flow cut off moments ago whose meeting
// goes on; any other is queued as it stands.
TEST_F(RecoveryTest, AnOldBackupOrAnEndedMeetingIsQueuedNotResumed) {
  using std::chrono::minutes;
  const auto now = clock->utc_now();
  records::UserEventGroup ended;
  ended.id = "g-1";
  ended.end_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(now - minutes(1));
  records::UserEventGroup running = ended;
  running.end_time = std::chrono::time_point_cast<std::chrono::nanoseconds>(now + minutes(30));
  struct Case {
    std::string name;
    std::chrono::seconds saved_ago;
    std::chrono::seconds written_ago;
    std::optional<records::UserEventGroup> event;
    std::string refusal;  // empty: resumed
  };
  const std::vector<Case> cases = {
      {"two days old", std::chrono::hours(48), std::chrono::hours(47),
       std::nullopt, "Recording recovery failed: recording not resumed from step Recording: last active 2820 minutes "
                     "ago, more than 10"},
      {"saved an hour ago, written eleven minutes ago", std::chrono::hours(1), minutes(11), std::nullopt,
       "Recording recovery failed: recording not resumed from step Recording: last active 11 minutes ago, more than 10"},
      {"its meeting ended", minutes(2), minutes(1), ended,
       "Recording recovery failed: recording not resumed from step Recording: its meeting has ended"},
      {"saved an hour ago, written a minute ago, meeting on", std::chrono::hours(1), minutes(1), running, ""},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    const auto file = left_file("cut_" + std::to_string(i) + ".m4a");
    seed_recording_backup(c.saved_ago, c.written_ago, file, c.event);
    build_flow();
    const auto captures = recorder->call_count(capture::sim::SimRecorder::Op::StartCapture);
    const auto queued = queue->snapshot().size();
    recover();
    if (c.refusal.empty()) {
      ASSERT_TRUE(reaches(RecordingStepKey::Recording));
      EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), captures + 1);
      ASSERT_TRUE(outcomes->signal_abort());
      ASSERT_TRUE(ends());
      continue;
    }
    ASSERT_TRUE(ends());
    EXPECT_EQ(logs.count(c.refusal), 1u);
    EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), captures) << "no capture started";
    ASSERT_EQ(queue->snapshot().size(), queued + 1);
    EXPECT_EQ(queued_files(queued), std::vector<std::filesystem::path>{file});
    EXPECT_EQ(stored_backup(), std::nullopt);
  }
}

// A flow the user starts before the recovery runs writes backups of its own:
// the recovery handles the previous run's backup only, and leaves the new
// flow and its backup alone.
TEST_F(RecoveryTest, AFlowStartedBeforeTheRecoveryKeepsItsBackupAndThePreviousRecordingIsQueued) {
  const auto previous = left_file("previous.m4a");
  seed_recording_backup(std::chrono::seconds(30), std::chrono::seconds(20), previous, std::nullopt);
  build_flow();
  auto flow = start_flow(zoom_state());
  ASSERT_TRUE(reaches(RecordingStepKey::Recording));
  const auto own = stored_backup();
  ASSERT_TRUE(own);

  recover();
  EXPECT_EQ(logs.count("Recording recovery failed: a recording flow is already running"), 1u);
  ASSERT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(queued_files(0), std::vector<std::filesystem::path>{previous});
  EXPECT_EQ(stored_backup(), own) << "the running flow's backup is neither marked nor removed";
  EXPECT_TRUE(orchestrator->running());
  EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), 1u);

  ASSERT_TRUE(outcomes->signal_stop(std::nullopt));
  ASSERT_TRUE(ends());
  EXPECT_EQ(queue->snapshot().size(), 2u);
}

TEST_F(RecoveryTest, ABackupNamingAFileOutsideTheRecordingsFolderIsRefusedForThatFile) {
  tolvex::testing::TempDir other;
  const auto outside = other.path() / "private.m4a";
  ASSERT_TRUE(platform::write_file_atomic(outside, "not ours"));
  const auto inside = left_file("ours.m4a");
  seed_backup("SaveRecording", 0, {outside, inside});
  build_flow();
  recover();
  ASSERT_TRUE(ends());
  EXPECT_EQ(logs.count("refusing the backup's file " + outside.string() +
                       ": not a recording in the recordings folder"),
            1u);
  ASSERT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(queued_files(0), std::vector<std::filesystem::path>{inside});
  EXPECT_TRUE(std::filesystem::exists(outside));
}

// Whether or not the recording flow is on, the backup of a flow cut off in a
// step that records or saves ends as one queued recording of the flow's
// session and start, and the backup goes: with the flow off no recovery
// resumes it, and a backup left in place would claim its files for ever.
TEST_F(RecoveryTest, ABackupIsQueuedAndRemovedAndWithTheFlowOffNeverResumed) {
  struct Case {
    const char* step;
    bool gate_on;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"SaveRecording", true, ""},
      {"SaveRecording", false, "Recording recovery failed: the recording flow is off; its recording is not resumed"},
      {"Recording", false, "Recording recovery failed: the recording flow is off; its recording is not resumed"},
  };
  std::size_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.step) + (c.gate_on ? " on" : " off"));
    const auto file = left_file("left_" + std::to_string(total) + ".m4a");
    seed_backup(c.step, 0, {file});
    const auto lines_before = c.line.empty() ? 0 : logs.count(c.line);
    gates = std::make_shared<tolvex::testing::FixedFeatureGates>(c.gate_on);
    build_flow();
    recover();
    ASSERT_TRUE(ends());
    ASSERT_EQ(queue->snapshot().size(), total + 1);
    EXPECT_EQ(queued_files(total), std::vector<std::filesystem::path>{file});
    const auto item = queue->snapshot()[total];
    EXPECT_EQ(item.metadata.session_id, std::optional<std::string>("s-9"));
    EXPECT_EQ(item.metadata.start_time, "2025-01-02T03:03:20.000000+00:00");
    EXPECT_EQ(stored_backup(), std::nullopt);
    if (!c.line.empty()) {
      EXPECT_EQ(logs.count(c.line) - lines_before, 1u);
    }
    EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), 0u);
    ++total;
  }
}

}  // namespace
}  // namespace tolvex::recording::testing
