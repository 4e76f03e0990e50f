// platform/sim/audio: simulated audio devices described by a JSON manifest,
// for tests and for the development tier (TOLVEX_AUDIO=sim:<manifest>).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/audio.h"
#include "platform/decoded_audio.h"

namespace tolvex::platform::sim {

// How a simulated stream paces its delivery.
enum class AudioPacing : std::uint8_t {
  // 10 ms fragments on the process clock (runtime::thread_sleep): real time
  // with the real clock, virtual time with a manual clock.
  Clock,
  // As fast as the consumer takes them: a fragment whenever the previous one
  // was accepted (the sample callback returns), without waiting.
  Unpaced,
};

// One simulated device. Its sound is `file` (any format libavformat reads,
// relative paths from the manifest's folder) followed by silence, or silence
// at `rate` and `channels`. Faults, in stream time from the start:
// `unplug_at_ms` ends the stream as a disconnection; `stall_at_ms` and
// `stall_for_ms` hold delivery back for that long, after which the samples
// of the stall come at once; `announced_rate` is the rate the format claims
// while the samples come at the real one; `open_error` makes every open fail
// with that text.
struct SimAudioDevice {
  std::string id;
  std::string name;
  bool is_default = false;
  std::optional<std::string> file;
  std::uint32_t rate = 48'000;
  std::uint32_t channels = 1;
  std::optional<std::uint32_t> announced_rate;
  std::optional<std::uint64_t> unplug_at_ms;
  std::optional<std::uint64_t> stall_at_ms;
  std::uint64_t stall_for_ms = 0;
  std::optional<std::string> open_error;
};

// The whole manifest:
//
//   {"pacing": "clock",                         // or "unpaced"
//    "enumeration_error": "...",                // optional: every list fails
//    "inputs":  [{"id": "mic", "name": "Desk Mic", "default": true, "file": "voice.wav"}],
//    "outputs": [{"id": "spk", "name": "Speakers", "default": true, "rate": 44100, "channels": 2,
//                 "unplug_at_ms": 1500}]}
struct SimAudioManifest {
  AudioPacing pacing = AudioPacing::Clock;
  std::optional<std::string> enumeration_error;
  std::vector<SimAudioDevice> inputs;
  std::vector<SimAudioDevice> outputs;
};

// Reads a manifest text; relative file paths are taken from `base`.
[[nodiscard]] Result<SimAudioManifest> parse_audio_manifest(std::string_view text, const std::filesystem::path& base);

// The devices of a manifest. A device's file is decoded when a stream of it
// opens (a file that cannot be read fails the open with the decoder's text).
// An unknown input id fails the open with "no such input device: <id>"; an
// unknown output id falls back to the default output like the real system.
[[nodiscard]] std::shared_ptr<AudioSystem> make_audio_system(SimAudioManifest manifest);
// The manifest file at `path`: its read or parse error, with the path.
[[nodiscard]] Result<std::shared_ptr<AudioSystem>> load_audio_system(const std::filesystem::path& path);

// Decoded sound (platform/decoded_audio.h).
using platform::DecodedAudio;
using platform::decode_audio_file;

}  // namespace tolvex::platform::sim
