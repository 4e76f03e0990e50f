// support/tones: test sound: sine tones written as WAV files, and the
// strength of a frequency in decoded samples.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>

namespace tolvex::testing {

// Writes a 16-bit PCM WAV file of a sine at `frequency_hz` (amplitude 0.5)
// on every channel.
void write_tone_wav(const std::filesystem::path& path, double frequency_hz, double seconds,
                    std::uint32_t sample_rate_hz = 48'000, std::uint32_t channels = 1);

// The RMS amplitude of the `frequency_hz` component of mono `samples`
// (Goertzel); a full-scale sine gives about 0.707, silence 0.
[[nodiscard]] double tone_level(std::span<const float> samples, std::uint32_t sample_rate_hz, double frequency_hz);

}  // namespace tolvex::testing
