// desktop/placement: sizing, placing and styling the small always-on-top
// windows (the toolbar and the notification window), and keeping a window
// inside the monitors. None of them fails: a failed query or operation leaves
// the window as it was.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace tolvex::host {
class Window;
class Windows;
}  // namespace tolvex::host

namespace tolvex::desktop {

inline constexpr std::string_view kPlacementTarget = "tolvex_desktop::windows::placement";

// Where a minimised window reports its position.
inline constexpr std::int32_t kMinimizedParking = -32000;

// The user's text size as a factor (1.0 or more); 1.0 until the application
// installs the platform's source. Any thread.
//   desktop::set_text_scale_source([] { return platform::text_scale_factor(); });
void set_text_scale_source(std::function<double()> source);
[[nodiscard]] double text_scale_factor();

// round(value × factor), saturated to the signed 32-bit range (a value that is
// not a number is 0). Halves go away from zero.
[[nodiscard]] std::int32_t scaled(double value, double factor) noexcept;

// Sets the inner size to (round(width × t), round(height × t)) logical units,
// t the text scale, and the page's zoom to t; nothing when the window is on no
// monitor.
void set_window_logical_size(host::Window& window, double width, double height);

// Places window `label` at the bottom right of the primary monitor: the
// logical size and margins are each scaled by the text scale and the
// monitor's scale; the horizontal edge is the monitor's, the vertical one its
// work area's height added to the monitor's top.
void position_window_bottom_right(host::Windows& windows, std::string_view label, std::int32_t width,
                                  std::int32_t height, std::int32_t right_margin, std::int32_t bottom_margin);

// No taskbar button, above normal windows; with `no_activate` a click does
// not take the focus from the user's application.
void set_window_topmost_tool(host::Window& window, bool no_activate);
// Shows the window on top without activating it.
void show_window_topmost_no_activate(host::Window& window);

// Keeps the window inside the smallest rectangle holding every monitor (or its
// own monitor, or the primary one): shrunk when larger, moved when outside. A
// minimised window is left alone; one at the parking position goes to (0, 0).
void clamp_window_to_monitors(host::Window& window, host::Windows& windows);

}  // namespace tolvex::desktop
