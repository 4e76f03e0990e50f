/*
 * Builds the full recorder from its device sources. Only the audio has a simulated variant;
 * displays, windows and processes come from the Linux implementations in either case.
 */
#include "app/platform_recorder.h"

#include <string>
#include <string_view>

#include "capture/recorder.h"
#include "log/log.h"
#include "platform/linux/audio.h"
#include "platform/linux/detection_layers.h"
#include "platform/linux/displays.h"
#include "platform/paths.h"
#include "tolvex/tier.h"
#if TOLVEX_WITH_SIMULATED_AUDIO
#include "platform/sim/audio.h"
#endif

namespace tolvex::app {

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::app::recorder";

std::shared_ptr<platform::AudioSystem> audio_system() {
#if TOLVEX_WITH_SIMULATED_AUDIO
  if constexpr (kDevelopmentTier) {
    const auto value = platform::environment_variable("TOLVEX_AUDIO");
    constexpr std::string_view kPrefix = "sim:";
    // A value without the prefix is passed over without a log line, and the system's audio is
    // used.
    if (value && value->starts_with(kPrefix)) {
      // Cuts off the four characters of the prefix: "sim:/tmp/a.json" loads /tmp/a.json. A failed
      // load is logged below and falls through to the system's audio.
      auto simulated = platform::sim::load_audio_system(value->substr(kPrefix.size()));
      if (simulated) {
        log::info(kLogTarget, "[Recorder] simulated audio devices from {}", value->substr(kPrefix.size()));
        return *simulated;
      }
      log::error(kLogTarget, "[Recorder] TOLVEX_AUDIO: {}; using the system's audio", simulated.error().message());
    }
  }
#endif
  return platform::linux_impl::make_audio_system();
}

}  // namespace

std::shared_ptr<capture::PlatformRecorder> make_platform_recorder(host::AppHost& app) {
  return std::make_shared<capture::Recorder>(
      app, capture::RecorderDevices{audio_system(), platform::linux_impl::make_displays(),
                                    platform::linux_impl::x11_top_level_windows(),
                                    platform::linux_impl::proc_processes()});
}

}  // namespace tolvex::app
