// A recording with live transcription against the local service: the file,
// the live stream's packets and the frame uploader's frames.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/live_transcription.h"
#include "audio/network_sink.h"
#include "audio/pending_transcription_ends.h"
#include "backend/fixture.h"
#include "capture/recorder.h"
#include "platform/sim/audio.h"
#include "runtime/manual_clock.h"
#include "support/decoded_audio.h"
#include "support/eventually.h"
#include "support/fake_frame_uploader.h"
#include "support/tones.h"

namespace tolvex::capture {
namespace {

using namespace std::chrono_literals;

// Counts the frames it is handed.
class CountingConsumer final : public audio::AudioConsumer {
 public:
  runtime::Awaitable<Result<void>> process(const audio::ProcessedFrame&) override {
    ++frames;
    co_return Result<void>{};
  }
  std::string name() const override { return "frame-upload"; }
  runtime::Awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  // Atomic because the test thread reads it while runtime tasks may be adding to it.
  std::atomic<int> frames{0};
};

struct RecorderLiveTest : backend::testing::BackendFixture {
  std::shared_ptr<runtime::ManualClock> clock = std::make_shared<runtime::ManualClock>();

  RecorderLiveTest() { runtime::set_clock(clock); }
  // The runtime is shut down before the manual clock is removed, so its tasks don't see the clock
  // change under them.
  ~RecorderLiveTest() override {
    harness.runtime().shutdown();
    runtime::set_clock(nullptr);
  }

  // A missing session or count reads as 0, so callers can poll before the first packet has
  // arrived.
  std::uint64_t live_packets() {
    auto live = service().live("s-live");
    if (!live) return 0;
    return (*live)["packets"].as_u64().value_or(0);
  }
};

TEST_F(RecorderLiveTest, TenSecondsGiveTheFileTwoHundredFiftyPacketsAndAThousandFrames) {
  ASSERT_TRUE(service().seed_session(json::Object{{"id", "s-live"}}));
  sign_in();
  app.manage<audio::LiveTranscriptionBackend>(tolvex::app::make_live_transcription_backend(api, auth));
  auto ends = std::make_shared<audio::PendingTranscriptionEnds>();
  app.manage(ends);
  auto uploader = std::make_shared<tolvex::testing::FakeFrameUploader>();
  auto frames = std::make_shared<CountingConsumer>();
  uploader->sink = frames;
  app.manage<uploads::FrameUploader>(uploader);

  // Twelve seconds of tone outlast the ten recorded, so the source doesn't run out before the
  // stop.
  tolvex::testing::write_tone_wav(dir.path() / "mic.wav", 440, 12);
  auto manifest = platform::sim::parse_audio_manifest(
      R"({"inputs": [{"id": "m", "name": "Mic", "default": true, "file": "mic.wav"}],
          "outputs": [{"id": "s", "name": "Speakers", "default": true}]})",
      dir.path());
  ASSERT_TRUE(manifest.has_value());
  auto recorder =
      std::make_shared<Recorder>(app, RecorderDevices{platform::sim::make_audio_system(std::move(*manifest)), nullptr});

  // Runs an operation while the clock moves on only as far as it waits.
  auto drive = [&](auto body) {
    std::atomic<bool> done{false};
    // The operation and the flag are passed as parameters, not captured: a coroutine keeps its
    // parameters in its own frame, while captures would die with this temporary lambda at the end
    // of the statement.
    auto task = harness.runtime().spawn([](decltype(body) b, std::atomic<bool>& flag) -> runtime::Awaitable<void> {
      auto r = co_await std::move(b);
      EXPECT_TRUE(r.has_value()) << r.error().display_text();
      flag = true;
    }(std::move(body), done));
    for (int i = 0; i < 10'000; ++i) {
      // The zero step and the check come before the 10 ms step, so an operation that needs no time
      // can end without moving the clock. Time added here while the capture runs would lengthen
      // the recording, which is checked to 0.05 s below. The loop gives up after 100 simulated
      // seconds.
      clock->advance(0s);
      if (done) break;
      clock->advance(10ms);
    }
    // Waiting here also keeps `done` alive for as long as the task may set it.
    EXPECT_TRUE(task.wait_blocking().has_value());
  };

  records::StartRecordingParams params;
  params.output_path = dir.path() / "live";
  params.audio_sources = records::AudioSources::Microphone;
  drive(recorder->start_capture(params));
  drive(recorder->start_live_transcription(std::string("s-live"), app));
  // Ten seconds, a second at a time, each second's packets sent before the
  // next (the stream keeps the newest 200 while it cannot send).
  for (int second = 1; second <= 10; ++second) {
    for (int i = 0; i < 100; ++i) {
      clock->advance(10ms);
      // Ten pauses of 10 ms give the writer about 100 ms of real time for each simulated second.
      if (i % 10 == 9) std::this_thread::sleep_for(10ms);  // the file's writer keeps real time
    }
    // 250 packets in ten seconds make 25 a second, and one may still be on its way: after second 4
    // at least 99 must have arrived.
    ASSERT_TRUE(tolvex::testing::eventually([&] { return live_packets() + 1 >= 25U * static_cast<unsigned>(second); }))
        << live_packets();
  }
  drive(recorder->stop_live_transcription(std::string("s-live")));
  std::filesystem::path file;
  {
    std::atomic<bool> done{false};
    // Not run through `drive`, because the finalized recording is needed for its file path. This
    // lambda captures by reference, which holds since it is a named object that outlives the task.
    auto finalize = [&]() -> runtime::Awaitable<core::RecordingResult<core::FinalizedRecording>> {
      auto r = co_await recorder->finalize_capture();
      done = true;
      co_return r;
    };
    auto task = harness.runtime().spawn(finalize());
    for (int i = 0; i < 1'000 && !done; ++i) clock->advance(10ms);
    auto r = task.wait_blocking();
    // Two layers can fail: the task itself, and the finalizing it ran.
    ASSERT_TRUE(r.has_value() && r->has_value());
    file = (*r)->file_path;
  }
  // Waits for the last packets to arrive; the next check then also sets the upper bound, 251.
  EXPECT_TRUE(tolvex::testing::eventually([&] { return live_packets() >= 249; }));
  EXPECT_NEAR(static_cast<double>(live_packets()), 250, 1);
  // One frame per 10 ms of audio gives 1,000 in ten seconds, with one to spare either way.
  EXPECT_NEAR(frames->frames.load(), 1'000, 1);
  auto audio = tolvex::testing::decode_mono_48k(file);
  ASSERT_TRUE(audio.has_value()) << audio.error().message();
  EXPECT_NEAR(static_cast<double>(audio->size()) / 48'000, 10.0, 0.05);
  // Measures the second second only, samples 48,000 to 96,000, clear of the recording's start.
  EXPECT_GT(tolvex::testing::tone_level(std::span(*audio).subspan(48'000, 48'000), 440), 0.05);
  // The stream's end waits for the upload.
  auto locked = run(ends->lock());
  // `ends` is the object the app was given, so an entry under the session's id shows that the stop
  // left its end there to be picked up.
  EXPECT_NE(locked.take("s-live"), nullptr);
}

}  // namespace
}  // namespace tolvex::capture
