// background/updater_commands: the updater plugin's page commands, the web
// interface's own check, download and install over the updater. The update a
// check found and the package a download wrote live in the calling web view's
// resource table, so a page that goes away takes them (and the package file)
// with it.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "host/invoke.h"

namespace tolvex::background {

inline constexpr std::string_view kInstallDuringRecordingText =
    "cannot install an update while a recording is unsaved";

// "check": null (always for a copy outside the install layout, which can
// never install), or {"rid", "currentVersion", "version", "date", "body",
// "rawJson"} with the update kept under "rid".
// "download" (`rid`, `onEvent`): streams the package to a file (in the
// install's versions folder; a copy outside the install layout uses
// `scratch_folder`, and its install then fails), sending
// {"event":"Started","data":{"contentLength"}}, {"event":"Progress","data":
// {"chunkLength"}} per chunk and {"event":"Finished"}; answers the rid of the
// verified package. It holds the install flight from here on, so while the
// tray's or the idle install runs it fails with "update install already in
// progress", and theirs waits for this one.
// "install" (`updateRid`, `bytesRid`): installs the package into the install
// root; refused while a recording is Recording, Stopping or Stopped (not yet
// saved) with kInstallDuringRecordingText. A refused or failed install drops
// the package (its file and the flight hold); after an install the flight
// stays held until the restart.
//
// Services come from the host registry at call time: background::Updater,
// background::InstallFlight and, when registered, core::RecordingService.
[[nodiscard]] std::shared_ptr<host::Commands> updater_page_commands(std::filesystem::path scratch_folder);

}  // namespace tolvex::background
