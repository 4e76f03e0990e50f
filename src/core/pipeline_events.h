// core/pipeline_events: what the live audio pipeline reports while a
// recording runs. Declared here because the recording service hands a
// subscription to these events to its callers; the audio pipeline sends them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace tolvex::core {

enum class AudioSourceKind : std::uint8_t { Microphone, SystemAudio };

// The variant name: "Microphone" or "SystemAudio".
[[nodiscard]] constexpr std::string_view audio_source_name(AudioSourceKind kind) {
  return kind == AudioSourceKind::Microphone ? "Microphone" : "SystemAudio";
}

// The pipeline's running counters: the number of frames in which each source
// carried sound.
struct AudioPipelineStats {
  std::uint64_t mic_active_frames = 0;
  std::uint64_t sys_active_frames = 0;
  friend bool operator==(const AudioPipelineStats&, const AudioPipelineStats&) = default;
};

// Why the pipeline stopped.
struct AudioStopReason {
  struct UserRequested {};
  struct ProducersEnded {};
  struct ProducerFailed {
    AudioSourceKind source = AudioSourceKind::Microphone;
    std::string error;
  };
  struct ProcessorError {
    std::string error;
  };
  struct SystemSleep {};
  struct DeviceDisconnected {
    std::string device;
  };
  struct PermissionRevoked {};
  struct Timeout {};
  std::variant<UserRequested, ProducersEnded, ProducerFailed, ProcessorError, SystemSleep, DeviceDisconnected,
               PermissionRevoked, Timeout>
      value;
};

// One event of the pipeline, broadcast to every subscriber.
//
//   core::AudioPipelineEvent{core::AudioPipelineEvent::Error{"encoder gone"}}
struct AudioPipelineEvent {
  struct Started {
    bool mic_enabled = false;
    bool system_enabled = false;
  };
  struct Stopped {
    AudioStopReason reason;
  };
  struct ProducerStarted {
    AudioSourceKind source = AudioSourceKind::Microphone;
  };
  struct ProducerStartFailed {
    AudioSourceKind source = AudioSourceKind::Microphone;
    std::string error;
  };
  struct ProducerStopped {
    AudioSourceKind source = AudioSourceKind::Microphone;
    std::optional<std::string> error;
  };
  struct StatsUpdate {
    AudioPipelineStats stats;
  };
  struct Warning {
    std::string message;
  };
  struct Error {
    std::string error;
  };
  std::variant<Started, Stopped, ProducerStarted, ProducerStartFailed, ProducerStopped, StatsUpdate, Warning, Error>
      value;
};

}  // namespace tolvex::core
