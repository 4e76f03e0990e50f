/*
 * Runs the recording manager against the fixture's simulated recorder, stores, queue and clock,
 * and checks what it publishes, stores, logs and hands over. Most tests take one path: prepare the
 * stores and neighbours, build, start, stop, then save, delete, cancel or reset, and read back the
 * captured events, tray flags and queue items. Taking the events drains them, so an expectation
 * covers only what came since the last take. A second build in the same test stands for the next
 * launch, because the prefs store outlives the manager. The race tests spawn one call, hold it at
 * a gate inside a fake, run another call against it, then open the gate and join both.
 */
#include "recording/recording_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <fstream>
#include <mutex>
#include <limits>

#include "manager_fixture.h"
#include "support/eventually.h"

namespace tolvex::recording {
namespace {

using namespace std::chrono_literals;
using records::CaptureState;
using records::StopReason;
using testing::ManagerFixture;
using Strings = std::vector<std::string>;

// The entry is never marked selected, so a selected flag in a list read through the manager was
// not put there by this helper. For example, device("m-2", true) gives id "m-2", name "Mic m-2"
// and only the default flag set.
records::AudioDevice device(std::string id, bool is_default = false) {
  return records::AudioDevice{.id = id, .name = "Mic " + id, .is_selected = false, .is_default = is_default};
}

// An output stream does not create missing folders, so the parents are made first. The temporary
// stream is closed at the end of its statement, so the content is on disk when this returns. Empty
// content still makes a file of zero bytes, which the salvage test needs.
void write_file(const std::filesystem::path& path, std::string_view content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// Gives two ways to a stopped recording on disk: seed_state() writes one by hand, with chosen
// paths and start time, and leave_stopped_recording() gets one from a real start and stop.
struct RecordingManagerTest : ManagerFixture {
  // A Stopped state with a reason, stored as the previous run left it.
  CaptureState::Stopped orphan(const std::vector<std::filesystem::path>& paths) {
    CaptureState::Stopped s;
    s.recording_filepaths = paths;
    s.started_at_unix_ms = 1735787045678;  // 2025-01-02T03:04:05.678Z
    s.session_id = "s-old";
    // The recording's own file comes last in the list, after earlier segments, so the last path is
    // the one the parameters would have named. An empty list has no last element and gets a
    // made-up path instead.
    s.params.output_path = paths.empty() ? dir.path() / "x.m4a" : paths.back();
    s.stop_reason = StopReason::SystemSleep;
    return s;
  }
  // The text holds nothing but this one key, so a state seeded this way carries no owner beside
  // it. Seed before build(), since the stored state is restored during construction.
  void seed_state(const CaptureState& state) {
    seed(kPrefsFile, R"({"sleep_stopped_state":)" + json::to_text(state).value() + "}");
  }
  // Records, stops with a reason and restarts the manager: an orphan.
  void leave_stopped_recording() {
    // The manager built here stays in place, still Stopped; a test that wants the next launch
    // calls build() itself. A failed ASSERT returns from this helper only, not from the test that
    // called it. The two takes at the end drop the events of this recording, so the caller sees
    // just its own.
    build();
    ASSERT_TRUE(start());
    ASSERT_TRUE(stop(StopReason::SystemSleep));
    (void)state_events.take();
    (void)tray->take();
  }
};

// Each case puts one text in the prefs file and builds a manager from it. Text that does not
// parse, or parses to something other than Stopped with a reason, gives Idle rather than a failed
// construction.
TEST_F(RecordingManagerTest, ConstructionRestoresOnlyAStoredStoppedStateWithAReason) {
  auto with_reason = orphan({dir.path() / "a.m4a"});
  auto without_reason = with_reason;
  without_reason.stop_reason.reset();
  struct Case {
    const char* name;
    std::string stored;  // the file's text; empty: no file
    bool restored;
  };
  const Case cases[] = {
      {"stopped with reason", R"({"sleep_stopped_state":)" + json::to_text(CaptureState{with_reason}).value() + "}",
       true},
      {"stopped without reason",
       R"({"sleep_stopped_state":)" + json::to_text(CaptureState{without_reason}).value() + "}", false},
      {"idle string", R"({"sleep_stopped_state":"Idle"})", false},
      {"error state", R"({"sleep_stopped_state":{"Error":{"message":"x"}}})", false},
      {"number", R"({"sleep_stopped_state":5})", false},
      {"unknown variant", R"({"sleep_stopped_state":"Paused"})", false},
      {"no file", "", false},
      {"not a store", "[1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the "no file" case would read the text left by the case before it.
    std::filesystem::remove(file(kPrefsFile));
    if (!c.stored.empty()) seed(kPrefsFile, c.stored);
    build(false);
    EXPECT_EQ(state(), c.restored ? CaptureState{with_reason} : CaptureState{CaptureState::Idle{}});
  }
  // Restoring is silent: neither the restored Stopped nor the fallback Idle is published, and the
  // tray is not touched.
  EXPECT_TRUE(state_events.take().empty());
  EXPECT_TRUE(tray->take().empty());
}

TEST_F(RecordingManagerTest, TheNeighboursItWasGivenAreTheOnesItCallsAndAMissingOneSkipsOnlyItsWork) {
  // The registry holds the fixture's reporter and analytics; the manager is
  // given others, and only those hear from it.
  auto given = neighbours();
  auto own_reporter = std::make_shared<core::testing::RecordingErrorReporter>();
  auto own_analytics = std::make_shared<core::testing::RecordingAnalytics>();
  // Only these two are replaced; the rest of the set still comes from the fixture, so the
  // recorder, prefs and clock used below are the ones the manager works with.
  given.errors = own_reporter;
  given.analytics = own_analytics;
  build_from(std::move(given));
  ASSERT_TRUE(start());
  ASSERT_TRUE(stop());
  (void)run(manager->reset_state());
  // Arms a failure for the next StartCapture. The failed start shows up at the reporter alone: the
  // analytics list below still holds just the event of the earlier stop.
  recorder->fail_next(capture::sim::SimRecorder::Op::StartCapture, core::RecordingError::platform("device busy"));
  ASSERT_FALSE(start());
  EXPECT_EQ(own_analytics->events(), Strings{"desktop_user_stopped_recording"});
  EXPECT_EQ(own_reporter->messages(), Strings{"Failed to start platform recording: Platform error: device busy"});
  EXPECT_TRUE(analytics->events().empty());
  EXPECT_TRUE(reporter->messages().empty());

  // Given none of the optional ones: the recording still runs and is
  // published; the tray, the reminders and the keep-awake are left out and
  // the stop's event is dropped with the analytics warning.
  (void)run(manager->reset_state());
  build_from({});
  (void)state_events.take();
  (void)tray->take();
  // The counter runs on over all managers of this test and the first part has already used it, so
  // the check compares with this value instead of zero.
  const int reminders_before = reminders->started.load();
  ASSERT_TRUE(start(std::nullopt, "bare.m4a"));
  EXPECT_EQ(keep_awake->running.load(), 0);
  ASSERT_TRUE(stop());
  EXPECT_EQ(state_events.take(), (Strings{"Recording", "Stopping", "Stopped"}));
  EXPECT_TRUE(tray->take().empty());
  EXPECT_EQ(reminders->started.load(), reminders_before);
  EXPECT_EQ(logs.count("Mixpanel service unavailable, dropping event 'desktop_user_stopped_recording'"), 1u);
  EXPECT_TRUE(analytics->events().empty());
}

// Follows one start through everything it touches: the returned state, the microphone choice and
// its ranking, the published event, and the helpers that run for as long as the recording does.
TEST_F(RecordingManagerTest, StartPublishesRecordingAndStartsThePerRecordingWork) {
  with_frames();
  build();
  recorder->set_audio_inputs({device("m-1"), device("m-2")});
  auto started = start("s-1");
  ASSERT_TRUE(started);
  const auto& recording = std::get<CaptureState::Recording>(started->value);
  EXPECT_EQ(recording.session_id, "s-1");
  EXPECT_EQ(recording.offline_id, std::nullopt);
  EXPECT_EQ(recording.recording_filepath, recorded(params()));
  // The start time is the fixture clock's own value, which stands still until a test advances it.
  EXPECT_EQ(recording.started_at_unix_ms, 1735787045000);
  // No microphone given, none selected: the synthetic default is chosen and ranked first.
  ASSERT_TRUE(recording.params.microphone);
  EXPECT_EQ(recording.params.microphone->id, "DEFAULT");
  // The choice is written to the ranking even though nobody picked it by hand, so the ranking is
  // no longer empty after a first start.
  EXPECT_EQ(load_audio_mic_rank(prefs), Strings{"DEFAULT"});
  EXPECT_EQ(recorder->started_captures().at(0).microphone, recording.params.microphone);

  // One event and one tray change for the whole start: no intermediate state is published before
  // Recording.
  EXPECT_EQ(state_events.take(), Strings{"Recording"});
  EXPECT_EQ(tray->take(), std::vector<bool>{true});
  EXPECT_EQ(state(), *started);
  // From here each counter must be exactly one, which shows that the start launches each piece of
  // work once. The live transcription also gets the session id that was passed to start().
  EXPECT_TRUE(analyzer.enabled());
  EXPECT_EQ(frames->fallback_clears, 1);
  EXPECT_EQ(recorder->live_transcription_starts(), (std::vector<std::optional<std::string>>{"s-1"}));
  EXPECT_EQ(lifecycle->starts.load(), 1);
  EXPECT_EQ(keep_awake->running.load(), 1);
  EXPECT_EQ(reminders->running.load(), 1);
  EXPECT_EQ(tracker.starts, 1);

  // A second start is refused and publishes nothing.
  auto again = start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display_text(), "A recording session is already in progress.");
  EXPECT_TRUE(state_events.take().empty());
  // Still one call: the refusal comes before the recorder is asked, so the running capture is not
  // disturbed.
  EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), 1u);
}

// Bad parameters are turned down before the capture is tried. Unlike a capture failure, which
// moves the state to Error or Cancelled, they leave the state Idle and publish nothing.
TEST_F(RecordingManagerTest, StartParameterChecks) {
  build();
  auto no_path = params();
  no_path.output_path.clear();
  auto r = run(manager->start_recording(no_path, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "Invalid parameters: output_path must be provided");

  // The output folder's place is a file: the folder cannot be made.
  write_file(dir.path() / "blocked", "x");
  auto blocked = params();
  blocked.output_path = dir.path() / "blocked" / "sub" / "a.m4a";
  r = run(manager->start_recording(blocked, std::nullopt));
  ASSERT_FALSE(r);
  // rfind with position 0 tests for a prefix. Only the fixed beginning is compared, because the
  // rest of the message holds a temporary path and the system's own error text.
  EXPECT_EQ(r.error().display_text().rfind("Invalid parameters: failed to create output directory '", 0), 0u)
      << r.error().display_text();
  EXPECT_TRUE(state_events.take().empty());
  EXPECT_EQ(state(), CaptureState{});

  // System audio only: no microphone is looked for.
  const auto listed = recorder->call_count(capture::sim::SimRecorder::Op::ListAudioInputs);
  const auto rank = load_audio_mic_rank(prefs);
  auto system = params();
  system.audio_sources = records::AudioSources::System;
  ASSERT_TRUE(run(manager->start_recording(system, std::nullopt)));
  // Index 0 is this start: the two refused ones never reached the recorder.
  EXPECT_EQ(recorder->started_captures().at(0).microphone, std::nullopt);
  EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::ListAudioInputs), listed);
  EXPECT_EQ(load_audio_mic_rank(prefs), rank);
}

