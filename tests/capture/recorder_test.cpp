// The recorder over simulated devices on the manual clock: starts and their
// errors, the sources a file holds, taken names, unplugged devices, the live
// microphone switch, stalls and wrong rates, the lists, and the live
// consumers.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <thread>

#include <atomic>
#include <fstream>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "capture/recorder.h"
#include "host/harness.h"
#include "platform/sim/audio.h"
#include "runtime/manual_clock.h"
#include "support/fake_frame_uploader.h"
#include "support/decoded_audio.h"
#include "support/temp_dir.h"
#include "support/tones.h"

namespace tolvex::capture {
namespace {

using namespace std::chrono_literals;
using core::AudioPipelineEvent;
using core::AudioSourceKind;

// Every event of the recorder's broadcast as a short text.
class Events {
 public:
  // The state is shared with the task, which holds its own reference. state_ is declared before
  // task_, so it is already built when the initializer of task_ passes it to collect().
  Events(runtime::Runtime& rt, runtime::BroadcastReceiver<AudioPipelineEvent> rx)
      : state_(std::make_shared<State>()), task_(rt.spawn(collect(std::move(rx), state_))) {}
  // The abort need not wait for the task: a step still running writes into the state it co-owns,
  // not into this object.
  ~Events() { task_.abort(); }
  [[nodiscard]] std::vector<std::string> texts() const {
    std::lock_guard lock(state_->mutex);
    return state_->texts;
  }
  // The texts without the stats updates.
  [[nodiscard]] std::vector<std::string> lines() const {
    std::vector<std::string> out;
    // texts() returns a copy made under the lock, so this loop runs without holding up the
    // collector.
    for (auto& t : texts()) {
      if (t != "StatsUpdate") out.push_back(t);
    }
    return out;
  }

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  static std::string text(const AudioPipelineEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
          using V = std::decay_t<decltype(v)>;
          auto name = [](AudioSourceKind s) { return std::string(core::audio_source_name(s)); };
          if constexpr (std::is_same_v<V, AudioPipelineEvent::Started>) {
            return std::string("Started(") + (v.mic_enabled ? "mic" : "-") + "," + (v.system_enabled ? "sys" : "-") + ")";
          } else if constexpr (std::is_same_v<V, AudioPipelineEvent::Stopped>) {
            // A stop caused by a lost device carries the device's name, as in
            // "Stopped(DeviceDisconnected: Speakers)". Any other reason becomes the plain
            // "Stopped".
            if (const auto* d = std::get_if<core::AudioStopReason::DeviceDisconnected>(&v.reason.value)) {
              return "Stopped(DeviceDisconnected: " + d->device + ")";
            }
            return "Stopped";
          } else if constexpr (std::is_same_v<V, AudioPipelineEvent::ProducerStarted>) {
            return "ProducerStarted(" + name(v.source) + ")";
          } else if constexpr (std::is_same_v<V, AudioPipelineEvent::ProducerStartFailed>) {
            return "ProducerStartFailed(" + name(v.source) + ": " + v.error + ")";
          } else if constexpr (std::is_same_v<V, AudioPipelineEvent::ProducerStopped>) {
            // The error is optional. A producer ended on purpose reads
            // "ProducerStopped(Microphone)", one that lost its device "ProducerStopped(Microphone:
            // device disconnected: Desk Mic)".
            return "ProducerStopped(" + name(v.source) + (v.error ? ": " + *v.error : std::string()) + ")";
          } else if constexpr (std::is_same_v<V, AudioPipelineEvent::StatsUpdate>) {
            return "StatsUpdate";
          } else if constexpr (std::is_same_v<V, AudioPipelineEvent::Warning>) {
            return "Warning(" + v.message + ")";
          } else {
            // Takes whatever alternative the branches above leave over, and needs it to have an
            // `error` that can be joined to a string. An event type without one stops the build
            // here until it gets its own branch.
            return "Error(" + v.error + ")";
          }
        },
        e.value);
  }
  static runtime::Awaitable<void> collect(runtime::BroadcastReceiver<AudioPipelineEvent> rx,
                                          std::shared_ptr<State> state) {
    for (;;) {
      auto e = co_await rx.recv();
      if (!e) {
        // Only a closed channel ends the collector. After any other receive error it goes on with
        // the next event, so a loss shows as lines missing from the expected list, not as an early
        // end.
        if (e.error().kind == runtime::BroadcastRecvError::Kind::Closed) co_return;
        continue;
      }
      // Taken after the co_await, so the lock is never held while the coroutine is suspended and
      // texts() waits at most for one append.
      std::lock_guard lock(state->mutex);
      state->texts.push_back(text(*e));
    }
  }
  std::shared_ptr<State> state_;
  runtime::Task<void> task_;
};

