/*
 * Lists the top-level windows of an X11 display, topmost first, with owner process, title, type
 * and visibility. Each call opens its own connection, takes the window stack from the window
 * manager's list or else from the root's children, and queries the windows one by one. Windows can
 * vanish meanwhile, so a process-wide error handler ignores errors on the connection marked in
 * t_listing, and the failed query shows in its return value instead. Without a reachable display
 * the list is empty, not an error.
 */
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/linux/detection_layers.h"
#include "platform/paths.h"

namespace tolvex::platform::linux_impl {

namespace {

constexpr std::size_t kTitleCharacters = 511;

// A window that goes away between the listing and a query answers BadWindow,
// which Xlib's default handler would end the process for. Errors on the
// connection this thread is listing windows on are ignored; any other
// connection's go to the handler that was installed before.
thread_local Display* t_listing = nullptr;
// Written once, when the handler is installed, and only read afterwards.
XErrorHandler g_previous_handler = nullptr;

// Returning lets Xlib carry on, and the call that failed reports it through its own result.
int chained_x_error(Display* d, XErrorEvent* e) {
  if (d == t_listing) return 0;
  return g_previous_handler != nullptr ? g_previous_handler(d, e) : 0;
}

// A connection lost during a listing ends that listing, not the process.
void keep_running(Display*, void*) {}

// Marks the connection for chained_x_error() during one listing and clears the mark on every way
// out, so that a later connection at the same address is not mistaken for it.
struct Listing {
  explicit Listing(Display* d) { t_listing = d; }
  ~Listing() { t_listing = nullptr; }
  Listing(const Listing&) = delete;
  Listing& operator=(const Listing&) = delete;
};

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};

// The first `kTitleCharacters` characters of a UTF-8 text (a cut never splits
// a character).
std::string cut_title(std::string text) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted: C3 A9 counts once, at
    // C3.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of character 512, so cutting here keeps 511 whole characters.
    if (characters == kTitleCharacters) {
      text.resize(i);
      break;
    }
    ++characters;
  }
  return text;
}

class X11Windows final : public TopLevelWindows {
 public:
  Result<std::vector<TopLevelWindow>> top_level_windows() override {
    const auto name = environment_variable("DISPLAY");
    if (!name || name->empty()) return std::vector<TopLevelWindow>{};
    {
      static std::once_flag once;
      // Installed once per process. A second installation would get chained_x_error itself back as
      // the previous handler, which would then call itself without end.
      std::call_once(once, [] { g_previous_handler = XSetErrorHandler(chained_x_error); });
    }
    std::unique_ptr<Display, DisplayCloser> display(XOpenDisplay(name->c_str()));
    if (!display) return std::vector<TopLevelWindow>{};
    Display* d = display.get();
    // Xlib ends the process after a lost connection unless this exit handler is replaced for the
    // display.
    XSetIOErrorExitHandler(d, keep_running, nullptr);
    const Listing listing(d);
    const Window root = DefaultRootWindow(d);
    // The order must match the fields of Atoms, which is filled by position.
    Atoms atoms{XInternAtom(d, "_NET_CLIENT_LIST_STACKING", False), XInternAtom(d, "_NET_WM_PID", False),
                XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False),
                XInternAtom(d, "_NET_WM_WINDOW_TYPE", False)};
    int event_base = 0;
    int error_base = 0;
    const bool xres = XResQueryExtension(d, &event_base, &error_base) != 0;

