// platform/accessibility: the meeting clients' windows as plain trees of
// accessible elements, for speaker identification. Everything above the
// platform layer works on `AxNode` trees only and never reaches the
// accessibility service itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvex::platform {

struct AxRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const AxRect&, const AxRect&) = default;
};

// One element of a snapshot, owned by its parent. Roles are named "AXGroup",
// "AXStaticText", "AXMenuItem", "AXWebArea"; an element of any other kind has
// no role. Unreadable properties are absent (or, for `classes`, empty).
struct AxNode {
  std::optional<AxRect> rect;
  std::vector<std::string> classes;
  std::vector<AxNode> children;
  std::optional<std::string> role;
  std::optional<std::string> role_description;
  std::optional<std::string> name;
  std::optional<std::string> url;
  std::optional<std::string> automation_id;
  std::optional<std::string> subrole;  // "AXLandmarkMain" for the page's main landmark
  bool geometry_ready = false;
  friend bool operator==(const AxNode&, const AxNode&) = default;
};

// What one reader walks. `executables` are Windows-style names ("chrome.exe"),
// matched against the desktop's processes by the reader's image match;
// `web_hosts`, when not empty, gate a window on the first URL-like value in it
// containing one of them; `title_filter` prefers windows whose title contains
// it (case-insensitive); `grid_marker` is a class token reported in the scan
// log; `large_budget` allows 20,000 nodes to depth 50, else 1,200 to depth 14.
struct WindowTarget {
  std::vector<std::string> executables;
  std::vector<std::string> web_hosts;
  std::optional<std::string> title_filter;
  std::optional<std::string> grid_marker;
  bool large_budget = false;
};

// The answer of a reader: a tree, no window, or an error (only simulations
// and failing services produce one).
struct AxNoWindow {
  friend bool operator==(const AxNoWindow&, const AxNoWindow&) = default;
};
struct AxError {
  std::string message;
  friend bool operator==(const AxError&, const AxError&) = default;
};
using AxResult = std::variant<AxNode, AxNoWindow, AxError>;

using AxPredicate = std::function<bool(const AxNode&)>;

// Reads the target's windows. Created on the thread that uses it and used by
// that thread only; the trees it returns are plain data and may be handed to
// any thread.
//
//   auto reader = factory(target);                // on the poller thread
//   if (auto* root = std::get_if<AxNode>(&(reader->snapshot()))) ...
class AccessibilityReader {
 public:
  virtual ~AccessibilityReader() = default;
  // The element trees of the target's windows as one tree, or no window.
  [[nodiscard]] virtual AxResult snapshot() = 0;
  // A tree with element rectangles; readers that cannot give one answer no window.
  [[nodiscard]] virtual AxResult snapshot_geometry() = 0;
  // The first element, breadth-first over the target's windows, that
  // `predicate` accepts; with `with_subtree` it comes with its whole subtree.
  [[nodiscard]] virtual AxResult find_first(bool with_subtree, const AxPredicate& predicate) = 0;
};

// Makes one reader for a target; called on the thread that will use it.
using AccessibilityReaderFactory = std::function<std::unique_ptr<AccessibilityReader>(const WindowTarget&)>;

// Whether the executable at `image_path` (a full path or a bare name) is one
// of a target's `executables`.
using ImageMatch = std::function<bool(std::string_view image_path, const std::vector<std::string>& executables)>;

// The walk limits of a target: 20,000 nodes to depth 50, or 1,200 to depth 14.
struct AxBudget {
  std::uint64_t nodes = 0;
  std::uint32_t depth = 0;
};
[[nodiscard]] AxBudget ax_budget(bool large_budget) noexcept;

// A value is URL-like when it holds no Unicode white space and either begins
// with "http://" or "https://" or holds a ".".
//
//   is_url_like("https://example.org/x") && is_url_like("example.org") && !is_url_like("about:blank")
[[nodiscard]] bool is_url_like(std::string_view value) noexcept;

// A class attribute split at Unicode white space, empty pieces dropped.
[[nodiscard]] std::vector<std::string> split_classes(std::string_view text);

// The number of nodes of a tree, and its height (a leaf has height 0).
[[nodiscard]] std::size_t ax_node_count(const AxNode& root);
[[nodiscard]] std::size_t ax_tree_height(const AxNode& root);

}  // namespace tolvex::platform
