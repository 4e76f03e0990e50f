// platform/linux/audio: the audio system over the sound server (PulseAudio's
// client library and its threaded main loop).
#pragma once

#include <memory>

#include "platform/audio.h"

namespace tolvex::platform::linux_impl {

// Inputs are the server's sources that are not monitors, outputs its sinks;
// ids are the server's names, names its descriptions, the defaults the
// server's. System audio is the monitor of the named sink (else the default
// sink's). Each stream has its own connection and main-loop thread and
// delivers ~10 ms fragments at the device's own rate and channels; a device
// the server removes ends its stream as a disconnection. The server is the
// one PULSE_SERVER names, else the user's.
[[nodiscard]] std::shared_ptr<AudioSystem> make_audio_system();

}  // namespace tolvex::platform::linux_impl