// The error's text alone decides the outcome, as all three cases fail with the same kind of error.
// Texts about a refused permission end in Cancelled and clear the remembered system audio
// permission; "device busy" ends in Error and leaves it. The microphone permission stays set in
// each case, even when the text names the microphone.
TEST_F(RecordingManagerTest, CaptureFailureEndsInErrorOrCancelledByItsText) {
  struct Case {
    const char* error;
    const char* expected_state;
    bool system_flag_after;
  };
  const Case cases[] = {
      {"microphone permission was denied", "Cancelled", false},
      {"TCC refused", "Cancelled", false},
      {"device busy", "Error", true},
  };
  build();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // Both permissions are granted again for each case, since a Cancelled case clears the system
    // one and would hide what the next case does.
    permissions->state = {.microphone = true, .system = true};
    recorder->fail_next(capture::sim::SimRecorder::Op::StartCapture, core::RecordingError::platform(c.error));
    auto r = start();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), core::RecordingError::platform(c.error));
    EXPECT_EQ(state_events.take(), Strings{c.expected_state});
    EXPECT_EQ(tray->take(), std::vector<bool>{false});
    EXPECT_EQ(permissions->state.system, c.system_flag_after);
    EXPECT_TRUE(permissions->state.microphone);
    // The reporter's list grows over the cases, so the newest entry is the one to read. A start
    // that ends in Cancelled is reported just like one that ends in Error.
    EXPECT_EQ(reporter->messages().back(), std::string("Failed to start platform recording: Platform error: ") + c.error);
  }
  // A failed start leaves a state from which the next start proceeds.
  EXPECT_TRUE(start());
}

// Runs three stops through one manager: a plain one, one asked not to publish Stopping, and one
// whose finalize fails. The helpers are shut down in each, so a failed finalize leaves neither the
// keep-awake nor the analyzer running.
TEST_F(RecordingManagerTest, StopTable) {
  build();
  struct Case {
    const char* name;
    bool emit_stopping;
    bool finalize_fails;
    Strings events;
  };
  const Case cases[] = {
      {"finalized", true, false, {"Stopping", "Stopped"}},
      {"no stopping event", false, false, {"Stopped"}},
      {"finalize fails", true, true, {"Stopping", "Error"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)run(manager->reset_state());
    ASSERT_TRUE(start());
    (void)state_events.take();
    (void)tray->take();
    if (c.finalize_fails) {
      recorder->fail_next(capture::sim::SimRecorder::Op::FinalizeCapture, core::RecordingError::platform("disk gone"));
    }
    auto r = run(manager->stop_recording(std::nullopt, std::nullopt, c.emit_stopping, std::nullopt));
    EXPECT_EQ(r.has_value(), !c.finalize_fails);
    EXPECT_EQ(state_events.take(), c.events);
    // The tray gets one false for each published state: Stopping and Stopped give two, Stopped
    // alone gives one.
    EXPECT_EQ(tray->take(), std::vector<bool>(c.events.size(), false));
    EXPECT_EQ(keep_awake->running.load(), 0);
    EXPECT_FALSE(analyzer.enabled());
    EXPECT_FALSE(stored_sleep_state());
    if (c.finalize_fails) {
      EXPECT_EQ(state(), CaptureState{CaptureState::Error{"Platform error: disk gone"}});
    }
  }
  // All three stops are counted, including the one whose finalize failed.
  EXPECT_EQ(lifecycle->stops.load(), 3);

  // Not recording: refused, nothing published.
  for (int i = 0; i < 2; ++i) {
    auto r = stop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display_text(), "No recording is currently in progress.");
  }
  EXPECT_TRUE(state_events.take().empty());
}

