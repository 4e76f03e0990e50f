/*
 * Drives the window placement functions against a simulated display and checks the physical
 * position, inner size and page zoom the window ends up with. The fixture tests start the
 * application, set monitors, text scale or window geometry, call one function and read the outcome
 * through `sim("main").state()`. The last test needs no application and calls the rounding helper
 * directly.
 */
#include "desktop/placement.h"

#include <gtest/gtest.h>

#include "desktop_fixture.h"

namespace tolvex::desktop::testing {
namespace {

struct PlacementTest : DesktopFixture {
  host::Window& window(std::string_view label = "main") { return *app.windows().get(label); }
};

// The work area shares the monitor's top-left corner and width, so only its height can set it
// apart from the full monitor.
host::Monitor monitor(std::int32_t x, std::uint32_t width, std::uint32_t height, std::uint32_t work_height, double scale) {
  return host::Monitor{.name = "m", .size = {width, height}, .position = {x, 0},
                       .work_area = {{x, 0}, {width, work_height}}, .scale_factor = scale};
}

TEST_F(PlacementTest, BottomRightScalesEachValueOnItsOwnByTextAndDisplayScale) {
  struct Case {
    double text_scale;
    double display_scale;
    std::uint32_t work_height;
    host::PhysicalPosition expected;
  };
  // 384 x 160 with margins 12: 384 x 1.5 x 1.25 = 720, 12 x 1.875 = 22.5 -> 23.
  const Case cases[] = {
      {1.5, 1.25, 1040, {1177, 717}},
      {1.0, 1.0, 1040, {1920 - 384 - 12, 1040 - 160 - 12}},
      {1.0, 1.0, 0, {1920 - 384 - 12, 1080 - 160 - 12}},  // no work area: the monitor's height
  };
  harness.backend().set_monitors({monitor(0, 1920, 1080, 1040, 1.25)});
  start();
  for (const auto& c : cases) {
    set_monitors({monitor(0, 1920, 1080, c.work_height, c.display_scale)});
    // Captured by value, so the source does not depend on the loop variable's lifetime.
    set_text_scale_source([t = c.text_scale] { return t; });
    // In the first case the height is 160 x 1.875 = 300, so x = 1920 - 720 - 23 = 1177 and y =
    // 1040 - 300 - 23 = 717.
    position_window_bottom_right(app.windows(), "main", 384, 160, 12, 12);
    EXPECT_EQ(sim("main").state().position, c.expected) << c.text_scale << " " << c.work_height;
  }
}

TEST_F(PlacementTest, LogicalSizeAndThePageZoomGrowWithTheTextScale) {
  start();
  set_text_scale_source([] { return 1.5; });
  set_window_logical_size(window(), 401, 160);
  EXPECT_EQ(sim("main").state().inner_size, (host::PhysicalSize{602, 240}));  // 601.5 rounds up
  EXPECT_EQ(sim("main").state().page_zoom, 1.5);
  set_text_scale_source([] { return 1.0; });
  // The same logical size at scale 1.0 must bring the zoom back to 1.0, so a zoom left from the
  // earlier call would show.
  set_window_logical_size(window(), 401, 160);
  EXPECT_EQ(sim("main").state().page_zoom, 1.0);
}

TEST_F(PlacementTest, ClampKeepsTheWindowInsideTheMonitors) {
  struct Case {
    host::PhysicalPosition from;
    host::PhysicalSize size;
    host::PhysicalPosition position;
    host::PhysicalSize resized;
  };
  // The right edge gives 1920 - 500 = 1420. The oversized window shrinks to 1080 high, not 1040:
  // the bound is the whole monitor, not its work area.
  const Case cases[] = {
      {{-600, 100}, {500, 300}, {0, 100}, {500, 300}},
      {{1800, 100}, {500, 300}, {1420, 100}, {500, 300}},
      {{-32000, -32000}, {500, 300}, {0, 0}, {500, 300}},  // the parking position of a window not minimised
      {{-50, -50}, {4000, 2000}, {0, 0}, {1920, 1080}},      // larger than the desktop: shrunk, then placed
  };
  harness.backend().set_monitors({monitor(0, 1920, 1080, 1040, 1.0)});
  start();
  for (const auto& c : cases) {
    // One window serves all cases, so both size and position are set again before each clamp.
    ASSERT_TRUE(window().set_size(c.size));
    ASSERT_TRUE(window().set_position(c.from));
    clamp_window_to_monitors(window(), app.windows());
    EXPECT_EQ(sim("main").state().position, c.position) << c.from.x;
    EXPECT_EQ(sim("main").state().inner_size, c.resized) << c.from.x;
  }
  // A minimised window is never moved.
  ASSERT_TRUE(window().set_position(host::PhysicalPosition{-600, 0}));
  ASSERT_TRUE(app.run_on_main_thread([this] { sim("main").user_minimize(); }));
  // The minimise is queued on the main thread; clamping before it took effect would move the
  // window to x = 0.
  ASSERT_TRUE(eventually([&] { return sim("main").state().minimized; }));
  clamp_window_to_monitors(window(), app.windows());
  EXPECT_EQ(sim("main").state().position.x, -600);
}

TEST(Scaled, RoundsHalvesAwayAndSaturates) {
  EXPECT_EQ(scaled(22.5, 1.0), 23);
  EXPECT_EQ(scaled(-2.5, 1.0), -3);
  // Values beyond the 32-bit range stop at its limit. NaN compares false with any limit, so it
  // needs its own result, 0.
  EXPECT_EQ(scaled(1e300, 1.0), std::numeric_limits<std::int32_t>::max());
  EXPECT_EQ(scaled(std::nan(""), 1.0), 0);
}

}  // namespace
}  // namespace tolvex::desktop::testing
