// The processor on its thread and the pipeline around it, on the manual
// clock: consumers that do not keep up, consumers added and detached while it
// runs, stalled sources, producers, the monitor sink and the deferred ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "audio/mix.h"
#include "audio/monitor_sink.h"
#include "audio/pending_transcription_ends.h"
#include "audio/pipeline.h"
#include "audio/processor.h"
#include "core/fakes.h"
#include "runtime/manual_clock.h"
#include "runtime/runtime.h"
#include "signals.h"

namespace tolvex::audio {
namespace {

using namespace std::chrono_literals;
using core::AudioPipelineEvent;
using core::AudioSourceKind;
using testing::Feed;

// Keeps every frame it is given; `hold` makes its first `process` wait until released.
class RecordingConsumer final : public AudioConsumer {
 public:
  // Without `closes`, `close` records nothing. Consumers given the same vector write their names
  // into one list, which shows the order they were closed in.
  explicit RecordingConsumer(std::string name, std::shared_ptr<std::vector<std::string>> closes = nullptr)
      : name_(std::move(name)), closes_(std::move(closes)) {}

  // Call this before the consumer is added: `gate_` has no lock, and `process` reads it from a
  // task.
  void hold(runtime::OneshotReceiver<bool> gate) { gate_.emplace(std::move(gate)); }

  runtime::Awaitable<Result<void>> process(const ProcessedFrame& frame) override {
    {
      // The inner block releases the lock before the wait below. Held across the `co_await`, it
      // would block `offsets()` in the test for as long as the gate is shut. The offset is stored
      // before the wait, so a held frame already counts as received.
      std::lock_guard lock(mutex_);
      offsets_.push_back(frame.offset);
    }
    if (gate_) {
      // The gate is taken out before the wait, so it holds back one call and later frames pass
      // straight through.
      auto gate = std::move(*gate_);
      gate_.reset();
      (void)co_await gate.recv();
    }
    co_return Result<void>{};
  }
  std::string name() const override { return name_; }
  runtime::Awaitable<Result<void>> flush() override {
    std::lock_guard lock(mutex_);
    ++flushes_;
    co_return Result<void>{};
  }
  runtime::Awaitable<Result<void>> close() override {
    // The shared vector has no lock, so consumers that share one must be closed one after another.
    if (closes_) closes_->push_back(name_);
    co_return Result<void>{};
  }

  std::vector<std::chrono::microseconds> offsets() const {
    std::lock_guard lock(mutex_);
    return offsets_;
  }
  int flushes() const {
    std::lock_guard lock(mutex_);
    return flushes_;
  }