    std::vector<Window> stack = window_property(d, root, atoms.client_list);
    // Without a window manager that keeps the list, the direct children of the root stand in for
    // it. They also come in stacking order, bottom first.
    if (stack.empty()) {
      Window root_back = 0;
      Window parent = 0;
      Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(d, root, &root_back, &parent, &children, &count) != 0 && children != nullptr) {
        stack.assign(children, children + count);
        XFree(children);
      }
    }
    std::vector<TopLevelWindow> windows;
    // Both sources run from bottom to top, so walking backwards puts the topmost window first.
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
      const Window w = *it;
      XWindowAttributes attributes{};
      // The window has gone since the listing; it is left out.
      if (XGetWindowAttributes(d, w, &attributes) == 0) continue;
      TopLevelWindow window;
      window.id = w;
      // IsViewable needs the window and all its ancestors to be mapped. A window merely covered by
      // others still counts as visible.
      window.visible = attributes.map_state == IsViewable;
      window.pid = owner_pid(d, w, atoms, xres);
      window.title = cut_title(title(d, w, atoms));
      Window transient_for = 0;
      window.transient = XGetTransientForHint(d, w, &transient_for) != 0;
      // The property may name several types in order of preference; the first is taken.
      if (auto types = window_property(d, w, atoms.window_type); !types.empty()) {
        if (char* type = XGetAtomName(d, static_cast<Atom>(types.front()))) {
          window.type = type;
          XFree(type);
        }
      }
      windows.push_back(std::move(window));
    }
    return windows;
  }

 private:
  struct Atoms {
    Atom client_list, pid, net_name, utf8, window_type;
  };

  // A property of 32-bit items (windows, cardinals, atoms), as unsigned longs.
  static std::vector<Window> window_property(Display* d, Window w, Atom property) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::vector<Window> out;
    // The length is in 32-bit units, so up to 65536 items are read. A missing property also
    // answers Success, but with format 0, and leaves the result empty.
    if (XGetWindowProperty(d, w, property, 0, 65536, False, AnyPropertyType, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        // Xlib hands out 32-bit items as unsigned longs, 8 bytes each on 64-bit systems, so
        // reading them as 32-bit integers would give wrong values.
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
      }
      XFree(data);
    }
    return out;
  }

  // The window's own property comes first. The X-Resource extension, which asks the server for the
  // client's process, is used only when the property is absent or 0. The answer 0 means unknown.
  static std::uint32_t owner_pid(Display* d, Window w, const Atoms& atoms, bool xres) {
    if (auto pid = window_property(d, w, atoms.pid); !pid.empty() && pid.front() != 0) {
      return static_cast<std::uint32_t>(pid.front());
    }
    if (!xres) return 0;
    XResClientIdSpec spec{w, XRES_CLIENT_ID_PID_MASK};
    long count = 0;
    XResClientIdValue* values = nullptr;
    std::uint32_t pid = 0;
    if (XResQueryClientIds(d, 1, &spec, &count, &values) == Success) {
      for (long i = 0; i < count; ++i) {
        if (XResGetClientIdType(&values[i]) == XRES_CLIENT_ID_PID) {
          const auto value = XResGetClientPid(&values[i]);
          // A value that is not positive means the server knows no process id, so the result stays
          // 0.
          if (value > 0) pid = static_cast<std::uint32_t>(value);
        }
      }
      XResClientIdsDestroy(count, values);
    }
    return pid;
  }

  static std::string title(Display* d, Window w, const Atoms& atoms) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    std::string text;
    // 4096 units of 32 bits are 16384 bytes, well above the 2044 that 511 characters of four bytes
    // can take.
    if (XGetWindowProperty(d, w, atoms.net_name, 0, 4096, False, atoms.utf8, &type, &format, &count, &after,
                           &data) == Success &&
        data != nullptr) {
      if (type == atoms.utf8 && format == 8) text.assign(reinterpret_cast<const char*>(data), count);
      XFree(data);
    }
    // Older clients set only WM_NAME, which is read when the UTF-8 name is missing or empty.
    if (!text.empty()) return text;
    XTextProperty property{};
    if (XGetWMName(d, w, &property) != 0 && property.value != nullptr) {
      if (property.encoding == XA_STRING) {
        // ISO Latin-1: each byte is the code point.
        for (unsigned long i = 0; i < property.nitems; ++i) {
          const unsigned char c = property.value[i];
          if (c < 0x80) {
            text.push_back(static_cast<char>(c));
          } else {
            // Two UTF-8 bytes hold the code point: E9 gives C0 | 3 = C3 and then 80 | 29 = A9.
            text.push_back(static_cast<char>(0xC0 | (c >> 6)));
            text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
          }
        }
      } else {
        // Text in another encoding is taken over byte for byte, without conversion.
        text.assign(reinterpret_cast<const char*>(property.value), property.nitems);
      }
      XFree(property.value);
    }
    return text;
  }
};

}  // namespace

// The object has no fields, so nothing is kept between calls apart from the installed error
// handler.
std::shared_ptr<TopLevelWindows> x11_top_level_windows() { return std::make_shared<X11Windows>(); }

}  // namespace tolvex::platform::linux_impl
