// platform/accessibility_walk: the reader's walks (window order, URL gate,
// node budgets, synthetic root, first match) over an abstract desktop of
// accessible elements. The system's reader and the simulated one supply the
// desktop; the rules live here once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/accessibility.h"

namespace tolvex::platform {

// One element as the walks reach it. Used by the thread of its reader only.
class AxElement {
 public:
  virtual ~AxElement() = default;
  // The element's own properties: every field but `children`.
  [[nodiscard]] virtual AxNode shallow() = 0;
  // Its URL-like value alone (the URL gate's test), none when it has none.
  [[nodiscard]] virtual std::optional<std::string> url_like_value() = 0;
  // The child at `index` in sibling order; null past the last child or when
  // it cannot be reached (which ends the sibling run).
  [[nodiscard]] virtual std::unique_ptr<AxElement> child(std::size_t index) = 0;
};

// One window of the target, as the desktop enumerates it.
struct AxFoundWindow {
  std::string title;
  std::int64_t area = 0;  // pixels; 0 when unknown
  std::size_t id = 0;     // the desktop's handle for `root`
};

// The desktop a reader walks.
class AxDesktop {
 public:
  virtual ~AxDesktop() = default;
  // False when the accessibility service cannot be reached: every operation
  // then answers no window.
  [[nodiscard]] virtual bool available() = 0;
  // The visible windows whose process image matches the target's
  // executables, in enumeration order; an error becomes the reader's error.
  [[nodiscard]] virtual Result<std::vector<AxFoundWindow>> windows(const WindowTarget& target) = 0;
  // A window's root element; an error text when it cannot be obtained.
  [[nodiscard]] virtual Result<std::unique_ptr<AxElement>> root(const AxFoundWindow& window) = 0;
};

// Sorts by area, largest first (stable), then keeps the windows whose title
// contains the filter (lower-cased) when a filter is set and some title does.
[[nodiscard]] std::vector<AxFoundWindow> order_target_windows(std::vector<AxFoundWindow> windows,
                                                              const std::optional<std::string>& title_filter);

// The node share of each of `passing` windows: the budget divided among
// them (rounded up), at least 4,000, never above the whole budget.
[[nodiscard]] std::uint64_t ax_window_share(std::uint64_t budget, std::size_t passing) noexcept;

// A reader over `desktop` for `target`, with the scan's debug lines.
[[nodiscard]] std::unique_ptr<AccessibilityReader> make_walking_reader(std::unique_ptr<AxDesktop> desktop,
                                                                       WindowTarget target);

}  // namespace tolvex::platform