// Counts the frames it is handed.
class CountingConsumer final : public audio::AudioConsumer {
 public:
  runtime::Awaitable<Result<void>> process(const audio::ProcessedFrame&) override {
    ++frames;
    co_return Result<void>{};
  }
  std::string name() const override { return "counting"; }
  runtime::Awaitable<Result<void>> flush() override {
    ++flushes;
    co_return Result<void>{};
  }
  runtime::Awaitable<Result<void>> close() override {
    ++closes;
    co_return Result<void>{};
  }
  // Atomic because the pipeline's coroutines count on the runtime while the test reads from its
  // own thread.
  std::atomic<int> frames{0};
  std::atomic<int> flushes{0};
  std::atomic<int> closes{0};
};

struct RecorderTest : ::testing::Test {
  std::shared_ptr<runtime::ManualClock> clock =
      std::make_shared<runtime::ManualClock>(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4), runtime::Instant{});
  tolvex::testing::TempDir dir;
  host::testing::HostHarness harness;
  std::shared_ptr<Recorder> recorder;

  // The sources have different frequencies, so level() can tell from a decoded file which of them
  // it holds: 440 Hz is the default microphone, 1,000 Hz the headset, 2,500 Hz the system output.
  // The headset's file also differs in rate and channel count, which makes a switch to it a test
  // of conversion.
  RecorderTest() {
    runtime::set_clock(clock);
    tolvex::testing::write_tone_wav(dir.path() / "a.wav", 440, 20, 48'000, 1);
    tolvex::testing::write_tone_wav(dir.path() / "b.wav", 1'000, 20, 44'100, 2);
    tolvex::testing::write_tone_wav(dir.path() / "sys.wav", 2'500, 20, 48'000, 2);
  }
  // The order matters: the recorder goes while its runtime still works, the runtime stops next,
  // and only then is the manual clock taken away, so no running task sees the clock change under
  // it.
  ~RecorderTest() override {
    recorder.reset();
    harness.runtime().shutdown();
    runtime::set_clock(nullptr);
  }

  // The recorder over the devices of `manifest` (clock-paced).
  void devices(std::string_view manifest) {
    // File names in the manifest, such as "a.wav", are resolved against the test's directory,
    // where the constructor wrote the tones.
    auto m = platform::sim::parse_audio_manifest(manifest, dir.path());
    ASSERT_TRUE(m.has_value()) << m.error().message();
    recorder = std::make_shared<Recorder>(harness.app(),
                                          RecorderDevices{platform::sim::make_audio_system(std::move(*m)), nullptr});
  }
  // The extras are pasted into the JSON object of the default device, right after its "file"
  // entry, so a non-empty one must start with a comma, as in `, "unplug_at_ms": 300`. The "locked"
  // microphone is listed like the others but refuses to open.
  void standard_devices(std::string_view mic_extra = "", std::string_view sys_extra = "") {
    devices(std::string(R"({"inputs": [{"id": "a", "name": "Desk Mic", "default": true, "file": "a.wav")") +
            std::string(mic_extra) + R"(},
                {"id": "b", "name": "Headset", "file": "b.wav"},
                {"id": "locked", "name": "Locked", "open_error": "permission denied"}],
       "outputs": [{"id": "spk", "name": "Speakers", "default": true, "file": "sys.wav")" +
            std::string(sys_extra) + "}]}");
  }

  // Runs `body` to its end, moving the clock on 10 ms at a time only while
  // it waits for the clock.
  template <class T>
  T run(runtime::Awaitable<T> body) {
    // The wrapped coroutine holds a reference to this local flag, so run() must not return before
    // the task has ended; wait_blocking() below sees to that.
    std::atomic<bool> done{false};
    auto wrapped = [](runtime::Awaitable<T> b, std::atomic<bool>& flag) -> runtime::Awaitable<T> {
      // A void result cannot be kept in a variable across the setting of the flag, so it needs its
      // own branch.
      if constexpr (std::is_void_v<T>) {
        co_await std::move(b);
        flag = true;
      } else {
        auto r = co_await std::move(b);
        flag = true;
        co_return r;
      }
    };
    auto task = harness.runtime().spawn(wrapped(std::move(body), done));
    // The flag is checked between the two advances, so a body that is finished after the zero step
    // leaves the clock where it was. The loop gives up after 100,000 steps of 10 ms, or 1,000 s of
    // clock time.
    for (int i = 0; i < 100'000; ++i) {
      clock->advance(0s);
      if (done) break;
      clock->advance(10ms);
    }
    // The flag is set just before the coroutine returns, so the task may still be finishing when
    // the loop ends. This wait closes that gap and fetches the result.
    auto r = task.wait_blocking();
    EXPECT_TRUE(r.has_value()) << r.error().message();
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Moves the clock on by `d`, at most ten times as fast as real time: the
  // disk sink's writer thread keeps real time (a queue it cannot empty drops
  // frames, as it would on a stuck disk).
  void record_for(std::chrono::milliseconds d) {
    for (auto t = 0ms; t < d; t += 10ms) {
      clock->advance(10ms);
      // Sleeps on every tenth step, at t = 90 ms, 190 ms and so on. A recording of 1 s thus takes
      // at least 100 ms of real time, one of 10 s at least a second.
      if ((t / 10ms) % 10 == 9) std::this_thread::sleep_for(10ms);
    }
  }

  // Names no devices, so the recorder takes the defaults of the manifest, "a" and "spk". The
  // output path has no extension; the recorder adds ".m4a".
  records::StartRecordingParams params(records::AudioSources sources = records::AudioSources::Both) {
    records::StartRecordingParams p;
    p.audio_sources = sources;
    p.output_path = dir.path() / "rec";
    return p;
  }
  std::filesystem::path start(records::StartRecordingParams p) {
    auto path = run(recorder->start_capture(std::move(p)));
    // The streamed part is evaluated only when the check fails, so error() is not called on a good
    // result. A failed start returns an empty path and lets the test run on.
    EXPECT_TRUE(path.has_value()) << path.error().display_text();
    return path.value_or(std::filesystem::path());
  }
  std::filesystem::path finalize() {
    auto done = run(recorder->finalize_capture());
    EXPECT_TRUE(done.has_value()) << done.error().display_text();
    return done ? done->file_path : std::filesystem::path();
  }
  static platform::sim::DecodedAudio decode(const std::filesystem::path& path) {
    auto d = platform::sim::decode_audio_file(path);
    EXPECT_TRUE(d.has_value()) << d.error().message();
    // The file must be mono even when its sources are stereo, as sys.wav and b.wav are. seconds()
    // and level() rely on this: they count one sample per frame.
    EXPECT_EQ(d.value_or(platform::sim::DecodedAudio{}).channels, 1U);
    return d.value_or(platform::sim::DecodedAudio{});
  }
  static double seconds(const platform::sim::DecodedAudio& d) {
    // A failed decode gives a default result, whose rate may be zero; the check avoids dividing by
    // it.
    return d.sample_rate_hz == 0 ? 0 : static_cast<double>(d.samples.size()) / d.sample_rate_hz;
  }
  // Measures the whole window at once at exactly `hz`. At 48 kHz, 0.2 s to 0.9 s means samples
  // 9,600 up to 43,200. The end is clipped to the file, and a window wholly past it gives 0, so an
  // upper bound on a level means something only together with a check of the length.
  static double level(const platform::sim::DecodedAudio& d, double from_s, double to_s, double hz) {
    const auto a = static_cast<std::size_t>(from_s * d.sample_rate_hz);
    const auto b = std::min(d.samples.size(), static_cast<std::size_t>(to_s * d.sample_rate_hz));
    if (a >= b) return 0;
    return tolvex::testing::tone_level(std::span(d.samples).subspan(a, b - a), hz, static_cast<int>(d.sample_rate_hz));
  }
  // Returns bare names, which callers join to the directory again. The extension filter leaves out
  // the tone files, and the sort is needed because a directory is iterated in no fixed order.
  std::vector<std::filesystem::path> files() const {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      if (e.path().extension() == ".m4a") out.push_back(e.path().filename());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(RecorderTest, OperationsThatCannotRunFailWithTheirText) {
  standard_devices();
  struct Case {
    std::string name;
    std::function<core::RecordingResult<std::filesystem::path>()> call;
    std::string display;
  };
  auto video = params();
  video.video_target = records::VideoTarget{records::VideoTarget::Screen{.id = 1}};
  auto locked = params(records::AudioSources::Microphone);
  locked.microphone = records::AudioDevice{"locked", "Locked", false, false};
  auto missing_output = params();
  // The calls capture the parameter objects by reference and run only in the loop below, so those
  // objects must stay alive and unchanged until then.
  const Case cases[] = {
      {"video target", [&] { return run(recorder->start_capture(video)); },
       "Platform error: screen and window recording is not supported on this platform"},
      {"microphone refused", [&] { return run(recorder->start_capture(locked)); },
       "Platform error: cannot open the microphone source (device locked): permission denied"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().display_text(), c.display) << c.name;
    EXPECT_TRUE(files().empty()) << c.name;  // no file is left
  }
  // Goes through run() directly because the finalize() helper treats an error as a test failure.
  auto no_capture = run(recorder->finalize_capture());
  ASSERT_FALSE(no_capture.has_value());
  EXPECT_EQ(no_capture.error().display_text(), "Platform error: no capture running");

  start(params());
  // The refused second start must leave the first capture alone: the finalize() below still
  // expects it to end well.
  auto second = run(recorder->start_capture(params()));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().display_text(), "Platform error: capture already running");
  finalize();
}

TEST_F(RecorderTest, TheFileHoldsTheRequestedSourcesForTheRecordedTime) {
  standard_devices();
  struct Case {
    records::AudioSources sources;
    bool mic_tone;
    bool sys_tone;
  };
  const Case cases[] = {
      {records::AudioSources::Microphone, true, false},
      {records::AudioSources::System, false, true},
      {records::AudioSources::Both, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.sources));
    auto p = params(c.sources);
    // Each case gets its own name. With a shared one the second file would be numbered " (2)" and
    // the check of the file name would fail.
    p.output_path = dir.path() / ("src" + std::to_string(static_cast<int>(c.sources)));
    const auto path = start(p);
    EXPECT_EQ(path.filename(), p.output_path.filename().string() + ".m4a");
    record_for(1s);
    EXPECT_EQ(finalize(), path);
    auto audio = decode(path);
    EXPECT_EQ(audio.sample_rate_hz, 48'000U);
    EXPECT_NEAR(seconds(audio), 1.0, 0.05);
    // Compares two booleans, so a source that was not asked for must stay at or below the
    // threshold just as a requested one must exceed it.
    EXPECT_EQ(level(audio, 0.2, 0.9, 440) > 0.05, c.mic_tone) << level(audio, 0.2, 0.9, 440);
    EXPECT_EQ(level(audio, 0.2, 0.9, 2'500) > 0.05, c.sys_tone) << level(audio, 0.2, 0.9, 2'500);
  }
}

TEST_F(RecorderTest, ATakenNameGetsTheNextFreeNumberAndIsNeverOverwritten) {
  standard_devices();
  {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the capture looks for a free name.
    std::ofstream(dir.path() / "rec.m4a") << "earlier";
  }
  const auto path = start(params());
  EXPECT_EQ(path.filename(), "rec (2).m4a");
  record_for(200ms);
  finalize();
  std::ifstream earlier(dir.path() / "rec.m4a");
  std::string text;
  earlier >> text;
  EXPECT_EQ(text, "earlier");
}

TEST_F(RecorderTest, UnpluggedDevicesEndTheirProducersAndTheLastStopsThePipeline) {
  standard_devices(R"(, "unplug_at_ms": 300)", R"(, "unplug_at_ms": 600)");
  // Subscribed before the start, or the first events would be missed. As a local it is also
  // destroyed before the fixture shuts the runtime down.
  Events events(harness.runtime(), run(recorder->subscribe_pipeline_events()));
  const auto path = start(params());
  record_for(1s);
  // The pipeline stopped by itself at 600 ms, yet finalizing still succeeds and returns the file's
  // path.
  EXPECT_EQ(finalize(), path);
  // Moves no time, but gives the collector a chance to take the last events before they are
  // compared.
  clock->advance(0s);
  EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                "ProducerStarted(Microphone)",
                                "ProducerStarted(SystemAudio)",
                                "Started(mic,sys)",
                                "ProducerStopped(Microphone: device disconnected: Desk Mic)",
                                "ProducerStopped(SystemAudio: device disconnected: Speakers)",
                                "Stopped(DeviceDisconnected: Speakers)",
                            }));
  auto audio = decode(path);
  // The file ends with the last device, at 600 ms, although the clock ran for 1 s.
  EXPECT_NEAR(seconds(audio), 0.6, 0.05);
  EXPECT_GT(level(audio, 0.05, 0.25, 440), 0.05);
  EXPECT_LT(level(audio, 0.35, 0.55, 440), 0.01);  // the microphone is gone
  EXPECT_GT(level(audio, 0.35, 0.55, 2'500), 0.05);
}

TEST_F(RecorderTest, TheMicrophoneSwitchesLiveAndAFailedSwitchKeepsTheOldOne) {
  standard_devices();
  Events events(harness.runtime(), run(recorder->subscribe_pipeline_events()));
  const auto path = start(params(records::AudioSources::Microphone));
  record_for(500ms);
  // A switch that cannot be made still returns success; the failure shows only as the Warning in
  // the event list. No ProducerStopped comes with it, since the old microphone keeps running.
  EXPECT_TRUE(run(recorder->set_audio_input("locked")).has_value());
  record_for(200ms);
  EXPECT_TRUE(run(recorder->set_audio_input("b")).has_value());
  record_for(500ms);
  finalize();
  clock->advance(0s);
  EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                "ProducerStarted(Microphone)",
                                "Started(mic,-)",
                                "Warning(microphone switch failed: permission denied)",
                                "ProducerStopped(Microphone)",
                                "ProducerStarted(Microphone)",
                                "ProducerStopped(Microphone)",
                                "Stopped",
                            }));
  auto audio = decode(path);
  // 0.5 s, then 0.2 s after the failed switch, then 0.5 s on the headset. The real switch falls at
  // 0.7 s, so the windows below stay clear of it on both sides.
  EXPECT_NEAR(seconds(audio), 1.2, 0.05);
  EXPECT_GT(level(audio, 0.1, 0.65, 440), 0.05);      // the first microphone, kept through the failed switch
  EXPECT_GT(level(audio, 0.8, 1.15, 1'000), 0.05);    // the second one, at 44.1 kHz and stereo
  EXPECT_LT(level(audio, 0.8, 1.15, 440), 0.01);
}

TEST_F(RecorderTest, StallsAndAWrongRateLeaveNoGapAndTheRightLength) {
  struct Case {
    std::string name;
    std::string mic_extra;
  };
  // The stall is over at 550 ms, well before the gap check starts at 1.0 s. The second case
  // announces 48,240 Hz for a 48,000 Hz file: 240 / 48,000 is 0.5 %.
  const Case cases[] = {
      {"stall", R"(, "stall_at_ms": 400, "stall_for_ms": 150)"},
      {"announced rate off by 0.5 %", R"(, "announced_rate": 48240)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's recorder is released before its file is deleted, and the deletion frees
    // the name "rec" for the next case.
    recorder.reset();
    for (const auto& f : files()) std::filesystem::remove(dir.path() / f);
    standard_devices(c.mic_extra);
    const auto path = start(params(records::AudioSources::Microphone));
    record_for(3s);
    finalize();
    auto audio = decode(path);
    EXPECT_NEAR(seconds(audio), 3.0, 0.05);
    // No gap: the tone is there in every 100 ms of the last two seconds.
    for (double t = 1.0; t < 2.9; t += 0.1) EXPECT_GT(level(audio, t, t + 0.1, 440), 0.05) << t;
  }
}

TEST_F(RecorderTest, AFailedWriteIsReportedAndTheFileKeepsWhatWasWritten) {
  standard_devices();
  Events events(harness.runtime(), run(recorder->subscribe_pipeline_events()));
  const auto path = start(params(records::AudioSources::Microphone));
  record_for(2500ms);
  std::this_thread::sleep_for(300ms);  // the writer thread catches up: two whole fragments are on disk
  // The file may not grow any more: the next write fails as on a full disk.
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Writing past the limit raises SIGXFSZ, which by default ends the process. When it is ignored,
  // the write fails with EFBIG instead, whose text "File too large" is expected below.
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  rlimit cap = old;
  // Only the soft limit is lowered, to the file's present size. The hard limit stays as it was, so
  // the old value can be restored without privileges.
  cap.rlim_cur = static_cast<rlim_t>(std::filesystem::file_size(path));
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &cap), 0);
  record_for(1s);
  // Real time for the writer thread to run into the limit before it is lifted; the manual clock
  // does not drive that thread.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &old), 0);
  // Records on with room on the disk again, to show that the file is not continued after a
  // failure.
  record_for(500ms);
  EXPECT_EQ(finalize(), path);
  std::signal(SIGXFSZ, old_handler);
  clock->advance(0s);
  const auto lines = events.lines();
  // Exactly one report, though recording went on after the failed write.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Error(recording file write failed: File too large)"), 1)
      << ::testing::PrintToString(lines);
  auto audio = decode(path);
  // 2.5 s were recorded before the cap. Sound not yet written by then is lost, hence the lower
  // bound of 1.5 s.
  EXPECT_GE(seconds(audio), 1.5);
  EXPECT_LE(seconds(audio), 2.6);  // nothing after the failure, even once the disk has room again
  EXPECT_GT(level(audio, 0.1, 1.4, 440), 0.05);
}

