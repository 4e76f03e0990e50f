/*
 * Follows the path from a web page's tree to a speaker signal. `classify_by_deviation` judges a
 * list of tiles; `observe_web` first finds the grid, through a known host's surface or by
 * structure, and then classifies it; `teams_signal_step` adds logging that remembers its state
 * between calls. The other tests cover the Meet grid search, the size threshold for a surface, and
 * the matching of executable names to targets. Most inputs are tables or generated trees, so a new
 * rule usually means a new row.
 */
#include "diarization/web_signal.h"

#include <gtest/gtest.h>

#include <string>

#include "diarization/teams.h"
#include "platform/sim/accessibility.h"
#include "support/log_capture.h"

namespace tolvex::diarization {
namespace {

using platform::sim::parse_sim_tree;
using Kind = SpeakerSignal::Kind;

// Builds a tile whose id equals its name. Leaving out the markers makes the classifier fall back
// on comparing class signatures.
ParticipantTile tile(std::string name, std::vector<std::string> classes, std::vector<std::string> markers = {}) {
  return {name, name, false, std::move(classes), std::move(markers)};
}

std::vector<std::string> names(const SpeakerSignal& s) {
  std::vector<std::string> out;
  for (const auto& id : s.speakers) out.push_back(id.name);
  return out;
}

TEST(ClassifyByDeviation, MarkersThenSignatureFallback) {
  struct Case {
    const char* label;
    std::vector<ParticipantTile> tiles;
    Kind kind;
    std::vector<std::string> speakers;
    std::optional<ClassDrift> drift;
  };
  // Markers come first, and one that every tile carries says nothing. Otherwise the signature
  // shared by several tiles is the baseline and the tiles that differ are the speakers; order and
  // repeats of classes do not matter, so {y, x, x} equals {x, y}. Drift is a separate warning and
  // can accompany a result: in A A B C D three tiles differ from the pair, giving an overlap plus
  // a drift, while two that differ in A A A B C give an overlap alone.
  const std::vector<Case> cases = {
      {"no tiles", {}, Kind::NoSpeaker, {}, {}},
      {"one foreign marker", {tile("a", {"t"}), tile("b", {"t", "lit"}, {"lit"}), tile("c", {"t"})},
       Kind::Speaker, {"b"}, {}},
      {"two foreign markers", {tile("a", {"t", "x"}, {"x"}), tile("b", {"t"}), tile("c", {"t", "y"}, {"y"})},
       Kind::Overlap, {"a", "c"}, {}},
      {"markers all shared", {tile("a", {"t"}, {"t"}), tile("b", {"t"}, {"t"})}, Kind::NoSpeaker, {}, {}},
      {"A A B", {tile("a", {"x"}), tile("b", {"x"}), tile("c", {"x", "y"})}, Kind::Speaker, {"c"}, {}},
      {"A A B with tokens repeated and reordered", {tile("a", {"y", "x", "x"}), tile("b", {"x", "y"}), tile("c", {"z"})},
       Kind::Speaker, {"c"}, {}},
      {"A B", {tile("a", {"x"}), tile("b", {"y"})}, Kind::NoSpeaker, {}, {}},
      {"A B C", {tile("a", {"x"}), tile("b", {"y"}), tile("c", {"z"})}, Kind::NoSpeaker, {},
       ClassDrift::BaselineNotShared},
      {"A A B C D",
       {tile("a", {"x"}), tile("b", {"x"}), tile("c", {"y"}), tile("d", {"z"}), tile("e", {"w"})}, Kind::Overlap,
       {"c", "d", "e"}, ClassDrift::UnexpectedDeviationCount},
      {"A A A B C", {tile("a", {"x"}), tile("b", {"x"}), tile("c", {"x"}), tile("d", {"y"}), tile("e", {"z"})},
       Kind::Overlap, {"d", "e"}, {}},
      {"all equal", {tile("a", {"x"}), tile("b", {"x"})}, Kind::NoSpeaker, {}, {}},
      {"no classes at all", {tile("a", {}), tile("b", {})}, Kind::NoSpeaker, {}, ClassDrift::MissingClassData},
  };
  for (const auto& c : cases) {
    const auto signal = classify_by_deviation(c.tiles);
    EXPECT_EQ(signal.kind, c.kind) << c.label;
    EXPECT_EQ(names(signal), c.speakers) << c.label;
    EXPECT_EQ(signal.drift, c.drift) << c.label;
  }
}

// A Meet grid of named tiles; "*" before a name makes its tile carry a
// foreign marker class.
std::string meet_grid(const std::vector<std::string>& people) {
  std::string out = R"({"role":"AXGroup","children":[)";
  for (std::size_t i = 0; i < people.size(); ++i) {
    const bool lit = people[i].starts_with('*');
    const std::string name = lit ? people[i].substr(1) : people[i];
    if (i > 0) out += ",";
    // "*B" becomes a tile with the classes "tile lit" around a text of class "lit"; plain "B"
    // becomes "tile" around "label". The class has to be on both levels, as that is what makes it
    // a marker when the tile is read.
    out += std::string(R"({"class":"tile)") + (lit ? " lit" : "") + R"(","children":[{"role":"AXStaticText","class":")" +
           (lit ? "lit" : "label") + R"(","name":")" + name + R"("}]})";
  }
  return out + "]}";
}

