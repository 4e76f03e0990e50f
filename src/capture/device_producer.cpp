/*
 * Carries samples from a platform capture stream into the pipeline's sink and lets the stream be
 * replaced while the producer runs. Each stream gets its own callbacks at its start; they convert
 * to the sink's fixed format when needed and stamp the capture time after a push the sink accepts.
 * start(), stop() and switch_to() share one mutex, while the callbacks work on captured copies
 * without it, so a stream can be stopped with the mutex held.
 */
#include "capture/device_producer.h"

#include <utility>
#include <vector>

#include "audio/resampler.h"
#include "runtime/clock.h"

namespace tolvex::capture {

DeviceProducer::DeviceProducer(core::AudioSourceKind source, std::unique_ptr<platform::AudioCaptureStream> stream,
                               std::shared_ptr<audio::SampleSink> sink, Ended ended)
    : source_(source), sink_(std::move(sink)), ended_(std::move(ended)), stream_(std::move(stream)) {}

DeviceProducer::~DeviceProducer() { stop(); }

platform::AudioStreamCallbacks DeviceProducer::callbacks_for(const platform::AudioCaptureStream& stream) {
  const platform::AudioStreamFormat from = stream.format();
  const audio::SourceFormat to = sink_->format();
  auto sink = sink_;
  // The stream outlives its callbacks (none runs after its stop). Its
  // latency stamps the samples' capture time, for the echo canceller.
  const platform::AudioCaptureStream* source = &stream;
  auto stamp = [sink, source] {
    // At a monotonic time of 10.000 s and a latency of 20 ms the stamp is 9.980 s; with no latency
    // to read, this fragment brings no stamp.
    if (auto latency = source->latency()) sink->stamp_capture_time(runtime::clock().monotonic_now() - *latency);
  };
  platform::AudioStreamCallbacks callbacks;
  if (from.sample_rate_hz == to.sample_rate_hz && from.channels == to.channels) {
    callbacks.samples = [sink, stamp](std::span<const float> samples) {
      if (sink->push(samples)) stamp();
    };
  } else {
    callbacks.samples = [sink, stamp, from, to](std::span<const float> samples) {
      const std::vector<float> converted = audio::audio_resampler::resample_linear(
          samples, from.channels, from.sample_rate_hz, to.channels, to.sample_rate_hz);
      if (sink->push(converted)) stamp();
    };
  }
  callbacks.ended = [ended = ended_, source = source_, device = stream.device_name()](platform::AudioStreamEnd end) {
    if (ended) ended(source, device, std::move(end));
  };
  return callbacks;
}

Result<void> DeviceProducer::start() {
  std::lock_guard lock(mutex_);
  if (running_) return {};
  if (!stream_) return fail("no stream");
  if (auto r = stream_->start(callbacks_for(*stream_)); !r) return r;
  running_ = true;
  return {};
}

void DeviceProducer::stop() {
  std::lock_guard lock(mutex_);
  if (!running_) return;
  running_ = false;
  if (stream_) stream_->stop();
}

bool DeviceProducer::is_running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::string DeviceProducer::name() const {
  std::lock_guard lock(mutex_);
  return stream_ ? stream_->device_name() : std::string();
}

Result<void> DeviceProducer::switch_to(std::unique_ptr<platform::AudioCaptureStream> stream) {
  std::lock_guard lock(mutex_);
  if (!running_) return fail("the producer does not run");
  // One stream at a time feeds the sink (it has one writer): the old one
  // stops first, and comes back when the new one does not start.
  if (stream_) stream_->stop();
  if (auto r = stream->start(callbacks_for(*stream)); !r) {
    // If the old stream does not start again either, running_ turns false, so a later stop() does
    // nothing and a later start() tries the old stream anew. The caller gets the new stream's
    // error in both cases.
    if (stream_ && !stream_->start(callbacks_for(*stream_))) running_ = false;
    return r;
  }
  stream_ = std::move(stream);
  return {};
}

}  // namespace tolvex::capture
