// platform/sound_settings: opening the system's sound (microphone and audio
// output) settings for the user.
#pragma once

#include "base/error.h"

namespace tolvex::platform {

// Threading: any thread; never waits for the settings window.
class SoundSettings {
 public:
  virtual ~SoundSettings() = default;
  // Success once the settings program has been started, and also when the
  // system has none (logged by the implementation); the start's error text
  // otherwise.
  [[nodiscard]] virtual Result<void> open() = 0;
};

}  // namespace tolvex::platform