// A recording file that can no longer be written (a full disk) stops the
// recording and keeps the file; other pipeline errors leave it running.
TEST_F(RecordingManagerTest, AFileWriteFailureStopsTheRecordingAndKeepsItsFile) {
  build();
  struct Case {
    const char* error;
    bool stops;
  };
  const Case cases[] = {
      {"recording file write failed: No space left on device", true},
      {"live transcription socket closed", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    (void)run(manager->reset_state());
    auto started = start();
    ASSERT_TRUE(started);
    const auto file = std::get<CaptureState::Recording>(started->value).recording_filepath;
    (void)recorder->send_pipeline_event(core::AudioPipelineEvent{core::AudioPipelineEvent::Error{c.error}});
    // The stop is a reaction to the pipeline event, so it must be polled for. A case that should
    // stop gets up to ten seconds and ends as soon as it does. For the other case, waiting is the
    // only way to see that nothing happens, so it watches for 300 ms.
    const bool stopped = tolvex::testing::eventually([&] {
      settle();
      return std::holds_alternative<CaptureState::Stopped>(state().value);
    }, std::chrono::milliseconds(c.stops ? 10'000 : 300));
    EXPECT_EQ(stopped, c.stops);
    if (c.stops) {
      EXPECT_EQ(std::get<CaptureState::Stopped>(state().value).recording_filepaths,
                std::vector<std::filesystem::path>{file});
    } else {
      // Succeeds only if the recording is still running, and clears the way for the reset and
      // start of a following case.
      ASSERT_TRUE(stop());
    }
  }
}

// The frame uploader's id is not known to the start; the stop reads it and puts it in the Stopped
// state. The earlier segments come first and the recording's own file last. Those segments are
// never written here, so the stop lists them without needing them on disk.
TEST_F(RecordingManagerTest, StoppedStateListsEarlierSegmentsAndTakesTheUploadersOfflineId) {
  with_frames();
  frames->current = "offline-7";
  build();
  auto p = params();
  p.prior_segment_filepaths = {dir.path() / "seg1.m4a", dir.path() / "seg2.m4a"};
  ASSERT_TRUE(run(manager->start_recording(p, std::nullopt)));
  clock->advance(1999ms);
  ASSERT_TRUE(stop(StopReason::MaxRecordingMinutesExceeded));
  auto stopped = std::get<CaptureState::Stopped>(state().value);
  EXPECT_EQ(stopped.recording_filepaths,
            (std::vector<std::filesystem::path>{dir.path() / "seg1.m4a", dir.path() / "seg2.m4a", recorded(p)}));
  EXPECT_EQ(stopped.offline_id, "offline-7");
  EXPECT_EQ(stopped.stop_reason, StopReason::MaxRecordingMinutesExceeded);
  EXPECT_EQ(analytics->events(), Strings{"desktop_user_stopped_recording"});
  // The live transcription is stopped with the same session it was started for, here none.
  EXPECT_EQ(recorder->live_transcription_stops(), (std::vector<std::optional<std::string>>{std::nullopt}));

  // The id went with that recording: the next one does not inherit it.
  EXPECT_EQ(frames->current, std::nullopt);
  ASSERT_TRUE(run(manager->reset_state()));
  ASSERT_TRUE(run(manager->start_recording(params(), std::nullopt)));
  ASSERT_TRUE(stop());
  EXPECT_EQ(std::get<CaptureState::Stopped>(state().value).offline_id, std::nullopt);
}

// The owner is fixed at the start if someone is signed in then. Only a recording started with no
// user falls back to whoever is signed in when it is queued.
TEST_F(RecordingManagerTest, ARecordingIsQueuedUnderTheUserWhoStartedItThroughASignOut) {
  with_queue();
  build();
  user->sign_in("u-1");
  ASSERT_TRUE(start());
  user->sign_out();  // however it happened, the recording stays u-1's
  ASSERT_TRUE(stop());
  ASSERT_TRUE(run(manager->save_recording("Mine")));
  ASSERT_EQ(queue->items.size(), 1u);
  EXPECT_EQ(queue->items[0].owner, "u-1");

  // Started before any user was known: the one signed in at the hand-over.
  user->sign_out();
  // The user is signed out before this build and start, so no owner can be recorded; u-2 signs in
  // only while the recording is running.
  build();
  ASSERT_TRUE(start());
  user->sign_in("u-2");
  ASSERT_TRUE(stop());
  ASSERT_TRUE(run(manager->save_recording("Theirs")));
  ASSERT_EQ(queue->items.size(), 2u);
  EXPECT_EQ(queue->items[1].owner, "u-2");
}

// A Stopped recording restored by the next run goes to the upload queue
// under the user who made it, whoever is signed in then, by a save or by the
// next start's salvage; one stored before owners were kept belongs to the
// user signed in at the hand-over.
TEST_F(RecordingManagerTest, ARestoredStoppedRecordingIsQueuedUnderTheUserWhoMadeIt) {
  with_queue();
  struct Case {
    const char* name;
    bool legacy;    // stored without its owner, as earlier versions did
    bool by_start;  // handed over by the next start's salvage, not a save
    std::string owner;
  };
  const Case cases[] = {
      {"saved", false, false, "u-1"},
      {"salvaged by the next start", false, true, "u-1"},
      {"stored without an owner", true, false, "u-2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case so that index 0 below is the restored recording: a save queues nothing
    // else, and a salvage queues it during the start, before the new recording can be saved.
    queue->items.clear();
    user->sign_in("u-1");
    leave_stopped_recording();
    // Writes the same Stopped state back on its own, which drops the owner stored with it. The
    // next build then finds a recording without one and falls back to u-2.
    if (c.legacy) seed_state(state());
    user->sign_out();
    user->sign_in("u-2");
    build();  // the next run
    ASSERT_EQ(state_name(), "Stopped");
    if (c.by_start) {
      ASSERT_TRUE(start());
      ASSERT_TRUE(stop());
    } else {
      ASSERT_TRUE(run(manager->save_recording("Restored")));
    }
    ASSERT_GE(queue->items.size(), 1u);
    EXPECT_EQ(queue->items[0].owner, c.owner);
    // The start left a second recording, stopped and unsaved. Saving it means the next case begins
    // with nothing pending.
    if (c.by_start) {
      ASSERT_TRUE(run(manager->save_recording("Next")));
    }
    user->sign_out();
  }
}

// From its start until it is saved, deleted or cancelled, a recording is
// kept on disk with its session and owner, and the next run reads it back:
// what it knows of a file an exit cut off.
TEST_F(RecordingManagerTest, AnUnsavedRecordingIsKeptWithItsSessionAndOwnerForTheNextRun) {
  with_queue();
  build();
  user->sign_in("u-1");
  ASSERT_TRUE(start("S", "Standup"));
  // Reads the prefs store directly rather than asking the manager, since the point is what would
  // be on disk if the process ended now.
  auto kept = load_unsaved_recording(prefs);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->recording.session_id, "S");
  EXPECT_EQ(kept->recording.recording_filepath, recorded(params("Standup")));
  EXPECT_EQ(kept->owner, "u-1");
  ASSERT_TRUE(stop());
  EXPECT_EQ(load_unsaved_recording(prefs), kept) << "stopped, not yet saved";

  build();  // the next run
  // The new manager exposes the record as the previous run left it, with the same session, file
  // and owner.
  EXPECT_EQ(manager->previous_unsaved_recording(), kept);

  struct Case {
    const char* name;
    std::function<void()> end;
  };
  // The lambdas reach the manager through the fixture when they are called, so each acts on the
  // recording that its own case has just started.
  const Case cases[] = {
      {"saved", [&] { ASSERT_TRUE(run(manager->save_recording("Standup"))); }},
      {"deleted", [&] { ASSERT_TRUE(run(manager->delete_recording())); }},
      {"cancelled", [&] { run(manager->cancel_recording(StopReason::UserLogOut)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(start("S", "Standup"));
    // A cancel needs a running recording, as cancelling a stopped one ends in Error; save and
    // delete need a stopped one. The name is wrapped in a string_view because comparing two
    // character pointers would compare addresses, not text.
    if (std::string_view(c.name) != "cancelled") {
      ASSERT_TRUE(stop());
    }
    ASSERT_TRUE(load_unsaved_recording(prefs).has_value());
    c.end();
    EXPECT_FALSE(load_unsaved_recording(prefs).has_value());
    ASSERT_TRUE(run(manager->reset_state()));
  }
}

// Follows one recording over a restart. The state read back from the store must equal the live one
// before the restart and the restored one after it; the save then removes the stored copy, so a
// later launch has nothing to restore.
TEST_F(RecordingManagerTest, SleepStoppedStateSurvivesARestartUntilSaved) {
  with_queue();
  leave_stopped_recording();
  const auto stopped = state();
  ASSERT_TRUE(stored_sleep_state());
  EXPECT_EQ(json::from_value<CaptureState>(*stored_sleep_state()).value(), stopped);

  build();  // a restart
  EXPECT_EQ(state(), stopped);
  ASSERT_TRUE(run(manager->save_recording("Weekly")));
  EXPECT_EQ(state(), CaptureState{});
  EXPECT_FALSE(stored_sleep_state());
  // Idle is the only event since the helper drained them, so neither the restart nor the hand-over
  // published a state of its own.
  EXPECT_EQ(state_events.take(), Strings{"Idle"});
  ASSERT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(queue->snapshot()[0].metadata.final_filename, "Weekly");

  // Saving again: already saved, nothing queued.
  ASSERT_TRUE(run(manager->save_recording("Weekly")));
  EXPECT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(logs.count("[RecordingManager] save_recording called but state is Idle — recording already saved"), 1u);
}

// A cancel is a full stop followed by a deletion, which is why Stopping and Stopped are published
// before Cancelled. The stored copy and the frames must go as well, or the deleted recording would
// return at the next launch or still be uploaded in part.
TEST_F(RecordingManagerTest, CancelDeletesTheFileAndForgetsTheRecording) {
  with_frames();
  build();
  ASSERT_TRUE(start(std::string("s-1")));
  (void)state_events.take();
  run(manager->cancel_recording(StopReason::UserLogOut));
  // Its frames go too, so none is sent after the deletion.
  ASSERT_EQ(frames->cleared.size(), 1u);
  EXPECT_EQ(frames->cleared[0].first, std::optional<std::string>("s-1"));
  EXPECT_EQ(state_events.take(), (Strings{"Stopping", "Stopped", "Cancelled"}));
  EXPECT_EQ(state(), CaptureState{CaptureState::Cancelled{"Aborted"}});
  EXPECT_FALSE(std::filesystem::exists(recorded(params())));
  // A missing file alone would also fit one that was never written, so the deletion's log line is
  // checked too.
  EXPECT_EQ(logs.count("Deleted recording file: " + recorded(params()).string()), 1u);
  // The inner stop stored the Stopped state under the cancel's reason; a
  // cancelled recording must not come back at the next launch.
  EXPECT_FALSE(stored_sleep_state());
  build(false);
  // Idle, not Cancelled: how the recording ended is not carried to the next launch.
  EXPECT_EQ(state(), CaptureState{});
}

// The tests learn the outcome of a cancel from the state it leaves. Here the refusal's text
// becomes the Error message, and one line with the reason and that text goes to both the reporter
// and the log.
TEST_F(RecordingManagerTest, CancelWhileIdleEndsInError) {
  build();
  run(manager->cancel_recording(StopReason::UserLogOut));
  EXPECT_EQ(state(), CaptureState{CaptureState::Error{"No recording is currently in progress."}});
  EXPECT_EQ(state_events.take(), Strings{"Error"});
  const std::string line =
      "[RecordingService] Failed to cancel recording: reason=UserLogOut, err=No recording is currently in progress.";
  EXPECT_EQ(reporter->messages(), Strings{line});
  EXPECT_EQ(logs.count(line), 1u);
}

// Both halves end in the same Error state, so the state does not tell what became of the
// recording. The stored copy and the queue do: exactly one of them holds it afterwards.
TEST_F(RecordingManagerTest, CancelWhileStoppedNeverOrphansTheRecording) {
  const std::string not_recording = "No recording is currently in progress.";
  // No upload queue: the stored copy stays, and the next launch restores it.
  leave_stopped_recording();
  const auto stopped = state();
  run(manager->cancel_recording(StopReason::UserLogOut));
  EXPECT_EQ(state(), CaptureState{CaptureState::Error{not_recording}});
  EXPECT_EQ(state_events.take(), Strings{"Error"});
  ASSERT_TRUE(stored_sleep_state());
  build();
  EXPECT_EQ(state(), stopped);

  // With the queue: handed over as a salvage would, the stored copy then cleared.
  with_queue();
  run(manager->cancel_recording(StopReason::UserLogOut));
  EXPECT_EQ(state(), CaptureState{CaptureState::Error{not_recording}});
  ASSERT_EQ(queue->snapshot().size(), 1u);
  const auto& s = std::get<CaptureState::Stopped>(stopped.value);
  EXPECT_EQ(queue->snapshot()[0].source, records::RecordingSource::segmented(s.recording_filepaths));
  // Nobody typed a title, so the name is made from the recording's start time, as for a salvage.
  EXPECT_EQ(queue->snapshot()[0].metadata.final_filename, build_recording_name(s.started_at_unix_ms, clock->utc_now()));
  EXPECT_TRUE(std::filesystem::exists(s.recording_filepaths.back()));
  EXPECT_FALSE(stored_sleep_state());
}

// Takes the save through each refusal in turn and checks that a stopped recording stays as it was
// until an enqueue succeeds.
TEST_F(RecordingManagerTest, SaveRefusalsAndEnqueueFailures) {
  build();
  ASSERT_TRUE(start());
  (void)state_events.take();
  auto r = run(manager->save_recording("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "No recording to save.");
  // The log line gives the state as a number: 1 here for Recording, and 4 further down for Error.
  EXPECT_EQ(logs.count("[RecordingManager] save_recording called but state is Discriminant(1), not Stopped"), 1u);

  ASSERT_TRUE(stop(StopReason::SystemSleep));
  (void)state_events.take();
  const auto stopped = state();

  // No queue registered, then a queue whose store fails: the state stays
  // Stopped, nothing is published, the stored state is kept for a retry.
  r = run(manager->save_recording("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "Platform error: failed to enqueue recording: no upload queue");
  EXPECT_EQ(logs.count("PersistentUploadQueue not found in app state"), 1u);
  // The queue is registered after the manager was built and the next save already uses it, so the
  // manager does not settle on "no queue" at construction.
  with_queue();
  queue->fail_next = "failed to save queue: disk full";
  r = run(manager->save_recording("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(),
            "Platform error: failed to enqueue recording: failed to save queue: disk full");
  // Only the store's failure reaches the reporter. The missing queue before it was logged but not
  // reported, so the list has one entry.
  EXPECT_EQ(reporter->messages(), Strings{"failed to enqueue recording: failed to save queue: disk full"});
  EXPECT_EQ(state(), stopped);
  EXPECT_TRUE(state_events.take().empty());
  EXPECT_TRUE(stored_sleep_state());

  // The retry goes through.
  ASSERT_TRUE(run(manager->save_recording("x")));
  EXPECT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(state_events.take(), Strings{"Idle"});

  // Error and Cancelled hold nothing to save.
  run(manager->cancel_recording(StopReason::UserLogOut));
  r = run(manager->save_recording("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), core::RecordingError::no_recording_to_save());
  EXPECT_EQ(logs.count("[RecordingManager] save_recording called but state is Discriminant(4), not Stopped"), 1u);
}

// Moving the frames to a new session can be done once, so its result has to outlive a failed
// enqueue. The first save therefore writes the new session id into the Stopped state, in memory
// and on disk, and the retry takes it from there.
TEST_F(RecordingManagerTest, ASaveRetryKeepsTheSessionItsFirstAttemptResolved) {
  with_queue();
  with_frames();
  frames->current = "off-1";  // recorded offline: the frames wait under this id
  build();
  ASSERT_TRUE(start());
  ASSERT_TRUE(stop(StopReason::SystemSleep));
  // The first save creates the backend session and moves the frames to it;
  // then the queue's store fails.
  frames->resolution = "s-new";
  queue->fail_next = "failed to save queue: disk full";
  ASSERT_FALSE(run(manager->save_recording("Weekly")));
  const auto after_failure = state();
  const auto* stopped = std::get_if<CaptureState::Stopped>(&after_failure.value);
  ASSERT_NE(stopped, nullptr);
  EXPECT_EQ(stopped->session_id, "s-new");
  ASSERT_TRUE(stored_sleep_state());
  EXPECT_EQ(json::from_value<CaptureState>(*stored_sleep_state()).value(), after_failure);  // survives a restart too
  // The frames are no longer pending: a second resolution would find none.
  frames->resolution.reset();
  ASSERT_TRUE(run(manager->save_recording("Weekly")));
  ASSERT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(queue->snapshot()[0].metadata.session_id, "s-new");
  // One entry for two saves: the retry did not ask the uploader again.
  EXPECT_EQ(frames->resolved_ids, Strings{"off-1"});
}

// A recording continued from earlier segments owns all of their files, so the delete has to remove
// each of them along with the newest one. With nothing stopped it is refused with its own message.
TEST_F(RecordingManagerTest, DeleteRemovesEverySegmentAndTheFrames) {
  with_frames();
  build();
  auto r = run(manager->delete_recording());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display_text(), "No recording to delete.");

  auto p = params();
  p.prior_segment_filepaths = {dir.path() / "seg1.m4a", dir.path() / "seg2.m4a"};
  write_file(dir.path() / "seg1.m4a", "1");
  write_file(dir.path() / "seg2.m4a", "2");
  ASSERT_TRUE(run(manager->start_recording(p, "s-9")));
  ASSERT_TRUE(stop(StopReason::SystemSleep));
  (void)state_events.take();
  std::filesystem::remove(dir.path() / "seg2.m4a");  // already gone: one warning, no failure

  ASSERT_TRUE(run(manager->delete_recording()));
  for (const auto& path : {dir.path() / "seg1.m4a", dir.path() / "seg2.m4a", recorded(p)}) {
    EXPECT_FALSE(std::filesystem::exists(path)) << path;
  }
  ASSERT_EQ(frames->cleared.size(), 1u);
  EXPECT_EQ(frames->cleared[0].first, "s-9");
  EXPECT_EQ(state_events.take(), Strings{"Idle"});
  EXPECT_FALSE(stored_sleep_state());
  std::size_t warnings = 0;
  // The comparison yields a bool that adds 1 for each matching line. Only a part of the text is
  // searched for, since the full line may differ by path and system.
  for (const auto& line : logs.lines()) warnings += line.find("Failed to delete recording file") != std::string::npos;
  EXPECT_EQ(warnings, 1u);
}

// The second reset finds the state Idle already and still publishes it and updates the tray, so a
// listener gets an answer to each reset.
TEST_F(RecordingManagerTest, ResetPublishesIdleAndClearsTheStoredState) {
  seed_state(CaptureState{orphan({dir.path() / "a.m4a"})});
  build();
  ASSERT_TRUE(run(manager->reset_state()));
  ASSERT_TRUE(run(manager->reset_state()));
  EXPECT_EQ(state_events.take(), (Strings{"Idle", "Idle"}));
  EXPECT_EQ(tray->take(), (std::vector<bool>{false, false}));
  EXPECT_FALSE(stored_sleep_state());
  EXPECT_FALSE(run(manager->is_recording()));
}

TEST_F(RecordingManagerTest, AResetsIdleIsPublishedBeforeTheRecordingOfALaterStart) {
  // Every open of the prefs store fails and logs it; the reset's clearing of
  // the stored state is held at that log line while a start runs.
  std::filesystem::create_directories(file(kPrefsFile));
  build();
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = true;
  bool holding = false;
  bool released = false;
  // The hook runs on the thread that logs, so waiting inside it stops the reset exactly at that
  // point. Lines with other text return at once, before the mutex is taken.
  log::set_webview_hook([&](const log::HookLine& line) {
    if (line.line.find("failed to open recording prefs store") == std::string_view::npos) return;
    std::unique_lock lock(mutex);
    // The exchange lets only the first matching line block. Later ones, such as those from the
    // start's own use of the store, pass through; otherwise the start could be held by the hook
    // and the test would prove nothing.
    if (!std::exchange(armed, false)) return;
    holding = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  auto resetting = harness.runtime().spawn(manager->reset_state());
  {
    // The start must not be spawned before the reset is really held, or the order under test would
    // be left to chance. The time limit turns a reset that never logs into a failure instead of a
    // hang.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return holding; }));
  }
  auto starting = harness.runtime().spawn(manager->start_recording(params(), std::nullopt));
  // Time for a start that is not held back to publish Recording.
  (void)host::testing::eventually([&] { return recorder->call_count(capture::sim::SimRecorder::Op::StartCapture) > 0; },
                                  300ms);
  {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  EXPECT_TRUE(join(resetting).has_value());
  EXPECT_TRUE(join(starting).has_value());
  // The hook refers to local variables of this test, so it is removed before they go out of scope.
  log::set_webview_hook({});
  EXPECT_EQ(state_name(), "Recording");
  EXPECT_EQ(state_events.take(), (Strings{"Idle", "Recording"}));
}

// Only a file that exists and has content is worth uploading. In all four cases the orphan is
// dropped from the store and Idle is published before Recording; the cases differ only in whether
// an item is queued.
TEST_F(RecordingManagerTest, StartSalvagesAnOrphanedRecordingWithData) {
  struct Case {
    const char* name;
    bool write;
    std::string content;
    bool empty_list;
    std::size_t items;
  };
  const Case cases[] = {
      {"file with data", true, "data", false, 1},
      {"empty file", true, "", false, 0},
      {"missing file", false, "", false, 0},
      {"no paths", false, "", true, 0},
  };
  with_queue();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir.path() / "orphan.m4a";
    // Clears the file of the case before, which "missing file" and "no paths" would otherwise
    // find.
    std::filesystem::remove(path);
    if (c.write) write_file(path, c.content);
    queue->items.clear();
    seed_state(CaptureState{orphan(c.empty_list ? std::vector<std::filesystem::path>{} : std::vector{path})});
    build();
    ASSERT_TRUE(start(std::nullopt, std::string(c.name) + ".m4a"));
    EXPECT_EQ(state_events.take(), (Strings{"Idle", "Recording"}));
    const auto items = queue->snapshot();
    ASSERT_EQ(items.size(), c.items);
    if (c.items == 1) {
      const auto& item = items[0];
      // The name comes from the orphan's own start time, and the session id is the one stored with
      // it, not that of the recording now starting.
      EXPECT_EQ(item.metadata.final_filename, "recording_Jan_02_2025_03_04_05");
      EXPECT_EQ(item.metadata.session_id, "s-old");
      EXPECT_EQ(item.source, records::RecordingSource::segmented({path}));
    }
    EXPECT_FALSE(stored_sleep_state());
    (void)stop();
    (void)state_events.take();
  }
}

// A start does not depend on the salvage. When the hand-over fails the file stays on disk and the
// stored state is still cleared, unlike after a failed save by hand, which keeps it for a retry.
TEST_F(RecordingManagerTest, AFailedSalvageAtStartIsReportedOnceAndTheStartGoesOn) {
  const auto path = dir.path() / "orphan.m4a";
  write_file(path, "data");
  struct Case {
    const char* name;
    bool queue;
    std::string reported;  // the one report's beginning
  };
  // The order matters: once the queue is registered it stays for the rest of the test, so the case
  // without one has to run first.
  const Case cases[] = {
      {"no upload queue", false, "failed to enqueue recording: no upload queue (files left on disk: "},
      {"the queue's store fails", true, "failed to enqueue recording: failed to save queue: disk full"},
  };
  std::size_t reports = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.queue) {
      with_queue();
      queue->fail_next = "failed to save queue: disk full";
    }
    seed_state(CaptureState{orphan({path})});
    build();
    ASSERT_TRUE(start(std::nullopt, std::string(c.name) + ".m4a"));
    EXPECT_EQ(state_name(), "Recording");
    const auto messages = reporter->messages();
    // The reporter keeps the earlier case's message, so the check is that the list grew by exactly
    // one.
    ASSERT_EQ(messages.size(), reports + 1);
    EXPECT_TRUE(messages.back().starts_with(c.reported)) << messages.back();
    reports = messages.size();
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_FALSE(stored_sleep_state());
    (void)stop();
  }
}

// Follows the choice of microphone from the default flag to the ranking and on to the recorder.
// The list is the synthetic "DEFAULT" entry followed by the recorder's devices, so m-1 is at index
// 1 and m-2 at index 2.
TEST_F(RecordingManagerTest, MicrophoneListAndAudioInput) {
  build();
  recorder->set_audio_inputs({device("m-1"), device("m-2", true)});
  auto list = run(manager->list_audio_inputs()).value();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].id, "DEFAULT");
  EXPECT_EQ(list[0].name, "Default");
  EXPECT_FALSE(list[0].is_selected);
  EXPECT_TRUE(list[2].is_selected);  // flagged default by the recorder

  // While idle the choice only moves the ranking; the recorder is not told.
  ASSERT_TRUE(run(manager->set_audio_input("m-1")));
  ASSERT_TRUE(run(manager->set_audio_input(std::nullopt)));
  // Passing no device leaves the ranking alone, so m-1 remains its only entry.
  EXPECT_EQ(load_audio_mic_rank(prefs), Strings{"m-1"});
  EXPECT_EQ(recorder->selected_audio_input(), std::nullopt);
  EXPECT_EQ(logs.count("set_audio_input: device_id=Some(\"m-1\")"), 1u);
  EXPECT_EQ(logs.count("set_audio_input: device_id=None"), 1u);
  list = run(manager->list_audio_inputs()).value();
  // The ranking now outweighs the recorder's default flag, which m-2 still carries.
  EXPECT_TRUE(list[1].is_selected);
  EXPECT_FALSE(list[2].is_selected);

  // While recording the recorder gets the device; "DEFAULT" means none.
  ASSERT_TRUE(start());
  EXPECT_EQ(recorder->started_captures().at(0).microphone->id, "m-1");
  ASSERT_TRUE(run(manager->set_audio_input("DEFAULT")));
  // The outer optional says whether the recorder was told at all, the inner one which device it
  // was told. An engaged outer with an empty inner means it was told to use none in particular,
  // which differs from the plain nullopt seen while idle.
  EXPECT_EQ(recorder->selected_audio_input(), std::optional<std::optional<std::string>>(std::in_place));
  // The newest choice goes to the front and the earlier one moves down, so the order is from
  // latest to oldest.
  EXPECT_EQ(load_audio_mic_rank(prefs), (Strings{"DEFAULT", "m-1"}));
  ASSERT_TRUE(run(manager->set_audio_input("m-2")));
  EXPECT_EQ(recorder->selected_audio_input(), std::optional<std::optional<std::string>>("m-2"));

  recorder->fail_next(capture::sim::SimRecorder::Op::ListAudioInputs, core::RecordingError::platform("no endpoints"));
  EXPECT_EQ(run(manager->list_audio_inputs()).error().display_text(), "Platform error: no endpoints");
}

TEST_F(RecordingManagerTest, ListsPassThroughWithoutWaitingForTheState) {
  build();
  recorder->set_windows({records::WindowListEntry{.id = 3, .title = "t", .app_name = "a", .app_pid = 9}});
  ASSERT_TRUE(start());
  // A stop holds the state lock while its finalize waits.
  auto release = recorder->hold_next(capture::sim::SimRecorder::Op::FinalizeCapture);
  auto stopping = harness.runtime().spawn(manager->stop_recording(true, std::nullopt));
  settle();
  // The finalize is still held at this point and is released only further down. If a list needed
  // the state lock, this call would never return.
  EXPECT_EQ(run(manager->list_windows()).value().size(), 1u);
  EXPECT_TRUE(run(manager->list_displays()).value().empty());
  (void)release.send(true);
  settle();
  EXPECT_TRUE(join(stopping).has_value());
}

// Covers ordinary, negative and out-of-range start times. The current time is passed in, so the
// fallback can be checked against a fixed date.
TEST(RecordingName, FormatsTheStartInUtcAndFallsBackToNow) {
  const auto now = runtime::SystemTime(std::chrono::sys_days(std::chrono::year(2026) / 3 / 4).time_since_epoch());
  EXPECT_EQ(build_recording_name(1735787045678, now), "recording_Jan_02_2025_03_04_05");
  // One millisecond before the epoch is rounded down to the whole second before it, 23:59:59 on
  // the last day of 1969. Rounding towards zero would give midnight of 1970 instead.
  EXPECT_EQ(build_recording_name(-1, now), "recording_Dec_31_1969_23_59_59");
  // This count lies beyond any date that can be formatted, so the given current time is used:
  // midnight on 4 March 2026.
  EXPECT_EQ(build_recording_name(std::numeric_limits<std::int64_t>::max(), now), "recording_Mar_04_2026_00_00_00");
  EXPECT_EQ(format_start_time(1735787045678, now), "2025-01-02T03:04:05.678000+00:00");
  EXPECT_EQ(format_start_time(std::numeric_limits<std::int64_t>::min(), now), "2026-03-04T00:00:00.000000+00:00");
}

// ---------------------------------------------------------------------------
// Hand-over to the upload queue

struct HandOverTest : ManagerFixture {
  HandOverTest() { with_queue(); }
  struct Input {
    std::optional<std::string> metadata_session;
    std::optional<std::string> metadata_offline;
    std::optional<std::string> session;
    std::optional<std::string> offline;
  };
  // Makes one hand-over and returns the item it queued. The metadata starts out with a group and a
  // calendar id of its own, which shows whether the parameters replace, clear or leave such
  // fields. The queue is emptied first, so index 0 is this call's item; if nothing was queued, an
  // empty item is returned and the failed expectation above explains why.
  records::QueueItem hand_over(const Input& in, std::optional<std::string> group = std::nullopt) {
    records::RecordingMetadata meta;
    meta.session_id = in.metadata_session;
    meta.offline_id = in.metadata_offline;
    meta.user_event_group_id = "from-metadata";
    meta.calendar_event_id = "cal-1";
    records::StartRecordingParams p;
    p.user_event_group_id = std::move(group);
    queue->items.clear();
    auto r = run(manager->prepare_and_add_recording_to_upload_queue({dir.path() / "a.m4a"}, "Name",
                                                                    1735787045678, meta, in.session, in.offline, p));
    EXPECT_TRUE(r.added.has_value());
    auto items = queue->snapshot();
    EXPECT_EQ(items.size(), 1u);
    return items.empty() ? records::QueueItem{} : items[0];
  }
};

// The session is taken from the metadata, then from the input. Failing both, an offline id is
// resolved: the input's, or else the uploader's current one. With "in-o" resolving to "new", the
// session is "new" and "meta-o" stays as offline id; if it does not resolve, there is no session
// and "in-o" replaces "meta-o". With an uploader but no candidate, the metadata's offline id is
// cleared rather than tried.
TEST_F(HandOverTest, SessionResolution) {
  struct Case {
    const char* name;
    bool uploader;
    std::optional<std::string> current;
    std::optional<std::string> resolution;
    Input input;
    std::optional<std::string> session;
    std::optional<std::string> offline;
    Strings resolved;
  };
  const Case cases[] = {
      {"no uploader", false, {}, {}, {{}, "meta-o", {}, "in-o"}, {}, "meta-o", {}},
      {"metadata session wins", true, "cur", "new", {"meta-s", "meta-o", "in-s", "in-o"}, "meta-s", "meta-o", {}},
      {"input session", true, "cur", "new", {{}, "meta-o", "in-s", "in-o"}, "in-s", "meta-o", {}},
      {"offline id resolved", true, "cur", "new", {{}, "meta-o", {}, "in-o"}, "new", "meta-o", {"in-o"}},
      {"offline id unresolved", true, "cur", {}, {{}, "meta-o", {}, "in-o"}, {}, "in-o", {"in-o"}},
      {"uploader's current session", true, "cur", {}, {{}, {}, {}, {}}, {}, "cur", {"cur"}},
      {"no candidate", true, {}, {}, {{}, "meta-o", {}, {}}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.uploader) with_frames();  // registered once; the first case runs without
    frames->current = c.current;
    frames->resolution = c.resolution;
    // The fake adds to this list at each resolution, so it is emptied to show only what this case
    // asked for.
    frames->resolved_ids.clear();
    build();
    auto item = hand_over(c.input);
    EXPECT_EQ(item.metadata.session_id, c.session);
    EXPECT_EQ(item.metadata.offline_id, c.offline);
    EXPECT_EQ(frames->resolved_ids, c.resolved);
  }
}

TEST_F(HandOverTest, MetadataFields) {
  build();
  auto item = hand_over({}, "group-1");
  EXPECT_EQ(item.source, records::RecordingSource::segmented({dir.path() / "a.m4a"}));
  EXPECT_EQ(item.metadata.user_event_group_id, "group-1");
  EXPECT_EQ(item.metadata.calendar_event_id, "cal-1");
  EXPECT_EQ(item.metadata.start_time, "2025-01-02T03:04:05.678000+00:00");
  // The end is the clock's current time and the start is the value passed in. The fixture's clock
  // stands at the full second, so the end falls 678 ms before the start in this test.
  EXPECT_EQ(item.metadata.end_time, "2025-01-02T03:04:05.000000+00:00");
  EXPECT_EQ(item.metadata.final_filename, "Name");
  EXPECT_EQ(item.metadata.user_set_title, std::nullopt);

  // Parameters without a group clear the metadata's; a pending title is used and kept.
  manager->set_pending_title(PendingTitle{"Team \"sync\"", "other-session"});
  item = hand_over({});
  EXPECT_EQ(item.metadata.user_event_group_id, std::nullopt);
  EXPECT_EQ(item.metadata.user_set_title, "Team \"sync\"");
  EXPECT_TRUE(manager->pending_title());
  EXPECT_EQ(logs.count(R"([pending_title] using pending title "Team \"sync\"" for upload queue metadata)"), 1u);

  // A start empties the pending title.
  ASSERT_TRUE(start());
  EXPECT_FALSE(manager->pending_title());
}

// The result says whether a failure was already reported, so a caller can avoid reporting it
// twice. An empty list is refused before the queue is touched and left unreported; a failing store
// is reported here and flagged as such.
TEST_F(HandOverTest, NoFilesNoQueueAndStoreFailure) {
  build();
  auto r = run(manager->prepare_and_add_recording_to_upload_queue({}, "n", 0, {}, {}, {}, {}));
  EXPECT_EQ(r.added.error().message(), "no recording files");
  EXPECT_FALSE(r.failure_reported);
  EXPECT_EQ(logs.count("[RecordingManager] prepare_and_add_recording_to_upload_queue called with no file paths"), 1u);
  EXPECT_EQ(queue->calls, 0);

  queue->fail_next = "failed to save queue: denied";
  r = run(manager->prepare_and_add_recording_to_upload_queue({"a"}, "n", 0, {}, {}, {}, {}));
  EXPECT_EQ(r.added.error().message(), "failed to save queue: denied");
  EXPECT_TRUE(r.failure_reported);
  EXPECT_EQ(reporter->messages(), Strings{"failed to enqueue recording: failed to save queue: denied"});
}

// ---------------------------------------------------------------------------
// Callbacks and the maximum-length check

struct MaxDurationTest : ManagerFixture {
  // Feeds one small block of 160 samples, as the capture would. This call is what makes the
  // manager look at the elapsed time.
  void chunk() { manager->on_pcm_chunk(16000, 1, std::vector<std::int16_t>(160, 1)); }
  void at_minutes(std::int64_t total_minutes) {
    // Works out how far the clock has moved from its starting value and advances it by the
    // difference, so the argument is a total and not a step. Going from 49 to 50, for instance,
    // advances it by one minute.
    const auto now = clock->utc_now() - runtime::SystemTime(std::chrono::milliseconds(1735787045000));
    clock->advance(std::chrono::minutes(total_minutes) - now);
  }
};

// With the plan known, most minutes need no watcher. At 49 none starts; at 50 the first one does,
// as no warning has been given. At 55 the warning is marked, so none is needed; at 60 and 61 the
// limit is reached and each minute starts one more.
TEST_F(MaxDurationTest, KnownPlanStartsTheWatcherNearAndAtTheLimit) {
  build();
  ASSERT_TRUE(start());
  // This serial identifies the recording in calls about its maximum length; calls bearing another
  // recording's serial are refused.
  const RecordingSerial recording = manager->max_duration().recording;
  ASSERT_TRUE(manager->set_max_duration_plan(recording, 0));
  struct Step {
    std::int64_t minute;
    bool warned;
    std::size_t watchers;  // started so far
  };
  const Step steps[] = {{49, false, 0}, {50, false, 1}, {55, true, 1}, {60, true, 2}, {61, true, 3}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.minute);
    if (s.warned) manager->mark_max_duration_warned(recording);
    at_minutes(s.minute);
    chunk();
    settle();
    EXPECT_EQ(watcher->count(), s.watchers);
  }
  EXPECT_EQ(watcher->calls[1].plan, 0);
  EXPECT_EQ(watcher->calls[1].minutes, 60u);
  EXPECT_TRUE(watcher->calls[1].warned);
  // All five chunks reach the analyzer, 800 samples in total, whether or not they started a
  // watcher.
  EXPECT_EQ(analyzer.pushed, 5u * 160u);
}

// With no plan known, a watcher is started even in the first minute, so the many chunks that
// arrive each second must not start one each. Two limits do that: one watcher in flight at a time,
// and one for each minute value.
TEST_F(MaxDurationTest, UnknownPlanStartsOneWatcherAtATimeAndOnePerMinute) {
  build();
  ASSERT_TRUE(start());
  watcher->hold.arm();
  for (int i = 0; i < 1000; ++i) chunk();
  settle();
  EXPECT_EQ(watcher->count(), 1u);
  EXPECT_TRUE(manager->max_duration().watcher_in_flight);

  // Still in flight a minute later: no second watcher.
  at_minutes(1);
  chunk();
  settle();
  EXPECT_EQ(watcher->count(), 1u);

  // Once it ended, the next minute value starts one again, and only one.
  watcher->hold.release();
  settle();
  EXPECT_FALSE(manager->max_duration().watcher_in_flight);
  for (int i = 0; i < 10; ++i) chunk();
  settle();
  EXPECT_EQ(watcher->count(), 2u);
  // The chunk that came at minute 1 while the first watcher was busy did not use that minute up,
  // so the second watcher still starts for it.
  EXPECT_EQ(watcher->calls[1].minutes, 1u);
  EXPECT_EQ(watcher->calls[1].plan, kNoPlanKnown);
}

// A watcher can outlive the recording it was started for. It carries that recording's serial, and
// the manager compares it with the current one before acting, so a late watcher can neither change
// nor stop the next recording.
TEST_F(MaxDurationTest, AWatcherLeftFromOneRecordingDoesNothingToTheNext) {
  build();
  ASSERT_TRUE(start());
  watcher->hold.arm();
  chunk();
  settle();
  ASSERT_EQ(watcher->count(), 1u);
  const RecordingSerial first = watcher->calls[0].recording;
  EXPECT_EQ(first, manager->max_duration().recording);
  ASSERT_TRUE(stop());
  (void)run(manager->reset_state());
  ASSERT_TRUE(start(std::nullopt, "next"));
  const MaxDurationRecord fresh = manager->max_duration();
  EXPECT_NE(fresh.recording, first);
  EXPECT_FALSE(fresh.watcher_in_flight);  // the first one's watcher still runs, but not for this one

  // The first recording's watcher goes on: none of its acts reach the second.
  EXPECT_FALSE(manager->set_max_duration_plan(first, 0));
  EXPECT_FALSE(manager->mark_max_duration_warned(first));
  // A recording is running, yet the answer is that none is, because the serial belongs to the
  // earlier one.
  auto stopped = run(manager->stop_at_max_duration(first));
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), core::RecordingError::not_recording());
  watcher->hold.release();
  settle();
  // The whole record is compared: the late watcher's end must not clear or change anything kept
  // for the second recording either.
  EXPECT_EQ(manager->max_duration(), fresh);
  EXPECT_EQ(state_name(), "Recording");

  // The second recording's own watcher stops it.
  chunk();
  settle();
  ASSERT_EQ(watcher->count(), 2u);
  EXPECT_EQ(watcher->calls[1].recording, fresh.recording);
  ASSERT_TRUE(run(manager->stop_at_max_duration(fresh.recording)));
  const auto state_after = state();
  const auto* s = std::get_if<CaptureState::Stopped>(&state_after.value);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->stop_reason, StopReason::MaxRecordingMinutesExceeded);
}

// Both callbacks are tried before a recording, during a held stop and, for the chunk, after it.
// They are called on the test's own thread while the stop waits for a release that comes later, so
// they must return without waiting for the state.
TEST_F(MaxDurationTest, NoWatcherOutsideARecordingOrWhileAStopHoldsTheState) {
  build();
  chunk();
  manager->on_pipeline_progress();
  ASSERT_TRUE(start());
  auto release = recorder->hold_next(capture::sim::SimRecorder::Op::FinalizeCapture);
  auto stopping = harness.runtime().spawn(manager->stop_recording(true, std::nullopt));
  settle();
  chunk();
  manager->on_pipeline_progress();
  settle();
  EXPECT_EQ(watcher->count(), 0u);
  (void)release.send(true);
  settle();
  EXPECT_TRUE(join(stopping).has_value());
  chunk();
  settle();
  EXPECT_EQ(watcher->count(), 0u);
}

// The line is counted once over two calls: the second release finds nothing left to signal and is
// harmless to repeat.
TEST_F(MaxDurationTest, ReleasingTwiceLogsBothLines) {
  build();
  ASSERT_TRUE(start());
  run(manager->release_sleep_prevention());
  run(manager->release_sleep_prevention());
  EXPECT_EQ(logs.count("[RecordingManager] Releasing idle sleep prevention - signaling keep-awake thread"), 1u);
  EXPECT_EQ(keep_awake->running.load(), 0);
}

// ---------------------------------------------------------------------------
// Races

TEST_F(RecordingManagerTest, ASaveDuringTheSalvageOfAStartDoesNotQueueTheRecordingTwice) {
  with_queue();
  leave_stopped_recording();
  // From here the queue's add waits, which keeps the start in the middle of its salvage while the
  // save is spawned.
  queue->hold.arm();
  auto starting = harness.runtime().spawn(manager->start_recording(params("next"), std::nullopt));
  settle();
  ASSERT_EQ(queue->calls, 1);  // the salvage waits inside the queue's add
  auto saving = harness.runtime().spawn(manager->save_recording("by hand"));
  settle();
  queue->hold.release();
  settle();
  EXPECT_TRUE(join(starting).has_value());
  EXPECT_TRUE(join(saving).has_value());
  EXPECT_EQ(queue->snapshot().size(), 1u);
  // The one item bears the name made from the start time, not "by hand", so the salvage queued it.
  // The save still succeeds although it added nothing.
  EXPECT_EQ(queue->snapshot()[0].metadata.final_filename, "recording_Jan_02_2025_03_04_05");
  EXPECT_EQ(state_name(), "Recording");
}

// The delete has to let go of the state before it waits for the frame clean-up, or the start below
// could not go through. It also has to have published its Idle by then, since doing so afterwards
// would overwrite the new recording's state and end its reminders.
TEST_F(RecordingManagerTest, ADeleteDoesNotResetARecordingStartedWhileItRan) {
  with_queue();
  with_frames();
  leave_stopped_recording();
  frames->hold_clear.arm();
  auto deleting = harness.runtime().spawn(manager->delete_recording());
  settle();
  ASSERT_EQ(frames->cleared.size(), 1u);  // waits in the frame clean-up
  ASSERT_TRUE(start(std::nullopt, "next"));
  frames->hold_clear.release();
  settle();
  EXPECT_TRUE(join(deleting).has_value());
  EXPECT_EQ(state_name(), "Recording");
  EXPECT_EQ(reminders->running.load(), 1);
  EXPECT_EQ(state_events.take(), (Strings{"Idle", "Recording"}));
}

// The reverse of the salvage race: here the save comes first and is held inside the queue. The
// start must wait for it, and then finds nothing to salvage, so the recording is queued once and
// under the name given by hand.
TEST_F(RecordingManagerTest, AStartWaitsForASaveHoldingTheState) {
  with_queue();
  leave_stopped_recording();
  queue->hold.arm();
  auto saving = harness.runtime().spawn(manager->save_recording("by hand"));
  settle();
  auto starting = harness.runtime().spawn(manager->start_recording(params("next"), std::nullopt));
  settle();
  EXPECT_EQ(recorder->call_count(capture::sim::SimRecorder::Op::StartCapture), 1u);  // only the first recording's
  queue->hold.release();
  settle();
  EXPECT_TRUE(join(saving).has_value());
  EXPECT_TRUE(join(starting).has_value());
  EXPECT_EQ(queue->snapshot().size(), 1u);
  EXPECT_EQ(queue->snapshot()[0].metadata.final_filename, "by hand");
  EXPECT_EQ(state_events.take(), (Strings{"Idle", "Recording"}));
}

// Running counts the loops alive now and started counts all that ever began. After the setting is
// switched off, the second recording leaves started at 1, so no loop began even briefly. The
// manager is not rebuilt in between: the setting is read at each start.
TEST_F(RecordingManagerTest, ReminderLoopFollowsTheSettingAndEndsWithTheRecording) {
  build();
  ASSERT_TRUE(start());
  EXPECT_EQ(reminders->running.load(), 1);
  ASSERT_TRUE(run(manager->stop_recording(true, std::nullopt)));
  EXPECT_EQ(reminders->running.load(), 0);

  ASSERT_TRUE(settings->set_app_setting("recording_reminder_notifications", json::Value(false)));
  (void)run(manager->reset_state());
  ASSERT_TRUE(start(std::nullopt, "b.m4a"));
  EXPECT_EQ(reminders->started.load(), 1);
  EXPECT_EQ(logs.count("[RecordingManager] Recording reminders disabled; skipping reminder loop"), 1u);
}

}  // namespace
}  // namespace tolvex::recording
