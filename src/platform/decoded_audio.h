// platform/decoded_audio: a whole sound file decoded to samples, for the
// simulated devices that play one. The media module decodes it (the program
// loads it for the first file; other binaries link it), so the platform layer
// links no media library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// Decoded sound: interleaved float samples at the file's rate and channels.
struct DecodedAudio {
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t channels = 0;
  std::vector<float> samples;
};

// The sound of the file's best audio stream. Errors begin "audio file <path>: ".
[[nodiscard]] Result<DecodedAudio> decode_audio_file(const std::filesystem::path& path);

}  // namespace tolvex::platform
