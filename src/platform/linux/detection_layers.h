// platform/linux: the microphone sessions over the sound server, processes
// over /proc and the top-level windows over the X display.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/mic_sessions.h"
#include "platform/processes.h"
#include "platform/top_level_windows.h"

namespace tolvex::platform::linux_impl {

// Microphone sessions over libpulse: one connection, made on the first call
// of the reading thread and kept across ticks; a failed connection or request
// drops it and the next call connects again. After a failed connection the
// calls fail with its error at the cost of one stat of the server's socket
// until that socket changes (a server started anew), so a desktop without a
// sound server is not asked every second; every 60th call tries anyway, and
// a network address is tried at every call. Endpoints are the sources that
// are not the monitor of an output; sessions are their source-outputs, by
// the "application.process.id" property (missing or not a number: left out);
// a corked source-output is inactive. One reading thread per object.
[[nodiscard]] std::shared_ptr<MicSessions> pulse_mic_sessions();
// The connection attempts of every object so far (for tests and benchmarks).
[[nodiscard]] std::uint64_t pulse_connection_attempts();

// Processes over /proc: the image from /proc/<pid>/exe (unreadable: none),
// the parents from every /proc/<pid>/stat. Executables carry no description.
[[nodiscard]] std::shared_ptr<Processes> proc_processes();

// Windows over Xlib on $DISPLAY (none set or the display cannot be opened: no
// windows): the window manager's _NET_CLIENT_LIST_STACKING reversed when it
// gives one, else the root's children reversed; pid from _NET_WM_PID, else the
// X-Resource extension's client pid; title from _NET_WM_NAME, else WM_NAME.
[[nodiscard]] std::shared_ptr<TopLevelWindows> x11_top_level_windows();

}  // namespace tolvex::platform::linux_impl
