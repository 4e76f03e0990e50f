// platform/audio: the system's audio devices and their capture streams: the
// microphones (inputs), the output devices and the sound an output plays
// (system audio). No sound-server type crosses this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::platform {

// The microphone id that means "the system's default input", as the web UI
// sends it.
inline constexpr std::string_view kDefaultAudioInputId = "DEFAULT";

// One device as the system reports it: `id` is the system's name for it,
// `name` its description, `is_default` whether it is the system's default of
// its direction.
struct AudioEndpoint {
  std::string id;
  std::string name;
  bool is_default = false;
  friend bool operator==(const AudioEndpoint&, const AudioEndpoint&) = default;
};

// The format a stream delivers: its own rate and channel count, interleaved
// 32-bit float samples.
struct AudioStreamFormat {
  std::uint32_t sample_rate_hz = 48'000;
  std::uint32_t channels = 1;
  friend bool operator==(const AudioStreamFormat&, const AudioStreamFormat&) = default;
};

// Why a capture stream ended by itself.
struct AudioStreamEnd {
  // The device went away (unplugged, unloaded); otherwise a stream error.
  bool disconnected = false;
  std::string message;
};

// What a capture stream calls on its own thread: `samples` with every
// fragment (about 10 ms, whole frames), `ended` once when the stream ends by
// itself (never after `stop`). Neither may block.
struct AudioStreamCallbacks {
  std::function<void(std::span<const float> interleaved)> samples;
  std::function<void(AudioStreamEnd end)> ended;
};

// One opened capture stream of one device. Opening reserves the device and
// learns its format; `start` begins delivery on the stream's own thread.
//
// Threading: start and stop from one controlling thread; once stop has
// returned no callback comes (a callback under way is finished first).
class AudioCaptureStream {
 public:
  virtual ~AudioCaptureStream() = default;
  [[nodiscard]] virtual AudioStreamFormat format() const = 0;
  // The device's description (for messages: "device disconnected: <name>").
  [[nodiscard]] virtual std::string device_name() const = 0;
  [[nodiscard]] virtual Result<void> start(AudioStreamCallbacks callbacks) = 0;
  virtual void stop() = 0;
  // How long before the fragment now being delivered its newest sample was
  // captured (for the monitor of an output: played), as the sound server
  // reports it; for a monitor it can be negative (the output plays it after
  // the monitor hands it on). Read from within the `samples` callback; none
  // when the system does not tell.
  [[nodiscard]] virtual std::optional<std::chrono::microseconds> latency() const { return std::nullopt; }
};

// The system's audio. Errors are texts; access refused by the system says
// "permission denied".
//
// Threading: any thread; every call asks the system anew.
//
//   auto mics = audio->list_inputs();
//   auto mic = audio->open_input(std::nullopt);          // the default input
//   auto sys = audio->open_output_monitor("speakers");   // what that output plays
//   (*mic)->start({.samples = push, .ended = on_end});
class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  // The inputs (never the monitors of outputs) in the system's order.
  [[nodiscard]] virtual Result<std::vector<AudioEndpoint>> list_inputs() = 0;
  [[nodiscard]] virtual Result<std::vector<AudioEndpoint>> list_outputs() = 0;
  // The input `id`; none or "DEFAULT": the default input.
  [[nodiscard]] virtual Result<std::unique_ptr<AudioCaptureStream>> open_input(std::optional<std::string> id) = 0;
  // The sound the output `id` plays; none, or an id the system does not
  // know: the default output's.
  [[nodiscard]] virtual Result<std::unique_ptr<AudioCaptureStream>> open_output_monitor(
      std::optional<std::string> id) = 0;
};

}  // namespace tolvex::platform
