// capture/device_producer: the audio producer over one platform capture
// stream, whose device can be switched while it runs.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "audio/frame.h"
#include "audio/frame_processor.h"
#include "core/pipeline_events.h"
#include "platform/audio.h"

namespace tolvex::capture {

// Pushes its stream's samples into the pipeline's sink of its source. The
// sink keeps the format of the first stream; a stream of another rate or
// channel count (after `switch_to`) is converted fragment by fragment.
// `ended` is told, on the stream's thread, when the device ends the stream
// by itself.
//
// Threading: start, stop and switch_to from one controlling thread at a time
// (the pipeline's stop and the recorder's switch take turns under the
// producer's own lock).
class DeviceProducer final : public audio::AudioProducer {
 public:
  using Ended = std::function<void(core::AudioSourceKind source, std::string device, platform::AudioStreamEnd end)>;

  DeviceProducer(core::AudioSourceKind source, std::unique_ptr<platform::AudioCaptureStream> stream,
                 std::shared_ptr<audio::SampleSink> sink, Ended ended);
  ~DeviceProducer() override;

  [[nodiscard]] Result<void> start() override;
  void stop() override;
  [[nodiscard]] bool is_running() const override;
  [[nodiscard]] std::string name() const override;

  // Stops the current stream and starts `stream` (the processor pads the
  // moment between). Fails, with the current stream started again, when the
  // new one does not start or the producer does not run.
  [[nodiscard]] Result<void> switch_to(std::unique_ptr<platform::AudioCaptureStream> stream);

 private:
  [[nodiscard]] platform::AudioStreamCallbacks callbacks_for(const platform::AudioCaptureStream& stream);

  const core::AudioSourceKind source_;
  const std::shared_ptr<audio::SampleSink> sink_;
  const Ended ended_;
  mutable std::mutex mutex_;  // guards stream_ and running_; never held by a stream callback
  std::unique_ptr<platform::AudioCaptureStream> stream_;
  bool running_ = false;
};

}  // namespace tolvex::capture
