/*
 * Lists the monitors of an X display, opening a connection for each call and closing it before
 * returning, so nothing is kept between calls. A missing display gives an empty list, while a
 * display without RandR is an error.
 */
#include "platform/linux/displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cstdlib>

namespace tolvex::platform::linux_impl {

namespace {

class XDisplays final : public Displays {
 public:
  Result<std::vector<DisplayMonitor>> monitors() override {
    std::vector<DisplayMonitor> out;
    const char* name = std::getenv("DISPLAY");
    if (name == nullptr || *name == '\0') return out;
    Display* display = XOpenDisplay(name);
    if (display == nullptr) return out;
    int event_base = 0;
    int error_base = 0;
    if (XRRQueryExtension(display, &event_base, &error_base) == 0) {
      XCloseDisplay(display);
      return fail("display server has no RandR extension");
    }
    int count = 0;
    // True asks for active monitors only. The returned array is one allocation, released as a
    // whole after the loop.
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    for (int i = 0; i < count && monitors != nullptr; ++i) {
      const XRRMonitorInfo& m = monitors[i];
      DisplayMonitor d;
      // The id is just the position in this listing, so it may name another monitor after the
      // setup changes.
      d.id = static_cast<std::uint32_t>(i);
      // The name arrives as an atom; when it cannot be resolved, the monitor is still listed with
      // its name left as it was.
      if (char* atom = XGetAtomName(display, m.name); atom != nullptr) {
        d.name = atom;
        XFree(atom);
      }
      d.x = m.x;
      d.y = m.y;
      d.width = static_cast<std::uint32_t>(m.width);
      d.height = static_cast<std::uint32_t>(m.height);
      out.push_back(std::move(d));
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    XCloseDisplay(display);
    return out;
  }
};

}  // namespace

std::shared_ptr<Displays> make_displays() { return std::make_shared<XDisplays>(); }

}  // namespace tolvex::platform::linux_impl