 private:
  const std::string name_;
  std::shared_ptr<std::vector<std::string>> closes_;
  std::optional<runtime::OneshotReceiver<bool>> gate_;
  mutable std::mutex mutex_;  // guards offsets_ and flushes_
  std::vector<std::chrono::microseconds> offsets_;
  int flushes_ = 0;
};

// Offsets 0, 10 ms, 20 ms, ... starting at `first`.
bool contiguous(const std::vector<std::chrono::microseconds>& offsets, std::chrono::microseconds first = {}) {
  // Element k must be exactly `first` + k * 10,000 us: with `first` = 1 s, the third offset has to
  // be 1,020,000 us. A gap, a repeat or a swap fails at the first wrong element. An empty list
  // passes, so the tests check the size as well.
  for (std::size_t k = 0; k < offsets.size(); ++k) {
    if (offsets[k] != first + std::chrono::microseconds(10'000 * static_cast<std::int64_t>(k))) return false;
  }
  return true;
}

class CountingProgress final : public PipelineProgressListener {
 public:
  void on_pipeline_progress() override { ++calls; }
  // Atomic because the test reads it while the runtime's threads may be adding to it.
  std::atomic<int> calls{0};
};

// A producer without a device: with a `start_error`, `start` returns that text as its error and
// `is_running` stays false.
class FakeProducer final : public AudioProducer {
 public:
  FakeProducer(std::string name, std::optional<std::string> start_error = std::nullopt)
      : name_(std::move(name)), start_error_(std::move(start_error)) {}
  Result<void> start() override {
    if (start_error_) return fail(*start_error_);
    running_ = true;
    return {};
  }
  void stop() override { running_ = false; }
  bool is_running() const override { return running_; }
  std::string name() const override { return name_; }

 private:
  std::string name_;
  std::optional<std::string> start_error_;
  std::atomic<bool> running_{false};
};

class PipelineTest : public ::testing::Test {
 protected:
  // The clock is replaced for the whole process, so `TearDown` has to put the default back for the
  // tests that follow.
  void SetUp() override { runtime::set_clock(clock_); }
  void TearDown() override {
    // The runtime goes down first, so that no task of it is still waiting on the manual clock when
    // that is taken away.
    rt_.shutdown();
    runtime::set_clock(nullptr);
  }

  // Pushes 10 ms into each feed, then moves the clock 10 ms, `d` long.
  void run(std::chrono::nanoseconds d, std::initializer_list<Feed*> feeds) {
    // The samples go in before the clock moves, so they are there when the processor wakes for
    // that step. 12 s makes 1200 steps; a `d` that is no multiple of 10 ms is rounded up, 15 ms to
    // two steps.
    for (auto t = 0ns; t < d; t += 10ms) {
      for (Feed* f : feeds) f->advance(10ms);
      clock_->advance(10ms);
    }
  }
  template <class T>
  T block_on(runtime::Awaitable<T> body) {
    auto r = rt_.block_on(std::move(body));
    EXPECT_TRUE(r.has_value());
    // For `void` there is no value to move out, so this line must not be compiled.
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }
  // Stops the processor: its last step comes with the next 10 ms.
  void stop(SharedAudioProcessor& p) {
    // Blocking on `stop` directly would wait for time that only this thread can move. So it runs
    // as a task, the clock moves one step, and then the task is joined.
    auto stopping = rt_.spawn(p.stop());
    clock_->advance(10ms);
    EXPECT_TRUE(rt_.block_on(stopping.join()).has_value());
  }

  core::testing::LogCapture logs_;
  std::shared_ptr<runtime::ManualClock> clock_ = std::make_shared<runtime::ManualClock>();
  // Declared last and so destroyed first, while the clock and the log capture its tasks may use
  // still exist.
  runtime::Runtime rt_{{.worker_threads = 4, .blocking_threads = 2}};
};

// Counts lines, not occurrences: a line that holds the text twice counts once.
std::size_t lines_containing(const core::testing::LogCapture& logs, std::string_view text) {
  auto lines = logs.lines();
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
}

TEST_F(PipelineTest, AConsumerThatStopsCostsTheOthersNothingAndItsDropsAreCounted) {
  auto progress = std::make_shared<CountingProgress>();
  auto p = SharedAudioProcessor::create(rt_, {.progress = progress}).value();
  Feed mic(p->add_source(AudioSourceKind::Microphone, {48'000, 1}).value(), testing::tone(300, 0.2, 48'000, 48'000 * 13));
  auto first = std::make_shared<RecordingConsumer>("first");
  auto stuck = std::make_shared<RecordingConsumer>("stuck");
  auto last = std::make_shared<RecordingConsumer>("last");
  auto [release, gate] = runtime::oneshot<bool>();
  stuck->hold(std::move(gate));
  block_on(p->add_consumer(first, kMonitorQueueFrames));
  // The stuck consumer sits between the other two, so a hand-over that waited for it would show in
  // `last`. Its queue of 50 is short enough to fill within the first second.
  block_on(p->add_consumer(stuck, 50));
  block_on(p->add_consumer(last, kMonitorQueueFrames));
  ASSERT_TRUE(p->start().has_value());
  // No time passes here. The processor gets its turn to begin before the first 10 ms, which the
  // exact count of 1200 frames depends on.
  clock_->advance(0s);

  run(12s, {&mic});
  EXPECT_EQ(first->offsets().size(), 1200U);
  EXPECT_EQ(last->offsets().size(), 1200U);
  EXPECT_TRUE(contiguous(first->offsets()));
  EXPECT_TRUE(contiguous(last->offsets()));
  EXPECT_EQ(stuck->offsets().size(), 1U);                 // still in its first frame
  EXPECT_EQ(p->dropped_frames("stuck"), 1200U - 1 - 50);  // one in hand, 50 queued
  EXPECT_EQ(p->dropped_frames("first"), 0U);
  EXPECT_EQ(p->dropped_frames("last"), 0U);
  // One call for each second of audio, which is 100 frames.
  EXPECT_EQ(progress->calls.load(), 12);
  // Logged at the first drop (0.52 s) and once more 10 s later.
  EXPECT_EQ(lines_containing(logs_, "Consumer stuck is not keeping up: frames are dropped"), 1U);
  // At 10.52 s 1052 frames have been made and 51 of them kept, which leaves 1001 drops: the one
  // already logged and 1000 since.
  EXPECT_EQ(lines_containing(logs_, "Consumer stuck dropped 1000 frames (1001 in total)"), 1U);

  // Must come before the stop: until the gate opens, the consumer cannot leave its first frame and
  // take the 50 that are queued.
  release.send(true);
  stop(*p);
  EXPECT_EQ(stuck->offsets().size(), 51U);  // its queue, then the end
  // The kept frames are the first 51, offsets 0 to 500 ms: a full queue turns the new frame away
  // and does not push out an old one.
  EXPECT_TRUE(contiguous(stuck->offsets()));
  EXPECT_EQ(stuck->flushes(), 1);
  EXPECT_EQ(first->flushes(), 1);
  EXPECT_EQ(last->flushes(), 1);
  EXPECT_EQ(lines_containing(logs_, "Consumer stuck dropped 1149 frames in total"), 1U);
}

TEST_F(PipelineTest, ConsumersAreAddedAndDetachedWhileItRuns) {
  auto p = SharedAudioProcessor::create(rt_, {}).value();
  Feed mic(p->add_source(AudioSourceKind::Microphone, {16'000, 1}).value(), testing::tone(300, 0.2, 16'000, 16'000 * 4));
  auto early = std::make_shared<RecordingConsumer>("early");
  auto late = std::make_shared<RecordingConsumer>("late");
  block_on(p->add_consumer(early, kMonitorQueueFrames));
  ASSERT_TRUE(p->start().has_value());
  clock_->advance(0s);

  run(1s, {&mic});
  block_on(p->add_consumer(late, kMonitorQueueFrames));
  run(1s, {&mic});
  // Detaching gives back the same object, with its queue worked off and flushed once by the time
  // the call returns. A second detach of that name finds nothing and gives null.
  auto detached = block_on(p->detach_consumer("early"));
  EXPECT_EQ(detached, early);
  EXPECT_EQ(early->flushes(), 1);
  EXPECT_EQ(block_on(p->detach_consumer("early")), nullptr);
  run(1s, {&mic});
  EXPECT_EQ(block_on(p->consumer_names()), std::vector<std::string>{"late"});
  stop(*p);

  // `early` saw seconds 0 to 2 and `late` seconds 1 to 3, 200 frames each. The 10 ms that `stop`
  // adds make no further frame, as no samples came with them.
  EXPECT_EQ(early->offsets().size(), 200U);
  EXPECT_TRUE(contiguous(early->offsets()));
  EXPECT_EQ(late->offsets().size(), 200U);
  // Offsets count from the start of the processor, not from when a consumer joined, so the first
  // one here is 1 s.
  EXPECT_TRUE(contiguous(late->offsets(), 1s));
  EXPECT_EQ(late->flushes(), 1);
  // Still one: the stop does not flush a consumer that was detached before it.
  EXPECT_EQ(early->flushes(), 1);
}

// Every event of a pipeline, gathered by a task.
class EventLog {
 public:
  // `collect` is static and gets its own reference to the state, so the task does not depend on
  // this object's address and the state outlives it if need be.
  EventLog(runtime::Runtime& rt, runtime::BroadcastReceiver<AudioPipelineEvent> rx)
      : task_(rt.spawn(collect(std::move(rx), state_))) {}
  ~EventLog() { task_.abort(); }

  std::vector<std::string> warnings() const {
    std::lock_guard lock(state_->mutex);
    return state_->warnings;
  }
  std::vector<std::string> names() const {
    std::lock_guard lock(state_->mutex);
    return state_->names;
  }

 private:
  struct State {
    std::mutex mutex;  // guards names and warnings
    std::vector<std::string> names;
    std::vector<std::string> warnings;
  };
  static runtime::Awaitable<void> collect(runtime::BroadcastReceiver<AudioPipelineEvent> rx,
                                          std::shared_ptr<State> state) {
    for (;;) {
      auto e = co_await rx.recv();
      if (!e) {
        // Only a closed channel ends the task. After any other receive error it goes on reading.
        if (e.error().kind == runtime::BroadcastRecvError::Kind::Closed) co_return;
        continue;
      }
      // Taken after the wait and released at the end of each round, so the lock is not held while
      // the task waits for the next event.
      std::lock_guard lock(state->mutex);
      std::visit(
          [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, AudioPipelineEvent::Started>) {
              state->names.push_back(fmt::format("Started {} {}", v.mic_enabled, v.system_enabled));
            } else if constexpr (std::is_same_v<T, AudioPipelineEvent::Stopped>) {
              state->names.push_back(
                  fmt::format("Stopped {}", std::holds_alternative<core::AudioStopReason::UserRequested>(v.reason.value)
                                                ? "UserRequested"
                                                : "other"));
            } else if constexpr (std::is_same_v<T, AudioPipelineEvent::ProducerStarted>) {
              state->names.push_back(fmt::format("ProducerStarted {}", core::audio_source_name(v.source)));
            } else if constexpr (std::is_same_v<T, AudioPipelineEvent::ProducerStartFailed>) {
              state->names.push_back(
                  fmt::format("ProducerStartFailed {} {}", core::audio_source_name(v.source), v.error));
            } else if constexpr (std::is_same_v<T, AudioPipelineEvent::ProducerStopped>) {
              state->names.push_back(fmt::format("ProducerStopped {}", core::audio_source_name(v.source)));
            } else if constexpr (std::is_same_v<T, AudioPipelineEvent::Warning>) {
              // Warnings have a list of their own, so the tests can compare them exactly without
              // the other events in between.
              state->warnings.push_back(v.message);
            } else if constexpr (std::is_same_v<T, AudioPipelineEvent::StatsUpdate>) {
              state->names.push_back("StatsUpdate");
            } else {
              state->names.push_back("Error");
            }
          },
          e->value);
    }
  }

  // Must stay above `task_`: members are initialised in this order, and the constructor hands
  // `state_` to the task.
  std::shared_ptr<State> state_ = std::make_shared<State>();
  runtime::Task<void> task_;
};

TEST_F(PipelineTest, AStalledSourceIsPaddedAfter200MsAndWarnedAboutAfter5s) {
  auto pipeline = AudioPipeline::create(rt_, {}).value();
  Feed mic(pipeline->add_source(AudioSourceKind::Microphone, {48'000, 1}).value(),
           testing::tone(300, 0.2, 48'000, 48'000 * 12));
  Feed sys(pipeline->add_source(AudioSourceKind::SystemAudio, {44'100, 2}).value(),
           testing::noise(0.1, 44'100 * 12, 3));
  auto frames = std::make_shared<RecordingConsumer>("frames");
  block_on(pipeline->processor()->add_consumer(frames, kRecordingQueueFrames));
  // Subscribed before the start, so that "Started" is among the events gathered.
  EventLog events(rt_, pipeline->subscribe());
  ASSERT_TRUE(pipeline->start().has_value());
  clock_->advance(0s);
  const auto& p = *pipeline->processor();

  run(1s, {&mic, &sys});
  EXPECT_EQ(p.frames_made(), 100U);
  // The system audio stops delivering: the frames wait for it ...
  run(150ms, {&mic});
  EXPECT_LE(p.frames_made(), 101U);
  // ... until it has been silent for 200 ms; then it is padded and the
  // frames follow the clock again.
  run(60ms, {&mic});
  // 1.21 s have passed, 210 ms of them without system audio. The 20 or so frames held back are all
  // made up at once, giving 121.
  EXPECT_EQ(p.frames_made(), 121U);
  EXPECT_GT(p.source_stats(AudioSourceKind::SystemAudio)->padded_frames, 0U);
  // 1.21 s + 4.78 s = 5.99 s. The last system audio came at 1 s, so the next 10 ms complete the
  // five seconds.
  run(4780ms, {&mic});
  EXPECT_TRUE(events.warnings().empty());  // 4.99 s without system audio
  run(10ms, {&mic});
  EXPECT_EQ(events.warnings(),
            std::vector<std::string>{"Audio source SystemAudio stalled: no samples for 5 s, padding with silence"});
  EXPECT_EQ(p.frames_made(), 600U);

  // It resumes.
  run(1s, {&mic, &sys});
  EXPECT_EQ(events.warnings(),
            (std::vector<std::string>{"Audio source SystemAudio stalled: no samples for 5 s, padding with silence",
                                      "Audio source SystemAudio resumed"}));
  EXPECT_EQ(p.frames_made(), 700U);
  // The microphone's samples were kept while the frames waited, so none of its audio had to be
  // replaced by silence.
  EXPECT_EQ(p.source_stats(AudioSourceKind::Microphone)->padded_frames, 0U);

  auto stopping = rt_.spawn(pipeline->stop({core::AudioStopReason::UserRequested{}}));
  clock_->advance(10ms);
  ASSERT_TRUE(rt_.block_on(stopping.join()).has_value());
  EXPECT_TRUE(contiguous(frames->offsets()));
  EXPECT_EQ(frames->offsets().size(), 700U);
  // Lets the event task take in the last events before they are read.
  clock_->advance(0s);
  const auto names = events.names();
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names.front(), "Started true true");
  EXPECT_EQ(names.back(), "Stopped UserRequested");
  // One for each second of the 7 s run.
  EXPECT_EQ(std::count(names.begin(), names.end(), "StatsUpdate"), 7);
  const auto stats = pipeline->stats();
  EXPECT_GT(stats.mic_active_frames, 600U);
  // System audio was delivered for 2 s of the 7, about 200 frames. Padded frames must not count as
  // active, or this would be near 700.
  EXPECT_GT(stats.sys_active_frames, 150U);
  EXPECT_LT(stats.sys_active_frames, 250U);
}

TEST_F(PipelineTest, ProducersAreStartedAndStoppedWithThePipeline) {
  {
    auto pipeline = AudioPipeline::create(rt_, {}).value();
    ASSERT_TRUE(pipeline->add_source(AudioSourceKind::Microphone, {48'000, 1}).has_value());
    ASSERT_TRUE(pipeline->add_source(AudioSourceKind::SystemAudio, {48'000, 2}).has_value());
    auto mic = std::make_shared<FakeProducer>("mic");
    auto sys = std::make_shared<FakeProducer>("loopback", "device busy");
    ASSERT_TRUE(pipeline->attach_producer(AudioSourceKind::Microphone, mic).has_value());
    ASSERT_TRUE(pipeline->attach_producer(AudioSourceKind::SystemAudio, sys).has_value());
    EventLog events(rt_, pipeline->subscribe());
    // One producer that starts is enough: the busy system audio device is reported as an event and
    // does not fail the call.
    ASSERT_TRUE(pipeline->start().has_value());
    EXPECT_TRUE(mic->is_running());
    // A second start of a running pipeline is refused.
    EXPECT_FALSE(pipeline->start().has_value());
    auto stopping = rt_.spawn(pipeline->stop({core::AudioStopReason::UserRequested{}}));
    clock_->advance(10ms);
    ASSERT_TRUE(rt_.block_on(stopping.join()).has_value());
    EXPECT_FALSE(mic->is_running());
    clock_->advance(0s);
    // "Started true false" follows the producers that really started, not the sources added, and
    // only the one that ran is reported as stopped.
    EXPECT_EQ(events.names(), (std::vector<std::string>{"ProducerStarted Microphone",
                                                        "ProducerStartFailed SystemAudio device busy",
                                                        "Started true false", "ProducerStopped Microphone",
                                                        "Stopped UserRequested"}));
  }
  {
    auto pipeline = AudioPipeline::create(rt_, {}).value();
    ASSERT_TRUE(pipeline->add_source(AudioSourceKind::Microphone, {48'000, 1}).has_value());
    // A producer needs its source added first, and only the microphone was.
    EXPECT_FALSE(pipeline->attach_producer(AudioSourceKind::SystemAudio, std::make_shared<FakeProducer>("x")));
    ASSERT_TRUE(pipeline->attach_producer(AudioSourceKind::Microphone,
                                          std::make_shared<FakeProducer>("mic", "permission denied")));
    // With the only producer failing, the start itself fails and carries that producer's error
    // text.
    auto r = pipeline->start();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "audio pipeline: no producer started: permission denied");
    // Stopping after a failed start returns without a step of the clock, unlike the stop of a
    // running pipeline above.
    block_on(pipeline->stop({core::AudioStopReason::UserRequested{}}));
  }
}

TEST(MonitorSink, HandsOnTheMonoMixAt16KhzIn100MsChunksAndNeverWraps) {
  // Declared before the sink, whose callback writes into it by reference, so it outlives the sink.
  std::vector<std::vector<std::int16_t>> chunks;
  auto sink = MonitorSink::create([&](std::uint32_t rate, std::uint32_t channels, std::vector<std::int16_t> pcm) {
                EXPECT_EQ(rate, 16'000U);
                EXPECT_EQ(channels, 1U);
                chunks.push_back(std::move(pcm));
              }).value();
  runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
  // One second: both channels at 0.9, so their sum (1.8) needs the limiter.
  ProcessedFrame frame;
  frame.samples.fill(0.9F);
  // The coroutine reaches its captures through the lambda object, so the lambda is kept in a
  // variable until `block_on` returns.
  auto body = [&]() -> runtime::Awaitable<void> {
    for (int i = 0; i < 100; ++i) EXPECT_TRUE((co_await sink->process(frame)).has_value());
    EXPECT_TRUE((co_await sink->flush()).has_value());
  };
  ASSERT_TRUE(rt.block_on(body()).has_value());
  ASSERT_GE(chunks.size(), 10U);
  std::size_t total = 0;
  // The last chunk is left out, since the flush may hand on a shorter one.
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) EXPECT_EQ(chunks[i].size(), MonitorSink::kChunkSamples);
  for (const auto& c : chunks) total += c.size();
  EXPECT_NEAR(static_cast<double>(total), 16'000.0, 2.0);  // the flush hands on the resampler's tail too
  // Past the resampler's start the level sits just under full scale, never wrapped.
  for (std::size_t i = 200; i < chunks[0].size(); ++i) {
    // Unlimited, 1.8 * 32,767 is about 58,980, which wraps to about -6,556 in 16 bits and would
    // fail here.
    EXPECT_GT(chunks[0][i], 32'000);
  }
  // Levels such as 0.5 pass unchanged, louder ones are bent to just below 1, and negative samples
  // mirror positive ones.
  EXPECT_FLOAT_EQ(soft_limit(0.5F), 0.5F);
  EXPECT_LT(soft_limit(1.8F), 1.0F);
  EXPECT_GT(soft_limit(1.8F), 0.99F);
  EXPECT_FLOAT_EQ(soft_limit(-1.8F), -soft_limit(1.8F));
}

TEST_F(PipelineTest, DeferredEndsAreTakenBySessionAndCloseTheConsumersInOrder) {
  auto closes = std::make_shared<std::vector<std::string>>();
  auto p = SharedAudioProcessor::create(rt_, {}).value();
  for (const char* name : {"recording", "network", "frames"}) {
    block_on(p->add_consumer(std::make_shared<RecordingConsumer>(name, closes), kNetworkQueueFrames));
  }
  // Never started, so the stop needs no step of the clock and can be waited for directly.
  block_on(p->stop());
  PendingTranscriptionEnds ends;
  block_on(ends.register_end("session-1", p));
  EXPECT_EQ(logs_.count("[PendingTranscriptionEnds] Registered deferred close for session session-1"), 1U);

  auto close = [&](std::string id) -> runtime::Awaitable<bool> {
    // `locked` lives to the end of the coroutine, so the lock is still held while the consumers
    // are closed. `id` is taken by value because the coroutine may run after the caller's string
    // is gone.
    auto locked = co_await ends.lock();
    auto processor = locked.take(id);
    if (!processor) co_return false;
    co_await processor->close_consumers();
    co_return true;
  };
  // An unknown session gives false and leaves the entry of session-1 in place.
  EXPECT_FALSE(block_on(close("session-2")));
  EXPECT_TRUE(block_on(close("session-1")));
  EXPECT_EQ(*closes, (std::vector<std::string>{"recording", "network", "frames"}));
  EXPECT_EQ(logs_.count("[SharedAudioProcessor] All consumers closed"), 1U);
  EXPECT_FALSE(block_on(close("session-1")));  // the first close took it
  EXPECT_EQ(closes->size(), 3U);
}

}  // namespace
}  // namespace tolvex::audio
