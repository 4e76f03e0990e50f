/*
 * Checks the steps around starting a recording: naming its file, turning pipeline events into
 * abort reasons, confirming the start and cleaning up afterwards. Naming and abort reasons are
 * checked by plain function calls with expected texts. The start tests script the service's answer
 * and its current state, then run the start to completion on the harness runtime; a manual clock
 * makes the age in an error text exact. The guard test lets guards go out of scope and looks at
 * the shared flag, slot and backup store, where the order of the cleanup matters as much as its
 * end state.
 */
#include "recording/step_helpers.h"

#include <gtest/gtest.h>

#include "core/fakes.h"
#include "support/scripted_recording_service.h"
#include "runtime/manual_clock.h"

namespace tolvex::recording {
namespace {

using core::AudioPipelineEvent;
using core::AudioSourceKind;
using core::AudioStopReason;
using records::CaptureState;

// sys_days counts in UTC, so the expected names do not depend on the time zone of the machine
// running the test.
runtime::SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms) {
  using namespace std::chrono;
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
}

TEST(RecordingFileName, EventTitleOrRecordingThenUtcTime) {
  const auto now = utc(2025, 1, 2, 14, 30, 5, 123);
  records::RecordingState state;
  EXPECT_EQ(StartingRecordingManager::recording_file_name(state, now), "recording_Jan_02_2025_14_30_05_123");
  state.associated_event = records::UserEventGroup{};
  // An event with an empty title must give the same name as no event at all, not a name that
  // starts with "_".
  state.associated_event->title = "";
  EXPECT_EQ(StartingRecordingManager::recording_file_name(state, now), "recording_Jan_02_2025_14_30_05_123");
  state.associated_event->title = "Team sync";
  EXPECT_EQ(StartingRecordingManager::recording_file_name(state, now), "Team sync_Jan_02_2025_14_30_05_123");
  // The colon and the question mark each become "_". The "_" that joins title and time follows,
  // hence two after "plan". Milliseconds are padded to three digits, so 7 reads 007.
  state.associated_event->title = "Q3: plan?";
  EXPECT_EQ(StartingRecordingManager::recording_file_name(state, utc(1999, 12, 31, 23, 59, 59, 7)),
            "Q3_ plan__Dec_31_1999_23_59_59_007");
}

TEST(RecordingFileName, KeepsWhatFollowsADotAndAlwaysEndsWithTheTime) {
  const auto now = utc(2025, 1, 2, 14, 30, 5, 123);
  const std::string time = "Jan_02_2025_14_30_05_123";
  struct Case {
    std::string title;
    std::string name;
  };
  // In "a/.." the slash gives one "_", the dots a second and the joint before the time a third.
  // "CON", a reserved device name on Windows, is replaced by "_" as a whole, and the joint makes
  // it two. The time takes 24 characters, so 120 - 1 - 24 = 95 of the 200 letters remain.
  const Case cases[] = {
      {"v1.2 planning", "v1.2 planning_" + time},
      {"1:1 w/ Dr. Smith", "1_1 w_ Dr. Smith_" + time},
      {"notes.txt", "notes.txt_" + time},
      {"a/..", "a___" + time},  // the trailing run of dots becomes one "_"
      {"CON", "__" + time},
      {"   ", "recording_" + time},  // white space alone names nothing
      // Cut so that the whole name keeps to 120 characters with the time.
      {std::string(200, 'a'), std::string(120 - 1 - time.size(), 'a') + "_" + time},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    records::RecordingState state;
    state.associated_event = records::UserEventGroup{};
    state.associated_event->title = c.title;
    const std::string name = StartingRecordingManager::recording_file_name(state, now);
    EXPECT_EQ(name, c.name);
    EXPECT_LE(name.size(), 120u);
  }
}

TEST(PipelineEventAbortReason, Table) {
  using E = AudioPipelineEvent;
  struct Case {
    const char* name;
    AudioPipelineEvent event;
    // Empty when the event gives no reason to abort; otherwise the exact text expected.
    std::optional<std::string> reason;
  };
  // The kind of event alone does not decide. Stopped gives a reason for a failed producer, a
  // processor error, a lost device or a revoked permission, but none for a user's stop, ended
  // producers, sleep or a timeout. ProducerStopped gives one only when it carries an error text.
  const Case cases[] = {
      {"producer failed", {E::Stopped{{AudioStopReason::ProducerFailed{AudioSourceKind::SystemAudio, "gone"}}}},
       "SystemAudio producer failed: gone"},
      {"processor", {E::Stopped{{AudioStopReason::ProcessorError{"nan"}}}}, "audio processor error: nan"},
      {"disconnected", {E::Stopped{{AudioStopReason::DeviceDisconnected{"USB Mic"}}}},
       "audio device disconnected: USB Mic"},
      {"revoked", {E::Stopped{{AudioStopReason::PermissionRevoked{}}}}, "audio capture permission revoked"},
      {"user", {E::Stopped{{AudioStopReason::UserRequested{}}}}, std::nullopt},
      {"ended", {E::Stopped{{AudioStopReason::ProducersEnded{}}}}, std::nullopt},
      {"sleep", {E::Stopped{{AudioStopReason::SystemSleep{}}}}, std::nullopt},
      {"timeout", {E::Stopped{{AudioStopReason::Timeout{}}}}, std::nullopt},
      {"start failed", {E::ProducerStartFailed{AudioSourceKind::Microphone, "busy"}},
       "Microphone producer failed to start: busy"},
      {"stopped with error", {E::ProducerStopped{AudioSourceKind::Microphone, "unplugged"}},
       "Microphone producer stopped: unplugged"},
      {"stopped cleanly", {E::ProducerStopped{AudioSourceKind::Microphone, std::nullopt}}, std::nullopt},
      {"error", {E::Error{"overflow"}}, "pipeline error: overflow"},
      {"started", {E::Started{true, true}}, std::nullopt},
      {"producer started", {E::ProducerStarted{AudioSourceKind::SystemAudio}}, std::nullopt},
      {"stats", {E::StatsUpdate{}}, std::nullopt},
      {"warning", {E::Warning{"slow"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pipeline_event_abort_reason(c.event), c.reason);
  }
}

// The manual clock is installed through a global setter before each test body and taken out in the
// destructor, so that it does not stay in place for later tests.
struct StartAndConfirmTest : core::testing::CoreFixture {
  std::shared_ptr<runtime::ManualClock> clock =
      std::make_shared<runtime::ManualClock>(utc(2025, 1, 2, 14, 30, 5, 0), runtime::Instant{});
  std::shared_ptr<tolvex::testing::ScriptedRecordingService> service = std::make_shared<tolvex::testing::ScriptedRecordingService>();
  StartAndConfirmTest() { runtime::set_clock(clock); }
  ~StartAndConfirmTest() override { runtime::set_clock(nullptr); }

  static std::int64_t unix_ms(runtime::SystemTime t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  }
  Result<StartedRecording> start() {
    // A new manager for each call lets one test change the scripted answer and start again.
    StartingRecordingManager starting(app, service);
    EXPECT_EQ(starting.output_dir(), dir.path());
    // Two results are nested here: the outer one tells whether the task ran to its end, the inner
    // one is the start's own answer. If the outer one is empty, value_or supplies an error, so
    // callers still get a result they can inspect.
    auto r = harness.runtime().block_on(starting.start_and_confirm({}, "s-1"));
    EXPECT_TRUE(r.has_value());
    return r.value_or(Result<StartedRecording>(fail("not run")));
  }
};

TEST_F(StartAndConfirmTest, RecordingWithAMicrophoneIsConfirmed) {
  // The device, path and start time in the result come from the state the service answers with;
  // the parameters passed to the start are empty.
  CaptureState::Recording recording;
  recording.started_at_unix_ms = 1000;
  recording.recording_filepath = "/data/r.m4a";
  recording.session_id = "s-1";
  recording.params.microphone = records::AudioDevice{.id = "DEFAULT", .name = "Default", .is_selected = true};
  service->start_answer = CaptureState{recording};
  auto started = start();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(*started, (StartedRecording{*recording.params.microphone, "/data/r.m4a", 1000}));

  // All else stays as in the confirmed case, so the missing microphone alone turns the start into
  // an error.
  recording.params.microphone.reset();
  service->start_answer = CaptureState{recording};
  EXPECT_EQ(start().error().message(), "recording started without a resolved microphone device");

  service->start_answer = CaptureState{CaptureState::Error{"x"}};
  EXPECT_EQ(start().error().message(),
            "recording manager returned unexpected state after start: " + json::debug_text(CaptureState{CaptureState::Error{"x"}}));
}

TEST_F(StartAndConfirmTest, RefusedStartNamesTheBlockingStateAndItsAge) {
  service->start_answer = std::unexpected(core::RecordingError::already_recording());
  CaptureState::Recording recording;
  // The age is the clock's time minus the start time. The manual clock is not advanced in between,
  // so it is exactly 90000 ms.
  recording.started_at_unix_ms = unix_ms(clock->utc_now()) - 90'000;
  service->set_state(CaptureState{recording});
  EXPECT_EQ(start().error().message(),
            "recording manager failed to start (blocking_state=recording blocking_state_age_ms=90000): "
            "A recording session is already in progress.");

  // The idle state has no start time, so the message leaves the age out.
  service->set_state(CaptureState{});
  EXPECT_EQ(start().error().message(),
            "recording manager failed to start (blocking_state=idle): A recording session is already in progress.");
}

// Counts the calls to clear, fails them on request and notes what the shared slot and flag held at
// that moment.
class FakeBackupStore final : public RecordingStateBackupStore {
 public:
  bool fail_clear = false;
  int clears = 0;
  // What a reader of the orchestrator saw while the backup was being removed.
  std::shared_ptr<CurrentRecordingSlot> slot;
  std::shared_ptr<std::atomic<bool>> running;
  bool flow_shown_at_clear = false;
  Result<void> clear() override {
    ++clears;
    // Sampled before the result is chosen, so a failing clear records it too. Both pointers may be
    // null, as in the recovery check, which sets neither.
    if (slot && running) flow_shown_at_clear = slot->current.has_value() && running->load();
    if (fail_clear) return fail("failed to write recording_state_backup.dat: denied");
    return {};
  }
};

TEST_F(StartAndConfirmTest, FlowGuardAlwaysResetsAndNotifies) {
  // The second round combines a failing backup removal with a poisoned slot; neither may keep the
  // guard from finishing its cleanup.
  for (bool fail_clear : {false, true}) {
    SCOPED_TRACE(fail_clear);
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto backup = std::make_shared<FakeBackupStore>();
    backup->fail_clear = fail_clear;
    auto slot = std::make_shared<CurrentRecordingSlot>();
    slot->current = records::CurrentRecording{};
    slot->poisoned = fail_clear;  // a poisoned slot is still emptied
    backup->slot = slot;
    backup->running = running;
    int notified = 0;
    bool idle_when_notified = false;
    {
      // The cleanup runs when the enclosing block ends. The callback checks slot and flag itself,
      // because looking at them afterwards could not show that both were reset before the
      // notification.
      ClearRecordingStateBackupGuard guard(running, backup, slot, [&] {
        ++notified;
        idle_when_notified = !slot->current.has_value() && !running->load();
      });
    }
    // No flow is shown while a start would still be refused: the slot stays
    // until the backup is gone and empties with the flag.
    EXPECT_TRUE(backup->flow_shown_at_clear);
    EXPECT_TRUE(idle_when_notified);
    EXPECT_FALSE(running->load());
    EXPECT_FALSE(slot->current.has_value());
    EXPECT_EQ(backup->clears, 1);
    EXPECT_EQ(notified, 1);
  }
  // The log covers both rounds, so a count of one means that the successful round logged no
  // failure.
  EXPECT_EQ(logs.count("Failed to delete recording state backup on cleanup: failed to write "
                       "recording_state_backup.dat: denied"),
            1u);

  // The recovery guard is given only the store. It too clears once on leaving its scope, and a
  // failure ends up in the log under its own wording.
  auto backup = std::make_shared<FakeBackupStore>();
  backup->fail_clear = true;
  { ClearRecordingStateBackupRecoveryGuard guard(backup); }
  EXPECT_EQ(backup->clears, 1);
  EXPECT_EQ(logs.count("Failed to delete recording state backup on recovery cleanup: failed to write "
                       "recording_state_backup.dat: denied"),
            1u);
}

}  // namespace
}  // namespace tolvex::recording
