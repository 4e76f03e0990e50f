// audio/pipeline: one recording's live audio pipeline: its producers, its
// shared processor with the consumers, and the event broadcast.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>

#include "audio/audio_analyzer.h"
#include "audio/frame.h"
#include "audio/processor.h"
#include "base/error.h"
#include "core/pipeline_events.h"
#include "runtime/channels.h"
#include "runtime/executor.h"

namespace tolvex::audio {

inline constexpr std::string_view kPipelineLogTarget = "tolvex_desktop::audio::pipeline";

// Producers feed sample sinks of the shared processor; the processor makes
// the 10 ms frames and feeds the consumers. Every event goes out on one
// broadcast that keeps the last 64 (`subscribe`).
//
// Events: `start` sends ProducerStarted or ProducerStartFailed per producer,
// then Started (which sources run); while running the processor sends
// StatsUpdate once per second of audio, Warning (a source stalled or
// resumed) and Error (a processing step failed; processing goes on without
// it); `stop` sends ProducerStopped per started producer and, once every
// consumer has flushed, Stopped with the reason.
//
// Threading: set-up (`add_source`, `attach_producer`) before `start`; the
// rest from runtime tasks or, for `start`, `subscribe` and `stats`, from any
// thread.
//
//   auto p = AudioPipeline::create(rt, {});
//   auto mic = (*p)->add_source(core::AudioSourceKind::Microphone, {44'100, 2});
//   (*p)->attach_producer(core::AudioSourceKind::Microphone, make_mic_producer(*mic));
//   co_await (*p)->processor()->add_consumer(sink, kRecordingQueueFrames);
//   auto events = (*p)->subscribe();
//   (*p)->start();
//   co_await (*p)->stop(core::AudioStopReason{core::AudioStopReason::UserRequested{}});
class AudioPipeline {
 public:
  static constexpr std::size_t kEventCapacity = 64;

  struct Config {
    // Told once per second of audio, on the processor's thread.
    std::shared_ptr<PipelineProgressListener> progress;
  };

  [[nodiscard]] static Result<std::unique_ptr<AudioPipeline>> create(runtime::Runtime& rt, Config config);

  // The sink that `source`'s producer pushes into.
  [[nodiscard]] Result<std::shared_ptr<SampleSink>> add_source(core::AudioSourceKind source, SourceFormat format);
  // The producer of an added source; started and stopped with the pipeline.
  [[nodiscard]] Result<void> attach_producer(core::AudioSourceKind source, std::shared_ptr<AudioProducer> producer);

  [[nodiscard]] runtime::BroadcastReceiver<core::AudioPipelineEvent> subscribe() const { return events_.subscribe(); }
  [[nodiscard]] const std::shared_ptr<SharedAudioProcessor>& processor() const { return processor_; }
  [[nodiscard]] core::AudioPipelineStats stats() const { return processor_->stats(); }

  // Starts the producers and the processor. Fails, with nothing running,
  // when producers were attached and none of them started, or when called
  // twice.
  [[nodiscard]] Result<void> start();
  // Stops the producers (on the blocking pool) and the processor; completes
  // once every consumer has processed its queue and flushed. The consumers
  // stay open (`processor()->close_consumers()`). A second call does nothing.
  runtime::Awaitable<void> stop(core::AudioStopReason reason);

 private:
  AudioPipeline(runtime::Runtime& rt, runtime::BroadcastSender<core::AudioPipelineEvent> events,
                std::shared_ptr<SharedAudioProcessor> processor);

  struct Producer {
    std::shared_ptr<AudioProducer> producer;
    bool running = false;
  };

  runtime::Runtime& rt_;
  runtime::BroadcastSender<core::AudioPipelineEvent> events_;
  std::shared_ptr<SharedAudioProcessor> processor_;
  std::mutex mutex_;  // guards producers_, started_ and stopped_
  std::array<Producer, 2> producers_;  // by source: microphone, system audio
  bool started_ = false;
  bool stopped_ = false;
};

}  // namespace tolvex::audio
