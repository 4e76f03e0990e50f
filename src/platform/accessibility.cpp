#include "platform/accessibility.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>

#include "base/text.h"
#include "log/log.h"
#include "platform/accessibility_walk.h"
#include "runtime/clock.h"

namespace tolvex::platform {

namespace {

constexpr std::string_view kLogTarget = "tolvex_desktop::diarization";
constexpr std::uint64_t kMinimumShare = 4'000;
constexpr std::size_t kUrlGateVisits = 400;
constexpr std::uint32_t kUrlGateDepth = 20;

bool contains_white_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (unicode_white_space_at(text.substr(i), true) != 0) return true;
  }
  return false;
}

std::int64_t elapsed_ms(runtime::Instant since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(runtime::clock().monotonic_now() - since).count();
}

bool holds_class(const AxNode& root, std::string_view token) {
  std::vector<const AxNode*> stack{&root};
  while (!stack.empty()) {
    const AxNode* node = stack.back();
    stack.pop_back();
    if (std::ranges::find(node->classes, token) != node->classes.end()) return true;
    for (const auto& child : node->children) stack.push_back(&child);
  }
  return false;
}

std::optional<std::string> first_url(const AxNode& root) {
  std::vector<const AxNode*> stack{&root};
  while (!stack.empty()) {
    const AxNode* node = stack.back();
    stack.pop_back();
    if (node->url) return node->url;
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(&*it);
  }
  return std::nullopt;
}

// Depth-first, pre-order, taking one node from `budget` per child; a child
// that cannot be reached ends its sibling run. Explicit stack: trees may be
// 50 levels deep.
AxNode build_subtree(AxElement& element, std::uint32_t depth, std::uint32_t max_depth, std::uint64_t& budget) {
  struct Frame {
    AxElement* element;
    std::unique_ptr<AxElement> owned;
    AxNode* node;
    std::uint32_t depth;
    std::size_t next_child = 0;
  };
  AxNode root = element.shallow();
  std::vector<Frame> stack;
  stack.push_back({&element, nullptr, &root, depth});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.depth >= max_depth || budget == 0) {
      stack.pop_back();
      continue;
    }
    auto child = top.element->child(top.next_child++);
    if (!child) {
      stack.pop_back();
      continue;
    }
    --budget;
    top.node->children.push_back(child->shallow());
    AxNode* child_node = &top.node->children.back();
    AxElement* raw = child.get();
    const std::uint32_t child_depth = top.depth + 1;
    stack.push_back({raw, std::move(child), child_node, child_depth});
  }
  return root;
}

// Breadth-first from the window's root, at most 400 elements, children
// queued to depth 20 while the queue is shorter than the visits left.
std::optional<std::string> url_gate_value(std::unique_ptr<AxElement> root) {
  std::deque<std::pair<std::unique_ptr<AxElement>, std::uint32_t>> queue;
  queue.emplace_back(std::move(root), 0);
  std::size_t visits = 0;
  while (!queue.empty() && visits < kUrlGateVisits) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    ++visits;
    if (auto value = element->url_like_value()) return value;
    if (depth >= kUrlGateDepth) continue;
    for (std::size_t i = 0;; ++i) {
      if (queue.size() >= kUrlGateVisits - visits) break;
      auto child = element->child(i);
      if (!child) break;
      queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return std::nullopt;
}

bool passes_url_gate(const std::optional<std::string>& value, const std::vector<std::string>& hosts) {
  if (!value) return false;
  return std::ranges::any_of(hosts, [&](const std::string& host) { return value->find(host) != std::string::npos; });
}

std::string quoted_list(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  quoted.reserve(names.size());
  for (const auto& n : names) quoted.push_back(fmt::format("\"{}\"", n));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}

class WalkingReader final : public AccessibilityReader {
 public:
  WalkingReader(std::unique_ptr<AxDesktop> desktop, WindowTarget target)
      : desktop_(std::move(desktop)), target_(std::move(target)), budget_(ax_budget(target_.large_budget)) {}

  AxResult snapshot() override {
    if (!desktop_->available()) return AxNoWindow{};
    auto found = desktop_->windows(target_);
    if (!found) return AxError{found.error().message()};
    const auto windows = order_target_windows(std::move(*found), target_.title_filter);
    if (windows.empty()) return AxNoWindow{};
    const auto started = runtime::clock().monotonic_now();

    std::vector<std::unique_ptr<AxElement>> passing;
    std::size_t gated = 0;
    for (const auto& window : windows) {
      auto root = desktop_->root(window);
      if (!root) {
        log::debug(kLogTarget, "[diarization] ElementFromHandle failed: {}", root.error().message());
        continue;
      }
      if (!target_.web_hosts.empty()) {
        auto probe = desktop_->root(window);
        if (!probe || !passes_url_gate(url_gate_value(std::move(*probe)), target_.web_hosts)) {
          ++gated;
          continue;
        }
      }
      passing.push_back(std::move(*root));
    }
    const auto executables = quoted_list(target_.executables);
    if (passing.empty()) {
      if (gated > 0) {
        log::debug(kLogTarget,
                   "[diarization] {} UIA scan: all {} window(s) URL-gated (no meeting URL in any active tab) - "
                   "skipping deep walk, {}ms",
                   executables, gated, elapsed_ms(started));
      }
      return AxNoWindow{};
    }

    const std::uint64_t share = ax_window_share(budget_.nodes, passing.size());
    std::uint64_t consumed = 0;
    std::vector<AxNode> trees;
    trees.reserve(passing.size());
    for (auto& root : passing) {
      std::uint64_t left = share - 1;
      trees.push_back(build_subtree(*root, 0, budget_.depth, left));
      consumed += share - 1 - left;
    }
    AxNode result;
    if (trees.size() == 1) {
      result = std::move(trees.front());
    } else {
      result.children = std::move(trees);
    }
    if (!result.url) result.url = first_url(result);
    const bool marker_seen = target_.grid_marker && holds_class(result, *target_.grid_marker);
    const std::string marker = target_.grid_marker ? fmt::format("Some(\"{}\")", *target_.grid_marker) : "None";
    log::debug(kLogTarget,
               "[diarization] {} UIA scan: {} window(s) walked ({} URL-gated), {} nodes, max_depth={}, "
               "grid_marker({}) seen={}, budget_consumed={}, {}ms",
               executables, passing.size(), gated, ax_node_count(result), ax_tree_height(result), marker,
               marker_seen, consumed, elapsed_ms(started));
    return result;
  }

  AxResult snapshot_geometry() override { return AxNoWindow{}; }

  AxResult find_first(bool with_subtree, const AxPredicate& predicate) override {
    if (!desktop_->available()) return AxNoWindow{};
    auto found = desktop_->windows(target_);
    if (!found) return AxError{found.error().message()};
    std::deque<std::pair<std::unique_ptr<AxElement>, std::uint32_t>> queue;
    for (const auto& window : order_target_windows(std::move(*found), target_.title_filter)) {
      if (auto root = desktop_->root(window)) queue.emplace_back(std::move(*root), 0);
    }
    std::uint64_t budget = budget_.nodes;
    while (!queue.empty()) {
      if (budget == 0) break;
      auto [element, depth] = std::move(queue.front());
      queue.pop_front();
      --budget;
      AxNode node = element->shallow();
      if (predicate(node)) {
        if (!with_subtree) return node;
        return build_subtree(*element, depth, budget_.depth, budget);
      }
      if (depth >= budget_.depth) continue;
      for (std::size_t i = 0;; ++i) {
        auto child = element->child(i);
        if (!child) break;
        queue.emplace_back(std::move(child), depth + 1);
      }
    }
    return AxNoWindow{};
  }

 private:
  std::unique_ptr<AxDesktop> desktop_;
  WindowTarget target_;
  AxBudget budget_;
};

}  // namespace

