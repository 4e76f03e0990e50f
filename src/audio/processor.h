// audio/processor: the shared audio processor: the signal path on its own
// thread, and the ordered consumers, each on a runtime task behind a bounded
// queue of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio/audio_analyzer.h"
#include "audio/frame.h"
#include "audio/frame_processor.h"
#include "base/error.h"
#include "core/pipeline_events.h"
#include "runtime/channels.h"
#include "runtime/executor.h"
#include "runtime/sync.h"

namespace tolvex::audio {

inline constexpr std::string_view kProcessorLogTarget = "tolvex_desktop::audio::processor";

// Frames a consumer's queue holds; a frame that finds it full is dropped for
// that consumer only.
inline constexpr std::size_t kNetworkQueueFrames = 200;      // 2 s: the live-transcription stream
inline constexpr std::size_t kMonitorQueueFrames = 100;      // 1 s: the monitor (recorder's level and file path)
inline constexpr std::size_t kRecordingQueueFrames = 500;    // 5 s: the recording file
inline constexpr std::size_t kFrameUploadQueueFrames = 500;  // 5 s: the frame store

// The processor of one recording: runs `FrameProcessor` on its own thread,
// stepping every 10 ms of the process clock (so a manual clock drives it),
// and hands every frame to its consumers in list order through one bounded
// queue each (`try_send`: a consumer that does not keep up loses frames,
// counted per consumer and logged at the first and then at most once per
// 10 s; the processor and the other consumers never wait for it). Each
// consumer runs on a runtime task that awaits `process` frame by frame and,
// when its queue ends, `flush` once. Consumers can be added and detached
// while it runs. The consumer list (an async mutex over the ordered list)
// outlives the run: a stopped recording's consumers stay open until
// `close_consumers`.
//
// Threading: the operations are for runtime tasks; `add_source` before
// `start`. `stop` completes at the processor's next 10 ms step.
//
//   auto p = SharedAudioProcessor::create(rt, {.events = events_tx});
//   auto mic = (*p)->add_source(core::AudioSourceKind::Microphone, {44'100, 2});
//   co_await (*p)->add_consumer(network_sink, kNetworkQueueFrames);
//   (*p)->start();
//   ...
//   co_await (*p)->stop();             // queues drained, each consumer flushed
//   co_await (*p)->close_consumers();  // now or after the upload
class SharedAudioProcessor : public std::enable_shared_from_this<SharedAudioProcessor> {
 public:
  struct Options {
    // Where warnings, errors and the stats updates go.
    std::optional<runtime::BroadcastSender<core::AudioPipelineEvent>> events;
    // Told once per second of audio made, on the processor's thread.
    std::shared_ptr<PipelineProgressListener> progress;
  };

  [[nodiscard]] static Result<std::shared_ptr<SharedAudioProcessor>> create(runtime::Runtime& rt, Options options);
  ~SharedAudioProcessor();
  SharedAudioProcessor(const SharedAudioProcessor&) = delete;
  SharedAudioProcessor& operator=(const SharedAudioProcessor&) = delete;

  // The sink a producer of `source` pushes into (see `FrameProcessor`).
  [[nodiscard]] Result<std::shared_ptr<SampleSink>> add_source(core::AudioSourceKind source, SourceFormat format);

  // Appends `consumer` to the list with a queue of `queue_frames` frames; it
  // receives the frames made from now on.
  runtime::Awaitable<void> add_consumer(std::shared_ptr<AudioConsumer> consumer, std::size_t queue_frames);
  // Stops feeding the consumer named `name`, waits until it has processed its
  // queue and flushed, and takes it off the list; null when none has the name.
  runtime::Awaitable<std::shared_ptr<AudioConsumer>> detach_consumer(std::string name);
  // Closes every consumer in list order, one after the other (results
  // ignored), then logs "[SharedAudioProcessor] All consumers closed".
  runtime::Awaitable<void> close_consumers();
  // The consumers' names in list order.
  runtime::Awaitable<std::vector<std::string>> consumer_names();

  // Starts the processing thread; the stream's time starts now.
  [[nodiscard]] Result<void> start();
  // Makes the frames due until now (padding what is missing), ends the
  // consumers' queues and waits until every consumer has flushed.
  runtime::Awaitable<void> stop();

  // Frames dropped for the consumer named `name` so far (0 for an unknown name).
  [[nodiscard]] std::uint64_t dropped_frames(std::string_view name) const;
  [[nodiscard]] core::AudioPipelineStats stats() const { return core_->stats(); }
  [[nodiscard]] std::optional<SourceStats> source_stats(core::AudioSourceKind source) const {
    return core_->source_stats(source);
  }
  [[nodiscard]] std::uint64_t frames_made() const { return core_->frames_made(); }
  [[nodiscard]] EchoStats echo_stats() const { return core_->echo_stats(); }

 private:
  struct Route;
  struct Entry;
  class Fanout;

  SharedAudioProcessor(runtime::Runtime& rt, Options options, std::unique_ptr<FrameProcessor> core);
  void run();
  void close_routes();

  runtime::Runtime& rt_;
  Options options_;
  const std::unique_ptr<FrameProcessor> core_;

  runtime::AsyncMutex consumers_mutex_;
  std::vector<Entry> consumers_;  // guarded by consumers_mutex_

  mutable std::mutex routes_mutex_;  // guards routes_, all_routes_ and ended_
  std::vector<std::shared_ptr<Route>> routes_;      // the consumers being fed
  std::vector<std::shared_ptr<Route>> all_routes_;  // every consumer's, for the drop counts
  bool ended_ = false;  // the processing has ended: new routes start closed

  std::mutex state_mutex_;  // guards started_ and stopping_
  bool started_ = false;
  bool stopping_ = false;
  std::atomic<bool> stop_requested_{false};
  std::atomic<runtime::Instant::rep> stop_at_{0};  // monotonic ticks, set before stop_requested_
  std::optional<runtime::OneshotReceiver<bool>> done_;
  std::thread thread_;
};

}  // namespace tolvex::audio
