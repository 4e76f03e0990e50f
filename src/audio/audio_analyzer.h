// audio: the audio pipeline's parts that the rest of the program sees. For
// now the level analyzer fed by the recorder's audio path and the progress
// listener of the live-transcription pipeline.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace tolvex::host {
class AppHost;
}

namespace tolvex::audio {

// The level analyzer behind the recording spectrum: a ring of recent samples
// and the band values computed from it. While disabled, pushed samples are
// ignored. The recording manager enables and resets it at every start and
// disables and resets it at every stop.
//
// Threading: any thread, including the recorder's audio thread; the
// implementation guards its own state and never blocks for long.
//
//   analyzer->set_enabled(true);
//   analyzer->reset();
//   analyzer->push_pcm_i16(16000, 1, samples);
class AudioAnalyzer {
 public:
  virtual ~AudioAnalyzer() = default;
  // `samples` are interleaved; `sample_rate_hz` and `channels` describe them.
  virtual void push_pcm_i16(std::uint32_t sample_rate_hz, std::uint32_t channels,
                            std::span<const std::int16_t> samples) = 0;
  // Clears the samples, the band values and the timestamps.
  virtual void reset() = 0;
  virtual void set_enabled(bool enabled) = 0;
  [[nodiscard]] virtual bool enabled() const = 0;
};

// Creates the analyzer the recording manager holds: empty ring, band values
// zero, disabled. Registered in the host registry at set-up.
//
//   auto analyzer = app.state<audio::AudioAnalyzerFactory>()->create(app);
class AudioAnalyzerFactory {
 public:
  virtual ~AudioAnalyzerFactory() = default;
  [[nodiscard]] virtual std::shared_ptr<AudioAnalyzer> create(host::AppHost& app) = 0;
};

// Told by the live-transcription pipeline each time it has made progress.
// The recording manager implements it and is registered under this interface;
// the recorder looks it up when it starts the pipeline.
//
// Threading: called on the pipeline's thread; must not wait.
class PipelineProgressListener {
 public:
  virtual ~PipelineProgressListener() = default;
  virtual void on_pipeline_progress() = 0;
};

}  // namespace tolvex::audio