TEST_F(RecorderTest, ListsTheDevicesAndReportsEnumerationFailures) {
  standard_devices();
  auto inputs = run(recorder->list_audio_inputs());
  ASSERT_TRUE(inputs.has_value());
  // In the order of the manifest, with the last field marking the default. The locked device is
  // listed too, since its refusal comes only on opening.
  EXPECT_EQ(*inputs, (std::vector<records::AudioDevice>{{"a", "Desk Mic", false, true},
                                                        {"b", "Headset", false, false},
                                                        {"locked", "Locked", false, false}}));
  auto outputs = run(recorder->list_audio_outputs());
  ASSERT_TRUE(outputs.has_value());
  EXPECT_EQ(*outputs, (std::vector<records::AudioDevice>{{"spk", "Speakers", false, true}}));
  auto displays = run(recorder->list_displays());
  ASSERT_TRUE(displays.has_value());
  EXPECT_TRUE(displays->empty());
  EXPECT_EQ(run(recorder->check_permissions(false, false)), (PermissionsGranted{true, true}));
  EXPECT_EQ(run(recorder->request_microphone_permission()), PermissionRequestOutcome::NotShown);
  EXPECT_EQ(run(recorder->request_system_audio_permission()), PermissionRequestOutcome::NotShown);

  // Replaces the recorder with one whose device listing fails, so the checks from here on run
  // against a different audio system.
  devices(R"({"enumeration_error": "audio service unavailable"})");
  auto failed = run(recorder->list_audio_inputs());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display_text(), "Platform error: audio service unavailable");
}

