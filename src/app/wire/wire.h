// app/wire: the full instance's wiring, one file per module. Each wire_<module>
// fills the named slots of its module's services in every set-up step; the
// runner runs the slots by number, so the start-up order is the one of the
// slot enumerations in app/app.h, whichever file fills a slot. Private to
// src/app.
//
//   SetupRunner runner;
//   wire_core(runner);
//   wire_backend(runner);
#pragma once

#include <string_view>
#include <utility>

#include "app/app.h"
#include "base/error.h"
#include "host/app_host.h"
#include "log/log.h"

namespace tolvex::app {

// Configuration, app state, focus, settings, the autostart entry and the
// one-time recoveries, and the sign-in's sync listener.
void wire_core(SetupRunner& runner);
// The sign-in, the request middlewares, the API client with live
// transcription's view of it, and the online status.
void wire_backend(SetupRunner& runner);
// The upload queue, the frame store and its upload pass, the pending
// transcription ends.
void wire_uploads(SetupRunner& runner);
// The recorder, permissions, speaker identification, the recording manager,
// the orchestrator and its steps, the microphone hint and the power listener.
void wire_recording(SetupRunner& runner);
// Notifications, the tray, deep links, the toolbar and the window events.
void wire_desktop(SetupRunner& runner);
// Crash state, analytics, metrics, gates, sessions, support logs, the update
// flows and the background service manager.
void wire_background(SetupRunner& runner);

// A slot that registers a service and never fails.
template <class F>
SetupRunner::Slot registering(F make) {
  return [make = std::move(make)](host::AppHost& app) -> Result<void> {
    app.manage(make(app));
    return {};
  };
}

// A step of the sign-in sync task: a failure is a warning.
inline void warn_on_failure(Result<void> result, std::string_view message) {
  if (!result) log::warn(kSharedTarget, "{}: {}", message, result.error().message());
}

// A start-up step whose failure is a warning and does not stop the set-up.
template <class F>
SetupRunner::Slot warning_on_failure(F step, std::string_view message) {
  return [step = std::move(step), message](host::AppHost& app) -> Result<void> {
    warn_on_failure(step(app), message);
    return {};
  };
}

// The tray over the host's tray facility (none without one), as itself and
// as the core's tray, listening to the settings. Built in the recording
// services' step right after speaker identification, before the recording
// manager that is handed it.
[[nodiscard]] Result<void> manage_system_tray(host::AppHost& app);

}  // namespace tolvex::app
