// audio: the audio pipeline's parts that the rest of the program sees: the
// level analyzer fed by the recorder's audio path (the toolbar's spectrum)
// and the progress listener of the live-transcription pipeline.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace tolvex::audio {

// The spectrum has ten bands, lowest first.
inline constexpr std::size_t kSpectrumBands = 10;
using SpectrumBands = std::array<float, kSpectrumBands>;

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
//   auto bands = analyzer->compute_spectrum().value_or(analyzer->current_bands());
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
  // When no samples were pushed for more than 150 ms (or none ever): zeroes
  // the bands, empties the sample window and returns the zero bands. With
  // fewer samples than one analysis window buffered: nothing. Otherwise the
  // band values of the latest window.
  [[nodiscard]] virtual std::optional<SpectrumBands> compute_spectrum() = 0;
  // The last computed band values.
  [[nodiscard]] virtual SpectrumBands current_bands() const = 0;
};

// The analyzer the program uses. The samples are mixed down to mono and the
// latest 1,024 (64 ms at 16 kHz) form the analysis window, weighted by a Hann
// window and transformed by a real FFT. Bands: ten, spaced logarithmically
// from 80 Hz to 8 kHz (edges 80 * 10^(i/5) Hz, the top ones empty when the
// rate cannot carry them). A band's level is its power in dB relative to a
// full-scale sine (a sine of amplitude A in one band reads 20 log10 A), and
// its value maps -60 dB .. 0 dB linearly onto 0 .. 0.7: speech at ordinary
// levels reads about 0.1 to 0.6, and with the display's gain of 1.5 a bar
// reaches the top only near full scale. A call with no new samples since the last one returns the
// last values without computing, so a call per display frame costs little.
inline constexpr std::chrono::milliseconds kSpectrumSilenceAfter{150};
inline constexpr std::size_t kSpectrumWindow = 1024;
[[nodiscard]] std::shared_ptr<AudioAnalyzer> make_spectrum_analyzer();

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