AxBudget ax_budget(bool large_budget) noexcept {
  return large_budget ? AxBudget{20'000, 50} : AxBudget{1'200, 14};
}

bool is_url_like(std::string_view value) noexcept {
  if (contains_white_space(value)) return false;
  return value.starts_with("http://") || value.starts_with("https://") || value.find('.') != std::string_view::npos;
}

std::vector<std::string> split_classes(std::string_view text) {
  std::vector<std::string> out;
  std::string current;
  while (!text.empty()) {
    if (const std::size_t ws = unicode_white_space_at(text, true)) {
      if (!current.empty()) out.push_back(std::exchange(current, {}));
      text.remove_prefix(ws);
      continue;
    }
    current.push_back(text.front());
    text.remove_prefix(1);
  }
  if (!current.empty()) out.push_back(std::move(current));
  return out;
}

std::size_t ax_node_count(const AxNode& root) {
  std::size_t count = 0;
  std::vector<const AxNode*> stack{&root};
  while (!stack.empty()) {
    const AxNode* node = stack.back();
    stack.pop_back();
    ++count;
    for (const auto& child : node->children) stack.push_back(&child);
  }
  return count;
}

std::size_t ax_tree_height(const AxNode& root) {
  std::size_t height = 0;
  std::vector<std::pair<const AxNode*, std::size_t>> stack{{&root, 0}};
  while (!stack.empty()) {
    auto [node, depth] = stack.back();
    stack.pop_back();
    height = std::max(height, depth);
    for (const auto& child : node->children) stack.emplace_back(&child, depth + 1);
  }
  return height;
}

std::vector<AxFoundWindow> order_target_windows(std::vector<AxFoundWindow> windows,
                                                const std::optional<std::string>& title_filter) {
  std::ranges::stable_sort(windows, [](const AxFoundWindow& a, const AxFoundWindow& b) { return a.area > b.area; });
  if (!title_filter) return windows;
  const std::string filter = ascii_lower(*title_filter);
  std::vector<AxFoundWindow> matching;
  for (const auto& w : windows) {
    if (ascii_lower(w.title).find(filter) != std::string::npos) matching.push_back(w);
  }
  return matching.empty() ? windows : matching;
}

std::uint64_t ax_window_share(std::uint64_t budget, std::size_t passing) noexcept {
  const std::uint64_t n = std::max<std::uint64_t>(passing, 1);
  const std::uint64_t share = (budget + n - 1) / n;
  return std::min(std::max(share, kMinimumShare), budget);
}

std::unique_ptr<AccessibilityReader> make_walking_reader(std::unique_ptr<AxDesktop> desktop, WindowTarget target) {
  return std::make_unique<WalkingReader>(std::move(desktop), std::move(target));
}

}  // namespace tolvex::platform