// Wraps a grid in a node with a role and a URL. The role matters for the structural search, whose
// cases below pass AXWebArea instead of the default.
std::string surface(const std::string& url, const std::string& grid, const char* role = "AXGroup") {
  return std::string(R"({"role":")") + role + R"(","url":")" + url + R"(","children":[)" + grid + "]}";
}

TEST(ObserveWeb, UrlSurfacesAndStructuralFallback) {
  testing::LogCapture logs;
  MeetClientDescriptor meet;
  const std::string host = "https://meet.google.com/abc";
  struct Case {
    const char* label;
    std::string tree;
    std::optional<Kind> kind;  // none: no readable grid
    std::vector<std::string> speakers;
    const char* source;
  };
  // Among several surfaces the grid with the most tiles wins, and on a tie the later one, so 5 and
  // 5 gives R and not A. Structure is tried when the host's surfaces hold no grid, and a web area
  // with another site's URL is left out. An absent kind means no grid was readable, which is not
  // the same as a grid in which nobody speaks.
  const std::vector<Case> cases = {
      {"four tiles, one marked", surface(host, meet_grid({"A", "*B", "C", "D"})), Kind::Speaker, {"B"}, "url"},
      {"two marked", surface(host, meet_grid({"*A", "B", "*C", "D"})), Kind::Overlap, {"A", "C"}, "url"},
      {"3 and 5 tiles: the 5",
       R"({"children":[)" + surface(host, meet_grid({"*A", "B", "C"})) + "," +
           surface(host, meet_grid({"P", "Q", "*R", "S", "T"})) + "]}",
       Kind::Speaker, {"R"}, "url"},
      {"5 and 5: the second",
       R"({"children":[)" + surface(host, meet_grid({"*A", "B", "C", "D", "E"})) + "," +
           surface(host, meet_grid({"P", "Q", "*R", "S", "T"})) + "]}",
       Kind::Speaker, {"R"}, "url"},
      {"url surface without grid: structural search on an about: web area",
       R"({"children":[)" + surface(host, R"({"name":"empty"})") + "," +
           surface("about:blank", meet_grid({"A", "*B"}), "AXWebArea") + "]}",
       Kind::Speaker, {"B"}, "structure"},
      {"web area of another host is no candidate", surface("https://example.org/", meet_grid({"A", "*B"}), "AXWebArea"),
       std::nullopt, {}, ""},
      {"structural candidate with distinct signatures and no deviation is rejected",
       R"({"role":"AXWebArea","children":[{"role":"AXGroup","children":[
           {"class":"a","children":[{"role":"AXStaticText","name":"A"}]},
           {"class":"b","children":[{"role":"AXStaticText","name":"B"}]}]}]})",
       std::nullopt, {}, ""},
  };
  for (const auto& c : cases) {
    const auto observation = observe_web(parse_sim_tree(c.tree), meet);
    // Stops the test on a mismatch; past this line both optionals are either set or empty, so the
    // checks below can dereference them.
    ASSERT_EQ(observation.has_value(), c.kind.has_value()) << c.label;
    if (!observation) continue;
    EXPECT_EQ(observation->kind, *c.kind) << c.label;
    EXPECT_EQ(names(*observation), c.speakers) << c.label;
    bool logged = false;
    for (const auto& line : logs.lines()) logged |= line.find(std::string("via ") + c.source + " of") != std::string::npos;
    EXPECT_TRUE(logged) << c.label;
  }
}

TEST(MeetGrid, PeoplePanelIsSkippedButDeeperGridStillFound) {
  MeetClientDescriptor meet;
  // The bigger list names "Participants" in its own subtree: skipped, and the
  // two-tile grid wins.
  const auto root = parse_sim_tree(R"({"children":[
      {"children":[{"class":"h","children":[{"role":"AXStaticText","name":"Participants: 4"}]},
        {"class":"tile","children":[{"role":"AXStaticText","name":"A"}]},
        {"class":"tile","children":[{"role":"AXStaticText","name":"B"}]},
        {"class":"tile","children":[{"role":"AXStaticText","name":"C"}]}]},
      )" + meet_grid({"X", "Y"}) + "]}");
  // The list with the "Participants: 4" heading has four children against the grid's two and would
  // win on size if panels were not skipped.
  const auto tiles = meet.grid_tiles(root);
  ASSERT_EQ(tiles.size(), 2u);
  EXPECT_EQ(tiles[0].name, "X");
  // Inside a panel, a deeper node whose own subtree names no panel still qualifies.
  const auto nested = parse_sim_tree(R"({"name":"People","children":[{"children":[)" + meet_grid({"A", "B"}) + "]}]}");
  // "People" is the name of the outermost node only. The grid two levels down does not contain it,
  // so it is accepted although it sits inside the panel.
  EXPECT_EQ(meet.grid_tiles(nested).size(), 2u);
  // A single tile does not make a grid; the two-tile grids above are enough.
  EXPECT_TRUE(meet.grid_tiles(parse_sim_tree(meet_grid({"A"}))).empty());
}

