/*
 * Runs one recording by driving up to two producers and the shared processor, and reports each
 * change on the event broadcast. A source is added to the processor before its producer is
 * attached, and `start` brings up the producers before the processing thread. `stop` also takes
 * the producers first, so they have been told to stop before the processor makes its last frames.
 * The mutex covers the producer slots and the two flags, and is released before anything is
 * awaited.
 */
#include "audio/pipeline.h"

#include <string>
#include <utility>

#include "log/log.h"

namespace tolvex::audio {

namespace {

using core::AudioPipelineEvent;
using core::AudioSourceKind;

constexpr std::array<AudioSourceKind, 2> kSources = {AudioSourceKind::Microphone, AudioSourceKind::SystemAudio};

// Must match the order of `kSources` and `producers_`; `start` reads slots 0 and 1 directly.
constexpr std::size_t index_of(AudioSourceKind source) { return source == AudioSourceKind::Microphone ? 0 : 1; }

// Outside the coroutine: g++ 12 reports the variant's members as maybe
// uninitialized when the event is built inside the coroutine frame.
[[gnu::noinline]] void send_stopped(runtime::BroadcastSender<AudioPipelineEvent>& events,
                                    const core::AudioStopReason& reason) {
  events.send(AudioPipelineEvent{AudioPipelineEvent::Stopped{reason}});
}

}  // namespace

AudioPipeline::AudioPipeline(runtime::Runtime& rt, runtime::BroadcastSender<core::AudioPipelineEvent> events,
                             std::shared_ptr<SharedAudioProcessor> processor)
    : rt_(rt), events_(std::move(events)), processor_(std::move(processor)) {}

Result<std::unique_ptr<AudioPipeline>> AudioPipeline::create(runtime::Runtime& rt, Config config) {
  auto [tx, rx] = runtime::broadcast<AudioPipelineEvent>(kEventCapacity);
  // The processor gets a copy of the sender and the pipeline keeps the original, so both publish
  // on the same broadcast.
  auto processor = SharedAudioProcessor::create(rt, {.events = tx, .progress = std::move(config.progress)});
  if (!processor) return fail(processor.error());
  return std::unique_ptr<AudioPipeline>(new AudioPipeline(rt, std::move(tx), std::move(*processor)));
}

Result<std::shared_ptr<SampleSink>> AudioPipeline::add_source(core::AudioSourceKind source, SourceFormat format) {
  return processor_->add_source(source, format);
}

Result<void> AudioPipeline::attach_producer(core::AudioSourceKind source, std::shared_ptr<AudioProducer> producer) {
  std::lock_guard lock(mutex_);
  const std::string name(core::audio_source_name(source));
  if (started_) return fail("audio producer " + name + ": the pipeline has started");
  auto stats = processor_->source_stats(source);
  if (!stats) return fail("audio producer " + name + ": no such source");
  producers_[index_of(source)].producer = std::move(producer);
  return {};
}

Result<void> AudioPipeline::start() {
  std::lock_guard lock(mutex_);
  if (started_) return fail("audio pipeline: already started");
  bool any_attached = false;
  bool any_running = false;
  std::optional<Error> first_failure;
  for (AudioSourceKind source : kSources) {
    auto& p = producers_[index_of(source)];
    if (!p.producer) continue;
    any_attached = true;
    if (auto r = p.producer->start(); r) {
      p.running = true;
      any_running = true;
      log::info(kPipelineLogTarget, "[AudioPipeline] Producer {} started ({})", core::audio_source_name(source),
                p.producer->name());
      events_.send({AudioPipelineEvent::ProducerStarted{source}});
    } else {
      log::warn(kPipelineLogTarget, "[AudioPipeline] Producer {} failed to start: {}", core::audio_source_name(source),
                r.error().message());
      events_.send({AudioPipelineEvent::ProducerStartFailed{source, r.error().message()}});
      if (!first_failure) first_failure = r.error();
    }
  }
  // `first_failure` is set here: an attached producer either runs or leaves an error. One failure
  // out of two is not fatal, and the recording goes on with the other source.
  if (any_attached && !any_running) return fail(first_failure->with_context("audio pipeline: no producer started"));
  if (auto r = processor_->start(); !r) {
    // Undoes the producer starts. `started_` is still false, so `start` may be called again.
    for (auto& p : producers_) {
      if (p.running) p.producer->stop();
      p.running = false;
    }
    return r;
  }
  started_ = true;
  // With no producer attached, an added source counts as running. Otherwise only a started
  // producer counts: both sources added but only the microphone's producer attached and started
  // gives Started{true, false}.
  const bool mic = producers_[0].running || (!any_attached && processor_->source_stats(AudioSourceKind::Microphone));
  const bool sys = producers_[1].running || (!any_attached && processor_->source_stats(AudioSourceKind::SystemAudio));
  events_.send({AudioPipelineEvent::Started{mic, sys}});
  return {};
}

runtime::Awaitable<void> AudioPipeline::stop(const core::AudioStopReason reason) {
  std::array<std::shared_ptr<AudioProducer>, 2> running;
  {
    std::lock_guard lock(mutex_);
    if (stopped_) co_return;
    stopped_ = true;
    for (std::size_t i = 0; i < producers_.size(); ++i) {
      // Copied out under the lock because the stops below suspend, and a std::mutex must not be
      // held while a coroutine may resume on another thread.
      if (producers_[i].running) running[i] = producers_[i].producer;
      producers_[i].running = false;
    }
  }
  for (AudioSourceKind source : kSources) {
    auto producer = running[index_of(source)];
    if (!producer) continue;
    // Named: g++ 12 destroys a capturing temporary inside co_await twice.
    auto stop_producer = [producer] { producer->stop(); };
    co_await rt_.spawn_blocking(stop_producer);
    events_.send({AudioPipelineEvent::ProducerStopped{source, std::nullopt}});
  }
  co_await processor_->stop();
  send_stopped(events_, reason);
}

}  // namespace tolvex::audio
