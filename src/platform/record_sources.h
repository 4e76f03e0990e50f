// platform/record_sources: what the records read from the process they run
// in, installed in one place for the program and the tools.
#pragma once

#include <filesystem>

namespace tolvex::platform {

// Installs the records' sources: the current time (records::utc_now) from the
// runtime clock, and `profile` as the profile folder that the default
// recording location is built from. Called once at start-up, after the
// folders are resolved and before any record is read.
//
//   auto folders = platform::process_folders();
//   platform::install_record_sources(folders->profile);
void install_record_sources(const std::filesystem::path& profile);

}  // namespace tolvex::platform
