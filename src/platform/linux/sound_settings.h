// platform/linux: the sound settings as the first known settings program
// found on PATH. Made by the composition root and the tests only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/sound_settings.h"

namespace tolvex::platform::linux_impl {

// The programs tried in order, each with its arguments (the list is in
// src/platform/README.md).
struct SoundSettingsProgram {
  std::string program;
  std::vector<std::string> args;
};
[[nodiscard]] std::vector<SoundSettingsProgram> default_sound_settings_programs();

// Starts the first program of `programs` found on `search_path` (":"
// separated; empty: $PATH) without waiting for it; with none found it logs a
// warning and succeeds.
[[nodiscard]] std::shared_ptr<SoundSettings> make_sound_settings(
    std::vector<SoundSettingsProgram> programs = default_sound_settings_programs(), std::string search_path = {});

}  // namespace tolvex::platform::linux_impl
