// media/detail/library_log: the media libraries' own messages ("[aac @ 0x...]
// Qavg: ...", container warnings) go through the process logger at Debug,
// under the media module's target, instead of straight to standard error.
#pragma once

namespace tolvex::media::detail {

// Installs the route once per process; every later call does nothing. Called
// by each entry point that opens a media file, before the libraries run.
void route_library_log();

}  // namespace tolvex::media::detail
