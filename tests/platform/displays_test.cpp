// The display list against a private X server with a second monitor.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/linux/displays.h"
#include "support/pulse_daemon.h"
#include "support/x_session.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tolvex::platform {
namespace {

class DisplayList : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::system_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup)";
  }
  void TearDown() override { ::unsetenv("DISPLAY"); }
};

TEST_F(DisplayList, ListsTheServersMonitorsWithTheirGeometry) {
  testing::XSession x({.screen = "1920x1080x24"});
  ::setenv("DISPLAY", x.display().c_str(), 1);
  Display* display = XOpenDisplay(x.display().c_str());
  ASSERT_NE(display, nullptr);
  XRRMonitorInfo* second = XRRAllocateMonitor(display, 0);
  second->name = XInternAtom(display, "SIDE", False);
  second->x = 1920;
  second->y = 0;
  second->width = 1280;
  second->height = 1024;
  XRRSetMonitor(display, DefaultRootWindow(display), second);
  XSync(display, False);
  XRRFreeMonitors(second);

  auto monitors = linux_impl::make_displays()->monitors();
  XCloseDisplay(display);
  ASSERT_TRUE(monitors.has_value()) << monitors.error().message();
  ASSERT_EQ(monitors->size(), 2U);
  // In the server's order: the monitor a client set comes before the output's.
  EXPECT_EQ((*monitors)[0], (DisplayMonitor{0, "SIDE", 1920, 0, 1280, 1024}));
  EXPECT_EQ((*monitors)[1], (DisplayMonitor{1, "screen", 0, 0, 1920, 1080}));
}

TEST_F(DisplayList, NoDisplayMeansNoMonitorsAndNoError) {
  ::unsetenv("DISPLAY");
  auto monitors = linux_impl::make_displays()->monitors();
  ASSERT_TRUE(monitors.has_value());
  EXPECT_TRUE(monitors->empty());
}

}  // namespace
}  // namespace tolvex::platform