TEST_F(RecorderTest, LiveTranscriptionFeedsTheFrameUploadersSinkAndClosesItWithoutASession) {
  standard_devices();
  auto uploader = std::make_shared<tolvex::testing::FakeFrameUploader>();
  auto consumer = std::make_shared<CountingConsumer>();
  uploader->sink = consumer;
  // The recorder finds the uploader through the app, so it must be registered before live
  // transcription starts. The fake hands out `consumer` as the sink.
  harness.app().manage<uploads::FrameUploader>(uploader);
  start(params());
  ASSERT_TRUE(run(recorder->start_live_transcription(std::nullopt, harness.app())).has_value());
  record_for(10s);
  auto stats = run(recorder->pipeline_stats());
  ASSERT_TRUE(stats.has_value());
  EXPECT_TRUE(run(recorder->stop_live_transcription(std::nullopt)).has_value());
  finalize();
  // 10 s in frames of 10 ms make 1,000; one more or less is allowed at the edges.
  EXPECT_NEAR(consumer->frames.load(), 1'000, 1);
  // Both the stop and the finalize have run by now, so a count of one shows that the consumer is
  // not flushed or closed a second time.
  EXPECT_EQ(consumer->flushes.load(), 1);
  EXPECT_EQ(consumer->closes.load(), 1);
  EXPECT_EQ(uploader->sink_requests,
            (std::vector<std::pair<std::optional<std::string>, bool>>{{std::nullopt, false}}));
  EXPECT_TRUE(run(recorder->pipeline_stats()).has_value());  // the last pipeline's
}

}  // namespace
}  // namespace tolvex::capture
