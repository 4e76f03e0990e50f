/*
 * Tests the accessibility helpers and a simulated reader that works on windows built in memory
 * instead of a real desktop. A SimAccessibility holds the windows; its reader takes a target and a
 * name comparison, chooses the matching windows, walks their trees within node and depth limits,
 * and returns a tree, an error or no window. The expected counts pin down how the node budget is
 * shared, and captured log lines show what the scan reported. The last test covers the JSON parser
 * that builds some of the trees.
 */
#include "platform/accessibility.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "platform/accessibility_walk.h"
#include "platform/sim/accessibility.h"
#include "support/log_capture.h"

namespace tolvex::platform {
namespace {

using sim::parse_sim_tree;
using sim::SimAccessibility;
using sim::SimAxWindow;

// An exact, case-sensitive match, handed to each reader as its way to compare process images.
bool same_name(std::string_view image, const std::vector<std::string>& executables) {
  return std::ranges::find(executables, image) != executables.end();
}

// A root with `n - 1` leaf children: `n` nodes.
AxNode flat_tree(std::size_t n, std::optional<std::string> url = std::nullopt) {
  AxNode root;
  root.url = std::move(url);
  // `n` has to be at least 1: the subtraction is unsigned and would wrap at 0.
  root.children.resize(n - 1);
  return root;
}

// Without hosts there is no URL gate, so windows are walked whatever page they show.
WindowTarget browser_target(std::vector<std::string> hosts = {}) {
  return {.executables = {"chromium.exe"}, .web_hosts = std::move(hosts), .title_filter = {}, .grid_marker = "dkjMxf",
          .large_budget = true};
}

SimAxWindow window(AxNode tree, std::string title = "w", std::int64_t area = 100) {
  return {.executable = "chromium.exe", .pid = 1, .title = std::move(title), .area = area, .visible = true,
          .trees = {std::move(tree)}};
}

TEST(AxHelpers, UrlTestSharesAndClasses) {
  EXPECT_TRUE(is_url_like("https://meet.google.com/abc"));
  EXPECT_TRUE(is_url_like("meet.google.com"));
  EXPECT_FALSE(is_url_like("about:blank"));
  EXPECT_FALSE(is_url_like("https://a.b/c d"));
  // C2 A0 is a no-break space in UTF-8; it rules a text out just as the plain space does.
  EXPECT_FALSE(is_url_like("a.b\xC2\xA0"));
  EXPECT_EQ(ax_window_share(20'000, 1), 20'000u);
  EXPECT_EQ(ax_window_share(20'000, 4), 5'000u);
  // 20,000 / 6 is 3,333, which is raised to a minimum of 4,000. Six windows together may thus take
  // 24,000 nodes, more than the nominal total.
  EXPECT_EQ(ax_window_share(20'000, 6), 4'000u);
  // Half would be 600, but the minimum cannot lift a share above the total, so each window gets
  // the full 1,200.
  EXPECT_EQ(ax_window_share(1'200, 2), 1'200u);
  // E3 80 80 is the ideographic space U+3000. Runs of separators and those at the ends give no
  // empty class. The literal is split because "c" is a hex digit and would otherwise be read as
  // part of the escape.
  EXPECT_EQ(split_classes("  a\tb\xE3\x80\x80" "c  "), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(AxHelpers, WindowOrderAndTitleFilter) {
  const std::vector<AxFoundWindow> windows = {{"Chat", 10, 0}, {"Zoom Meeting", 5, 1}, {"Big", 50, 2}, {"Tie", 10, 3}};
  auto ids = [](const std::vector<AxFoundWindow>& w) {
    std::vector<std::size_t> out;
    for (const auto& x : w) out.push_back(x.id);
    return out;
  };
  // Largest area first: 50, 10, 10, 5. Windows 0 and 3 tie and keep their input order.
  EXPECT_EQ(ids(order_target_windows(windows, std::nullopt)), (std::vector<std::size_t>{2, 0, 3, 1}));
  // The filter ignores case, and a match leaves out the other windows, even larger ones.
  EXPECT_EQ(ids(order_target_windows(windows, "zoom meeting")), (std::vector<std::size_t>{1}));
  // A filter that matches nothing is set aside instead of giving an empty list.
  EXPECT_EQ(ids(order_target_windows(windows, "Nothing")), (std::vector<std::size_t>{2, 0, 3, 1}));
}

TEST(SimReader, SixWindowsGetFourThousandNodesEach) {
  testing::LogCapture logs;
  std::vector<SimAxWindow> windows;
  // 5,000 nodes exceed the share of 4,000, so each tree has to be cut.
  for (int i = 0; i < 6; ++i) windows.push_back(window(flat_tree(5'000)));
  SimAccessibility desktop(std::move(windows));
  auto result = desktop.reader(browser_target(), same_name)->snapshot();
  ASSERT_TRUE(std::holds_alternative<AxNode>(result));
  const auto& root = std::get<AxNode>(result);
  ASSERT_EQ(root.children.size(), 6u);
  for (const auto& tree : root.children) EXPECT_EQ(ax_node_count(tree), 4'000u);
  bool logged = false;
  for (const auto& line : logs.lines()) {
    // 24,001 is 6 × 4,000 plus the synthetic root above the windows. The budget figure is 6 ×
    // 3,999 = 23,994, which fits a window's own root not being charged.
    logged |= line.find("[diarization] [\"chromium.exe\"] UIA scan: 6 window(s) walked (0 URL-gated), 24001 nodes, "
                        "max_depth=2, grid_marker(Some(\"dkjMxf\")) seen=false, budget_consumed=23994, ") !=
              std::string::npos;
  }
  EXPECT_TRUE(logged);
}

TEST(SimReader, NodesBeyondTheBudgetAndDepthAreDropped) {
  // Small budget: 1,200 nodes, depth 14.
  SimAccessibility wide({window(flat_tree(2'000))});
  auto target = browser_target();
  target.large_budget = false;
  EXPECT_EQ(ax_node_count(std::get<AxNode>(wide.reader(target, same_name)->snapshot())), 1'200u);
  AxNode chain;
  AxNode* tip = &chain;
  // `tip` moves down to the child just added. Each vector receives only one element, so the
  // pointers stay valid. With the root the chain has 21 levels, of which 14 may remain.
  for (int i = 0; i < 20; ++i) tip = &tip->children.emplace_back();
  SimAccessibility deep({window(chain)});
  EXPECT_EQ(ax_tree_height(std::get<AxNode>(deep.reader(target, same_name)->snapshot())), 14u);
}

TEST(SimReader, UrlGateSyntheticRootAndItsUrl) {
  testing::LogCapture logs;
  const std::vector<std::string> hosts = {"meet.google.com"};
  auto page = [](const char* url) {
    // The URL sits on a web area below the window's root, so the gate has to look inside the tree.
    // The inner class is the grid marker that browser_target asks for.
    return parse_sim_tree(std::string(R"({"children":[{"role":"AXWebArea","url":")") + url +
                          R"(","children":[{"class":"dkjMxf"}]}]})");
  };
  // One of two gated.
  SimAccessibility one({window(page("https://meet.google.com/x"), "a", 10), window(page("https://example.org/"), "b", 20)});
  // Window "b" is larger, but its host is not in the list. With one window left, its own root is
  // returned and no synthetic one is added.
  auto tree = std::get<AxNode>(one.reader(browser_target(hosts), same_name)->snapshot());
  EXPECT_EQ(tree.url, "https://meet.google.com/x");  // the root takes the first URL inside
  EXPECT_EQ(tree.children.size(), 1u);
  bool counted = false;
  // Both texts have to occur in the same log line.
  for (const auto& l : logs.lines()) counted |= l.find("1 window(s) walked (1 URL-gated)") != std::string::npos &&
                                                l.find("seen=true") != std::string::npos;
  EXPECT_TRUE(counted);

  // Two passing: a synthetic root without properties but the first URL.
  SimAccessibility two({window(page("https://meet.google.com/1"), "a", 30), window(page("https://meet.google.com/2"), "b", 20)});
  tree = std::get<AxNode>(two.reader(browser_target(hosts), same_name)->snapshot());
  ASSERT_EQ(tree.children.size(), 2u);
  // The window with area 30 comes before the one with 20, so its URL is the first.
  EXPECT_EQ(tree.url, "https://meet.google.com/1");
  EXPECT_EQ(tree.role, std::nullopt);

  // All gated: no window and the line that says so.
  SimAccessibility none({window(page("https://example.org/"))});
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(none.reader(browser_target(hosts), same_name)->snapshot()));
  bool all_gated = false;
  // The capture still holds the lines of the two earlier scans, so the search is for wording
  // specific to this case.
  for (const auto& l : logs.lines()) {
    all_gated |= l.find("[diarization] [\"chromium.exe\"] UIA scan: all 1 window(s) URL-gated (no meeting URL in any "
                        "active tab) - skipping deep walk, ") != std::string::npos;
  }
  EXPECT_TRUE(all_gated);
}

TEST(SimReader, TitleFilterMissingWindowsErrorsAndFind) {
  WindowTarget zoom{.executables = {"zoom.exe"}, .web_hosts = {}, .title_filter = "Zoom Meeting", .grid_marker = {},
                    .large_budget = false};
  // The root's name tells which window's tree came back.
  auto zoom_window = [](const char* title, const char* name, std::int64_t area) {
    AxNode tree;
    tree.name = name;
    return SimAxWindow{.executable = "zoom.exe", .pid = 2, .title = title, .area = area, .visible = true, .trees = {tree}};
  };
  SimAccessibility matched({zoom_window("Zoom Workplace", "home", 500), zoom_window("Zoom Meeting", "meeting", 100)});
  // The meeting window is the smaller one, so the title decides here and not the area.
  EXPECT_EQ(std::get<AxNode>(matched.reader(zoom, same_name)->snapshot()).name, "meeting");
  SimAccessibility unmatched({zoom_window("Zoom Workplace", "home", 500), zoom_window("Settings", "settings", 100)});
  // No title matches, so both windows are walked and become children of a synthetic root.
  EXPECT_EQ(std::get<AxNode>(unmatched.reader(zoom, same_name)->snapshot()).children.size(), 2u);

  // A window missing in the second snapshot, then an injected error, then
  // an invisible window, then the service gone.
  auto w = zoom_window("Zoom Meeting", "meeting", 100);
  // The entries serve successive snapshots, and an empty one means the window is missing: present,
  // missing, present again.
  w.trees.push_back(std::nullopt);
  w.trees.push_back(w.trees.front());
  SimAccessibility desktop({w});
  auto reader = desktop.reader(zoom, same_name);
  EXPECT_TRUE(std::holds_alternative<AxNode>(reader->snapshot()));
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(reader->snapshot()));
  // The error is used up by one snapshot; the one after it succeeds again.
  desktop.fail_next("bus gone");
  EXPECT_EQ(reader->snapshot(), AxResult(AxError{"bus gone"}));
  EXPECT_TRUE(std::holds_alternative<AxNode>(reader->snapshot()));
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(reader->snapshot_geometry()));
  // A reader made earlier notices the change too, and reports no window instead of an error.
  desktop.set_available(false);
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(reader->snapshot()));
}

TEST(SimReader, FindFirstIsBreadthFirstWithOptionalSubtree) {
  // "deep" comes first in document order but lies one level further down than "shallow", so a
  // depth-first search would return the wrong group.
  SimAccessibility desktop({window(parse_sim_tree(R"({"children":[
      {"children":[{"role":"AXGroup","name":"deep","children":[{"name":"leaf"}]}]},
      {"role":"AXGroup","name":"shallow","children":[{"name":"child"}]}]})"))});
  auto reader = desktop.reader(browser_target(), same_name);
  const AxPredicate group = [](const AxNode& n) { return n.role == "AXGroup"; };
  auto found = std::get<AxNode>(reader->find_first(false, group));
  EXPECT_EQ(found.name, "shallow");
  // "shallow" has a child in the tree; without the subtree only the node itself is returned.
  EXPECT_TRUE(found.children.empty());
  found = std::get<AxNode>(reader->find_first(true, group));
  ASSERT_EQ(found.children.size(), 1u);
  EXPECT_EQ(found.children[0].name, "child");
  EXPECT_TRUE(std::holds_alternative<AxNoWindow>(reader->find_first(false, [](const AxNode&) { return false; })));
}

TEST(SimFixture, MalformedTreesAreClearErrors) {
  EXPECT_THROW((void)parse_sim_tree("{"), std::invalid_argument);
  try {
    (void)parse_sim_tree(R"({"children":[{"rol":"AXGroup"}]})");
    // Reached only if the parser accepts the misspelt member.
    FAIL();
  } catch (const std::invalid_argument& e) {
    // The message also locates the node: the 0 is the index of the child under the root.
    EXPECT_NE(std::string(e.what()).find("//0: unknown member \"rol\""), std::string::npos) << e.what();
  }
  EXPECT_THROW((void)parse_sim_tree(R"({"rect":[1,2,3]})"), std::invalid_argument);
  EXPECT_THROW((void)parse_sim_tree(R"({"name":5})"), std::invalid_argument);
  const auto node = parse_sim_tree(R"({"url":"about:blank","class":" a  b ","rect":[0,0,10,5],"geometry_ready":true})");
  // "about:blank" is not URL-like, so the parser leaves the URL unset instead of refusing the
  // tree.
  EXPECT_EQ(node.url, std::nullopt);
  EXPECT_EQ(node.classes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(node.rect, (AxRect{0, 0, 10, 5}));
  EXPECT_TRUE(node.geometry_ready);
}

}  // namespace
}  // namespace tolvex::platform
