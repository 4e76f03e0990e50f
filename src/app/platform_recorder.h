// app/platform_recorder: the full instance's platform recorder.
#pragma once

#include <memory>

#include "capture/platform_recorder.h"
#include "host/app_host.h"

namespace tolvex::app {

// The recorder over the sound server and the X display's monitors; in the
// development tier, TOLVEX_AUDIO=sim:<manifest> puts it over the manifest's
// simulated devices instead (a manifest that cannot be read is logged, and
// the system's audio is used). Cannot fail.
[[nodiscard]] std::shared_ptr<capture::PlatformRecorder> make_platform_recorder(host::AppHost& app);

}  // namespace tolvex::app
