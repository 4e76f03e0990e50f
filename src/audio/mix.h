// audio/mix: the level and channel rules of the processed stream: the
// activity threshold, the speaker flag, and the mono sum through a soft
// limiter that the recording and the monitor use.
#pragma once

#include <algorithm>
#include <cmath>
#include <span>

#include "audio/frame.h"

namespace tolvex::audio {

// A source carries sound in a frame when its RMS level is at least this.
inline constexpr float kActiveRms = 0.01F;

// The root-mean-square level of `samples` (0 for none).
[[nodiscard]] inline float rms(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
}

// Which sources had samples for a frame (a padded or missing source had none).
struct FrameSources {
  bool microphone = false;
  bool system_audio = false;
};

// The speaker flag of a frame from the RMS of the echo-cancelled microphone
// and of the system audio:
// - microphone only: Microphone when its level is active, else None;
// - system audio only: SystemAudio when its level is active, else None;
// - both: Microphone when the microphone is active and not below the system
//   audio, else SystemAudio when the system audio is active, else None;
// - neither: None.
[[nodiscard]] inline SpeakerFlag classify_speaker(FrameSources sources, float mic_rms, float system_rms) {
  if (sources.microphone && sources.system_audio) {
    if (mic_rms >= kActiveRms && mic_rms >= system_rms) return SpeakerFlag::Microphone;
    if (system_rms >= kActiveRms) return SpeakerFlag::SystemAudio;
    return SpeakerFlag::None;
  }
  if (sources.microphone) return mic_rms >= kActiveRms ? SpeakerFlag::Microphone : SpeakerFlag::None;
  if (sources.system_audio) return system_rms >= kActiveRms ? SpeakerFlag::SystemAudio : SpeakerFlag::None;
  return SpeakerFlag::None;
}

// The soft limiter of the mono sum: the identity up to |x| = 0.8, then a
// tanh knee that meets it with the same slope and approaches ±1, so a loud
// sum is compressed smoothly and never clips or wraps.
inline constexpr float kSoftLimitKnee = 0.8F;
[[nodiscard]] inline float soft_limit(float x) {
  constexpr float kKnee = kSoftLimitKnee;
  constexpr float kHeadroom = 1.0F - kKnee;
  const float a = std::fabs(x);
  if (a <= kKnee) return x;
  const float y = kKnee + kHeadroom * std::tanh((a - kKnee) / kHeadroom);
  return x < 0 ? -y : y;
}

// The mono version of a frame: left (microphone) + right (system audio)
// through the soft limiter. The limiter is the identity up to its knee, so a
// frame whose sum stays below it (nearly every one) is only added up.
inline void mono_mix(const ProcessedFrame& frame, std::span<float, kFrameSamplesPerChannel> out) {
  float peak = 0;
  for (std::size_t i = 0; i < kFrameSamplesPerChannel; ++i) {
    out[i] = frame.samples[2 * i] + frame.samples[2 * i + 1];
    peak = std::max(peak, std::fabs(out[i]));
  }
  if (peak <= kSoftLimitKnee) return;
  for (float& x : out) x = soft_limit(x);
}

}  // namespace tolvex::audio