TEST(UrlSurfaces, CountsAndLargeThreshold) {
  // `n` counts the surface node itself, so the loop starts at 1 and adds n - 1 empty children:
  // with_nodes(50) is one URL node with 49 below it. The outer root has no URL and is not counted.
  auto with_nodes = [](std::size_t n) {
    std::string children;
    for (std::size_t i = 1; i < n; ++i) children += std::string(i > 1 ? "," : "") + "{}";
    return parse_sim_tree(R"({"children":[{"url":"https://teams.microsoft.com/x","children":[)" + children + "]}]}");
  };
  const std::vector<std::string> hosts = {"teams.microsoft.com"};
  // The threshold is inclusive: 50 nodes are large, 49 are not.
  EXPECT_TRUE(has_large_url_surface(with_nodes(50), hosts));
  EXPECT_FALSE(has_large_url_surface(with_nodes(49), hosts));
  // The pair is the number of matching surfaces, then the nodes they hold. A host that does not
  // match gives zero for both.
  EXPECT_EQ(count_url_surfaces(with_nodes(50), hosts), std::make_pair(std::size_t{1}, std::size_t{50}));
  EXPECT_EQ(count_url_surfaces(with_nodes(50), {"meet.google.com"}), std::make_pair(std::size_t{0}, std::size_t{0}));
}

TEST(TeamsSignalStep, NoGridAndDriftLoggedOncePerSpell) {
  testing::LogCapture logs;
  TeamsClientDescriptor teams(TeamsClientKind::Web);
  // Remembers between calls what has already been logged. One object has to serve the whole
  // sequence, otherwise each call would log again.
  TeamsSignalFlags flags;
  const auto no_grid = parse_sim_tree(R"({"name":"nothing"})");
  // A three-person roster with the signatures a, `extra` and c. Passing "b" makes all three
  // differ, so there is no shared baseline to compare with.
  const auto roster = [](const char* extra) {
    auto item = [](int n, const char* cls, const char* name) {
      return std::string(R"({"id":"calling-roster-item-)") + std::to_string(n) + R"(","children":[{"class":"fui-StyledText )" +
             cls + R"(","name":")" + name + R"("}]})";
    };
    return parse_sim_tree(R"({"url":"https://teams.microsoft.com/","children":[)" + item(1, "a", "Ada") + "," +
                          item(2, extra, "Bob") + "," + item(3, "c", "Cy") + "]}");
  };
  const std::string no_grid_line =
      "[diarization] Teams no readable speaker grid - surface absent or its participant subtree not materialized "
      "(background tab / Chrome a11y blink)";
  EXPECT_EQ(teams_signal_step(flags, teams, no_grid), std::nullopt);
  EXPECT_EQ(teams_signal_step(flags, teams, no_grid), std::nullopt);
  EXPECT_EQ(logs.count(no_grid_line), 1u);
  // Three distinct signatures: drift, logged once while it lasts.
  EXPECT_EQ(teams_signal_step(flags, teams, roster("b")), std::nullopt);
  // Drift without a speaker returns nothing, just like a missing grid; the two are told apart by
  // their log lines.
  EXPECT_EQ(teams_signal_step(flags, teams, roster("b")), std::nullopt);
  EXPECT_EQ(logs.count("[diarization] Teams class drift: BaselineNotShared - speaker attribution may be unreliable"), 1u);
  EXPECT_EQ(teams_signal_step(flags, teams, no_grid), std::nullopt);
  // The roster scans in between had a readable grid, which ended the first spell. The grid's
  // absence is therefore news again and is logged a second time.
  EXPECT_EQ(logs.count(no_grid_line), 2u);
}

TEST(ImageMatchesTarget, NamesAndLinuxTable) {
  const auto browsers = browser_executables();
  EXPECT_TRUE(image_matches_target("/usr/lib/chromium/chromium", browsers));
  EXPECT_TRUE(image_matches_target("/opt/google/chrome/chrome", browsers));
  EXPECT_TRUE(image_matches_target("/usr/bin/brave", browsers));
  // The Windows name ms-teams.exe also stands for a Linux client with a quite different file name,
  // so this match comes from a table and not from comparing text.
  EXPECT_TRUE(image_matches_target("/usr/bin/teams-for-linux", {"ms-teams.exe"}));
  // Backslash paths are split as well, and upper and lower case are treated alike.
  EXPECT_TRUE(image_matches_target("C:\\Zoom\\ZOOM.EXE", {"zoom.exe"}));
  EXPECT_FALSE(image_matches_target("/usr/bin/chromium", {"ms-teams.exe"}));
  EXPECT_FALSE(image_matches_target("/usr/bin/firefox", browsers));
  // The whole file name has to match: "zoomer" merely begins with "zoom" and is refused.
  EXPECT_FALSE(image_matches_target("/usr/bin/zoomer", {"zoom.exe"}));
}

}  // namespace
}  // namespace tolvex::diarization
