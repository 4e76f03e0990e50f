// platform/linux: opening through xdg-open and revealing through the
// file manager's bus interface.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/opener.h"

namespace tolvex::platform::linux_impl {

struct XdgOpenerOptions {
  std::string program = "xdg-open";  // looked up on PATH unless it holds a '/'
  std::string bus_address;           // empty: the session bus
  std::chrono::milliseconds bus_timeout{5000};
  // How long `open` waits for xdg-open to end before it takes the target as
  // handed over.
  std::chrono::milliseconds hand_over_wait{2000};
};

// The opener of this system. `open` starts `xdg-open <target>` with an argument vector (no shell) and
// waits at most `hand_over_wait` for it: an exit status other than 0 within that
// time is an error (nothing could open the target); a reaper thread collects its exit. A target that is
// empty or starts with "-" is refused, as xdg-open would take it for an option.
// `reveal` calls org.freedesktop.FileManager1.ShowItems with the files' URIs;
// when no file manager answers, it opens each distinct parent folder instead.
//
// Threading: any thread; `reveal` blocks for at most `bus_timeout` on the bus.
//
//   auto opener = linux_impl::make_xdg_opener();
//   (void)opener->open("/home/u/Recordings/meeting 1.wav");
[[nodiscard]] std::unique_ptr<Opener> make_xdg_opener(XdgOpenerOptions options = {});

}  // namespace tolvex::platform::linux_impl
