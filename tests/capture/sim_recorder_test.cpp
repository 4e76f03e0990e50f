/*
 * Drives the simulated recorder through its coroutine calls and pins down how a capture starts,
 * fails, waits and ends. A test gets its own runtime, temporary folder and recorder, and blocks on
 * one call at a time, except where a held call has to run in the background. Failures, holds and
 * canned answers are armed on the recorder before the call they are meant for. The call counts and
 * recorded lists then show what the recorder kept of each call.
 */
#include "capture/sim/sim_recorder.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "runtime/executor.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tolvex::capture::sim {
namespace {

using Op = SimRecorder::Op;

struct SimRecorderTest : ::testing::Test {
  runtime::Runtime rt{{.worker_threads = 2, .blocking_threads = 1}};
  tolvex::testing::TempDir dir;
  SimRecorder recorder;

  records::StartRecordingParams params(std::string name) {
    records::StartRecordingParams p;
    p.output_path = dir.path() / name;
    return p;
  }
  template <class T>
  T run(runtime::Awaitable<T> body) {
    // block_on wraps the body's own answer in a second result. Only the runtime's layer is checked
    // and removed here, so a test still sees whether the recorder itself succeeded.
    auto r = rt.block_on(std::move(body));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

TEST_F(SimRecorderTest, EachRecordingIsARealNonEmptyFile) {
  recorder.set_finalized_metadata({.session_id = "s-1"});
  auto path = run(recorder.start_capture(params("one")));
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(*path, dir.path() / "one.m4a");  // the extension added, as the recorder does
  EXPECT_TRUE(recorder.capturing());

  auto again = run(recorder.start_capture(params("two")));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display_text(), "Platform error: capture already running");

  auto finished = run(recorder.finalize_capture());
  ASSERT_TRUE(finished.has_value());
  EXPECT_EQ(finished->file_path, *path);
  EXPECT_EQ(finished->metadata.session_id, "s-1");
  EXPECT_TRUE(std::filesystem::is_regular_file(*path));
  EXPECT_GT(std::filesystem::file_size(*path), 0u);
  EXPECT_FALSE(recorder.capturing());

  auto none = run(recorder.finalize_capture());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().display_text(), "Platform error: no capture running");
  // The refused start of "two" is not listed; only the capture that really began counts.
  EXPECT_EQ(recorder.started_captures().size(), 1u);
}

TEST_F(SimRecorderTest, ScriptedFailureHitsOnlyTheNextCall) {
  recorder.fail_next(Op::StartCapture, core::RecordingError::platform("microphone permission denied"));
  auto failed = run(recorder.start_capture(params("a.m4a")));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), core::RecordingError::platform("microphone permission denied"));
  // A scripted failure leaves no file behind, and the same path can be used by the retry on the
  // next line.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.m4a"));
  EXPECT_TRUE(run(recorder.start_capture(params("a.m4a"))).has_value());

  recorder.fail_next(Op::FinalizeCapture, core::RecordingError::platform("encoder failed"));
  EXPECT_FALSE(run(recorder.finalize_capture()).has_value());
  EXPECT_FALSE(recorder.capturing());  // a failed finalize still ends the capture

  recorder.set_audio_inputs({{.id = "mic-1", .name = "Mic", .is_selected = false, .is_default = true}});
  recorder.fail_next(Op::ListAudioInputs, core::RecordingError::platform("enumeration failed"));
  EXPECT_FALSE(run(recorder.list_audio_inputs()).has_value());
  auto inputs = run(recorder.list_audio_inputs());
  ASSERT_TRUE(inputs.has_value());
  EXPECT_EQ(inputs->size(), 1u);
  // The count covers the call that failed as well as the one that succeeded: 1 + 1 = 2.
  EXPECT_EQ(recorder.call_count(Op::ListAudioInputs), 2u);
}

TEST_F(SimRecorderTest, HeldCallWaitsForTheRelease) {
  (void)run(recorder.start_capture(params("held.m4a")));
  // The hold has to be in place before the call is spawned, or finalize could run through without
  // stopping.
  auto release = recorder.hold_next(Op::FinalizeCapture);
  // Spawned rather than passed to run(), which would block this thread before it could reach the
  // release below.
  auto task = rt.spawn(recorder.finalize_capture());
  // The held call has been entered but not finished.
  testing::eventually([&] { return recorder.call_count(Op::FinalizeCapture) != 0; });
  EXPECT_EQ(recorder.call_count(Op::FinalizeCapture), 1u);
  EXPECT_TRUE(recorder.capturing());
  release.send(true);
  auto finished = task.wait_blocking();
  ASSERT_TRUE(finished.has_value());
  EXPECT_TRUE(finished->has_value());
  EXPECT_FALSE(recorder.capturing());
}

TEST_F(SimRecorderTest, ObservesInputLiveTranscriptionAndEvents) {
  // Two optionals are nested here. An empty outer one means no input was ever set; an outer one
  // holding nullopt means the call was made with no device.
  EXPECT_FALSE(recorder.selected_audio_input().has_value());
  EXPECT_TRUE(run(recorder.set_audio_input(std::nullopt)).has_value());
  ASSERT_TRUE(recorder.selected_audio_input().has_value());
  EXPECT_EQ(*recorder.selected_audio_input(), std::nullopt);
  EXPECT_TRUE(run(recorder.set_audio_input("mic-2")).has_value());
  EXPECT_EQ(recorder.selected_audio_input(), std::optional<std::optional<std::string>>("mic-2"));

  EXPECT_FALSE(run(recorder.pipeline_stats()).has_value());
  recorder.set_pipeline_stats(core::AudioPipelineStats{.mic_active_frames = 3, .sys_active_frames = 4});
  EXPECT_EQ(run(recorder.pipeline_stats())->sys_active_frames, 4u);

  recorder.fail_next(Op::StopLiveTranscription, core::RecordingError::platform("x"));
  EXPECT_FALSE(run(recorder.stop_live_transcription("s-9")).has_value());
  // The session id is recorded even though the stop itself was scripted to fail.
  EXPECT_EQ(recorder.live_transcription_stops(), (std::vector<std::optional<std::string>>{"s-9"}));

  auto rx = run(recorder.subscribe_pipeline_events());
  // The subscription comes first, so the event has a receiver and the send answers 1.
  EXPECT_EQ(recorder.send_pipeline_event({core::AudioPipelineEvent::Warning{"w"}}), 1u);
  auto event = rt.block_on(rx.recv());
  ASSERT_TRUE(event.has_value());
  ASSERT_TRUE(event->has_value());
  EXPECT_TRUE(std::holds_alternative<core::AudioPipelineEvent::Warning>((*event)->value));
}

}  // namespace
}  // namespace tolvex::capture::sim
