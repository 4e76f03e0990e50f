// support/tones: test sound: sine tones written as WAV files (their level in
// decoded samples: decoded_audio.h).
#pragma once

#include <cstdint>
#include <filesystem>

namespace tolvex::testing {

// Writes a 16-bit PCM WAV file of a sine at `frequency_hz` (amplitude 0.5)
// on every channel.
void write_tone_wav(const std::filesystem::path& path, double frequency_hz, double seconds,
                    std::uint32_t sample_rate_hz = 48'000, std::uint32_t channels = 1);

}  // namespace tolvex::testing
