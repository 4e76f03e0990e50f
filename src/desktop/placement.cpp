/*
 * Computes window sizes and positions and hands them to the host window, discarding the results of
 * those calls. Sizing and bottom-right placement both multiply by one process-wide text scale,
 * read through a replaceable callback kept behind a mutex. Placement works from the logical size
 * its caller passes and not from the window's real size, so both calls need the same width and
 * height to line up. Clamping ignores the text scale and works in physical pixels: it reads the
 * window's rectangle, derives the desktop's bounds, then shrinks before it moves.
 */
#include "desktop/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "host/windows.h"
#include "log/log.h"

namespace tolvex::desktop {

namespace {

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Built on first use, so it can be called at any point of start-up; hold source_mutex() while
// touching the returned reference.
std::function<double()>& source() {
  static std::function<double()> s;
  return s;
}

}  // namespace

void set_text_scale_source(std::function<double()> s) {
  const std::lock_guard lock(source_mutex());
  source() = std::move(s);
}

double text_scale_factor() {
  std::function<double()> s;
  {
    // Only the copy is made under the lock. The callback runs after release, so a slow one blocks
    // nobody and one that calls set_text_scale_source does not deadlock.
    const std::lock_guard lock(source_mutex());
    s = source();
  }
  if (!s) return 1.0;
  const double t = s();
  // Zero, negative, infinite or NaN answers fall back to 1.0, since the factor multiplies every
  // size and margin.
  return std::isfinite(t) && t > 0 ? t : 1.0;
}

std::int32_t scaled(double value, double factor) noexcept {
  const double v = std::round(value * factor);
  // NaN fails both range comparisons below, and converting it or an out-of-range double to an
  // integer is undefined, so these checks must precede the cast.
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

void set_window_logical_size(host::Window& window, double width, double height) {
  auto monitor = window.current_monitor();
  if (!monitor || !*monitor) return;
  // Read once, so the size and the page zoom agree even if the source's answer changes meanwhile.
  const double t = text_scale_factor();
  (void)window.set_size(host::LogicalSize{std::round(width * t), std::round(height * t)});
  // The page grows with its window: laid out in the same logical units, it
  // fills the window instead of sitting in a corner of it.
  (void)window.set_page_zoom(t);
}

void position_window_bottom_right(host::Windows& windows, std::string_view label, std::int32_t width,
                                  std::int32_t height, std::int32_t right_margin, std::int32_t bottom_margin) {
  auto window = windows.get(label);
  if (!window) return;
  auto primary = windows.primary_monitor();
  if (!primary || !*primary) return;
  const host::Monitor& m = **primary;
  const double factor = text_scale_factor() * m.scale_factor;
  // A work area reported with height 0 is replaced by the monitor's full height.
  const std::int64_t work_height = m.work_area.size.height != 0 ? m.work_area.size.height : m.size.height;
  // With a monitor at x 0, 1920 wide, scale 1.5 and text scale 1.0, a width of 400 and margin of
  // 20 give 1920 - 600 - 30 = 1290. The 64-bit sum cannot overflow; narrow() saturates it
  // afterwards.
  const std::int64_t x = std::int64_t{m.position.x} + m.size.width - scaled(width, factor) - scaled(right_margin, factor);
  const std::int64_t y = std::int64_t{m.position.y} + work_height - scaled(height, factor) - scaled(bottom_margin, factor);
  auto narrow = [](std::int64_t v) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
  };
  (void)window->set_position(host::PhysicalPosition{narrow(x), narrow(y)});
}

void set_window_topmost_tool(host::Window& window, bool no_activate) { (void)window.set_topmost_tool(no_activate); }

void show_window_topmost_no_activate(host::Window& window) { (void)window.show_topmost_no_activate(); }

namespace {

struct Bounds {
  std::int64_t left = 0;
  std::int64_t top = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
};

Bounds bounds_of(const host::Monitor& m) {
  return {m.position.x, m.position.y, m.size.width, m.size.height};
}

std::optional<Bounds> desktop_bounds(host::Window& window, host::Windows& windows) {
  if (auto all = windows.available_monitors(); all && !all->empty()) {
    // The extremes are inverted so that the first monitor replaces all four. Monitors 1920 wide at
    // x 0 and 1280 wide at x -1280 give left -1280, right 1920, width 3200.
    std::int64_t left = std::numeric_limits<std::int64_t>::max();
    std::int64_t top = left;
    std::int64_t right = std::numeric_limits<std::int64_t>::min();
    std::int64_t bottom = right;
    for (const auto& m : *all) {
      const auto b = bounds_of(m);
      left = std::min(left, b.left);
      top = std::min(top, b.top);
      right = std::max(right, b.left + b.width);
      bottom = std::max(bottom, b.top + b.height);
    }
    return Bounds{left, top, right - left, bottom - top};
  }
  if (auto own = window.current_monitor(); own && *own) return bounds_of(**own);
  if (auto primary = windows.primary_monitor(); primary && *primary) return bounds_of(**primary);
  return std::nullopt;
}

}  // namespace

void clamp_window_to_monitors(host::Window& window, host::Windows& windows) {
  // A failed query counts as not minimised and the clamp goes on.
  if (auto minimized = window.is_minimized(); minimized && *minimized) return;
  auto position = window.outer_position();
  auto size = window.outer_size();
  if (!position || !size) return;
  // Ordinary clamping would send this position to the top-left corner of the bounds, which may be
  // negative, hence the separate case.
  if (position->x == kMinimizedParking && position->y == kMinimizedParking) {
    log::debug(kPlacementTarget, "[clamp] clamping window at minimized 0, 0 instead of minimized parking position");
    (void)window.set_position(host::PhysicalPosition{0, 0});
    return;
  }
  auto bounds = desktop_bounds(window, windows);
  if (!bounds) return;
  std::int64_t width = size->width;
  std::int64_t height = size->height;
  // Shrinking comes first because std::clamp below needs its upper limit to be no less than its
  // lower one, which holds only once the window fits.
  if (width > bounds->width || height > bounds->height) {
    width = std::min(width, bounds->width);
    height = std::min(height, bounds->height);
    (void)window.set_size(host::PhysicalSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)});
  }
  // The upper limit keeps the right edge inside: with bounds from 0 to 1920, a 400-wide window at
  // 1800 moves to 1520.
  const std::int64_t x = std::clamp<std::int64_t>(position->x, bounds->left, bounds->left + bounds->width - width);
  const std::int64_t y = std::clamp<std::int64_t>(position->y, bounds->top, bounds->top + bounds->height - height);
  if (x != position->x || y != position->y) {
    (void)window.set_position(host::PhysicalPosition{static_cast<std::int32_t>(x), static_cast<std::int32_t>(y)});
  }
}

}  // namespace tolvex::desktop
