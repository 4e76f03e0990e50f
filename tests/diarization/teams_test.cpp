/*
 * Checks how Teams trees and tile classes turn into a speaker signal, and how Zoom's label yields
 * a name. The roster and menu tests go through a client descriptor: `grid_tiles` extracts tiles
 * from a parsed tree and `classify` judges them. The gallery tests skip the tree and hand
 * ready-made tiles to `teams_gallery_classify` along with a state object. That state carries what
 * earlier scans taught it, so within one test the order of the calls is part of what is tested.
 */
#include "diarization/teams.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/sim/accessibility.h"
#include "support/log_capture.h"

namespace tolvex::diarization {
namespace {

using platform::sim::parse_sim_tree;
using Kind = SpeakerSignal::Kind;

// A gallery tile uses its name as its id, is not the user, and has no marker classes, so only
// `classes` can set it apart.
ParticipantTile gallery(std::string name, std::vector<std::string> classes) {
  return {name, name, false, std::move(classes), {}};
}

std::vector<std::string> names(const SpeakerSignal& s) {
  std::vector<std::string> out;
  for (const auto& id : s.speakers) out.push_back(id.name);
  return out;
}

// Builds the JSON of one roster entry. The extra classes land beside fui-StyledText on the element
// around the name, which is where a roster tile takes its classes from.
std::string roster_item(int n, const std::string& classes, const std::string& name) {
  return R"({"id":"calling-roster-item-)" + std::to_string(n) + R"(","children":[{"class":"fui-StyledText )" + classes +
         R"(","children":[{"role":"AXStaticText","name":")" + name + R"("}]}]})";
}

TEST(TeamsRoster, SignatureFallbackKeepsSelfFlag) {
  TeamsClientDescriptor teams(TeamsClientKind::Desktop);
  const auto three = parse_sim_tree(R"({"children":[)" + roster_item(1, "a", "Ada") + "," +
                                    roster_item(2, "a lit", "Me (You)") + "," + roster_item(3, "a", "Cy") + "]}");
  // No tile has marker classes, so the signatures decide: two tiles share "a" and the second adds
  // "lit". Its name loses the "(You)" mark, but the self flag survives into the signal, which lets
  // a caller tell the user from a remote speaker.
  const auto signal = teams.classify(teams.grid_tiles(three));
  ASSERT_EQ(signal.kind, Kind::Speaker);
  EXPECT_EQ(signal.speakers[0], (SpeakerIdentity{"calling-roster-item-2", "Me", true}));

  // With only two tiles, "a" against "b" does not tell which one is the odd one out, so no speaker
  // is named.
  const auto two = parse_sim_tree(R"({"children":[)" + roster_item(1, "a", "Ada") + "," + roster_item(2, "b", "Bob") + "]}");
  EXPECT_EQ(teams.classify(teams.grid_tiles(two)).kind, Kind::NoSpeaker);
}

TEST(TeamsGalleryTiles, UnderMainLandmarkOrTheSurface) {
  TeamsClientDescriptor teams(TeamsClientKind::Web);
  // The name comes from the hover target, while the tile's classes come from the children after
  // it. That is why the expected tile has "video" and "on" but not the hover target's own class.
  const std::string entry =
      R"({"role":"AXMenuItem","name":"Ada","children":[{"class":"lpcCommonWeb-hoverTarget","children":[
          {"role":"AXStaticText","name":"Ada"}]},{"class":"video on"}]})";
  const std::string outside =
      R"({"role":"AXMenuItem","name":"Bob","children":[{"class":"lpcCommonWeb-hoverTarget","children":[
          {"role":"AXStaticText","name":"Bob"}]},{"class":"video"}]})";
  // Bob sits outside the main landmark and is dropped. The tree without a landmark, further down,
  // is searched as a whole and gives both people.
  const auto with_main = parse_sim_tree(R"({"children":[)" + outside + R"(,{"role":"AXGroup","subrole":"AXLandmarkMain","children":[)" + entry + "]}]}");
  auto tiles = teams.grid_tiles(with_main);
  ASSERT_EQ(tiles.size(), 1u);
  EXPECT_EQ(tiles[0], gallery("Ada", {"video", "on"}));
  const auto without_main = parse_sim_tree(R"({"children":[)" + outside + "," + entry + "]}");
  EXPECT_EQ(teams.grid_tiles(without_main).size(), 2u);
}

TEST(TeamsGallery, VoiceMarkerLatchDecidesEveryLaterScan) {
  testing::LogCapture logs;
  TeamsHeuristicState state;
  const std::vector<std::string> plain{"t"};
  const std::vector<std::string> marked{"t", "vdi-frame-occlusion"};
  // A lone tile is reported as the speaker even with no classes. This runs before any marker has
  // been seen, so the latch is not yet in play.
  EXPECT_EQ(teams_gallery_classify(state, {gallery("solo", {})}).kind, Kind::Speaker);
  struct Case {
    std::vector<bool> marks;
    Kind kind;
    std::vector<std::string> speakers;
  };
  // The cases share one state and must run in this order: the first sets the latch and the last
  // relies on it. Some tiles marked means those are speaking, but all four marked singles out
  // nobody.
  const std::vector<Case> cases = {
      {{false, true, false, false}, Kind::Speaker, {"p1"}},
      {{true, false, true, false}, Kind::Overlap, {"p0", "p2"}},
      {{true, true, true, true}, Kind::NoSpeaker, {}},
      // Latched: no marked tile is no speaker, and nothing else runs, even
      // where the margin would light the last tile.
      {{false, false, false, false}, Kind::NoSpeaker, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    std::vector<ParticipantTile> tiles;
    for (std::size_t t = 0; t < cases[i].marks.size(); ++t) {
      auto classes = cases[i].marks[t] ? marked : plain;
      // Gives the last tile five classes beyond the shared "t" while the others have none, a lead
      // that would count if the latch did not rule out the margin test.
      if (i == 3 && t == 3) classes = {"t", "a", "b", "c", "d", "e"};
      tiles.push_back(gallery("p" + std::to_string(t), classes));
    }
    const auto signal = teams_gallery_classify(state, tiles);
    EXPECT_EQ(signal.kind, cases[i].kind) << i;
    EXPECT_EQ(names(signal), cases[i].speakers) << i;
  }
  EXPECT_TRUE(state.voice_marker_latch);
  // Counted once because only the last case has no marked tile among its four.
  EXPECT_EQ(logs.count("[diarization] teams gallery voice marker: 0 of 4 tiles marked (latch already set: true)"), 1u);
}

TEST(TeamsGallery, PairBaselineLearnedAfterThreeEqualScans) {
  testing::LogCapture logs;
  const std::string stale =
      "[diarization] Teams gallery pair split but the idle baseline is unlearned or stale - holding NoSpeaker this scan";
  // The run with three scans has to come first: both runs share one log capture, and the first
  // expects no "stale" line at all. Three equal scans teach that {"idle"} is the resting state, so
  // the tile that departs from it is the speaker; after two scans nothing is learned, and the same
  // split is held back.
  for (const int equal_scans : {3, 2}) {
    TeamsHeuristicState state;
    for (int i = 0; i < equal_scans; ++i) {
      EXPECT_EQ(teams_gallery_classify(state, {gallery("a", {"idle"}), gallery("b", {"idle"})}).kind, Kind::NoSpeaker);
    }
    const auto split = teams_gallery_classify(state, {gallery("a", {"idle"}), gallery("b", {"idle", "talking"})});
    if (equal_scans == 3) {
      EXPECT_EQ(names(split), std::vector<std::string>{"b"});
      EXPECT_EQ(logs.count(stale), 0u);
      // The split cleared the candidate; the baseline stays.
      EXPECT_EQ(state.baseline_candidate, std::nullopt);
      // Now the other tile departs from {"idle"}. It is recognised without any new equal scans, so
      // the learned baseline outlasts a split.
      EXPECT_EQ(names(teams_gallery_classify(state, {gallery("a", {"idle", "x"}), gallery("b", {"idle"})})),
                std::vector<std::string>{"a"});
    } else {
      EXPECT_EQ(split.kind, Kind::NoSpeaker);
      EXPECT_EQ(logs.count(stale), 1u);
    }
  }
}

TEST(TeamsGallery, MarginOverStatusExtras) {
  testing::LogCapture logs;
  TeamsHeuristicState state;
  // The "s" that all three tiles share is not counted, which leaves 1, 1 and 5 extras. The
  // quietest tile has 1 and the bar is 5, so only "c" is lit.
  const auto lit = teams_gallery_classify(
      state, {gallery("a", {"s", "x1"}), gallery("b", {"s", "y1"}), gallery("c", {"s", "z1", "z2", "z3", "z4", "z5"})});
  EXPECT_EQ(names(lit), std::vector<std::string>{"c"});
  EXPECT_EQ(logs.count("[diarization] teams gallery: 3 tiles, status extras [1, 1, 5], quietest 1, lit >= 5"), 1u);
  // Here the extras are 1, 2 and 4. The quietest is again 1, and 4 stays below the bar of 5, so
  // the busiest tile is not taken for a speaker.
  const auto none = teams_gallery_classify(
      state, {gallery("a", {"s", "x1"}), gallery("b", {"s", "y1", "y2"}), gallery("c", {"s", "z1", "z2", "z3", "z4"})});
  EXPECT_EQ(none.kind, Kind::NoSpeaker);
}

TEST(ZoomActiveSpeaker, NamesBeforeTheFirstComma) {
  struct Case {
    const char* tree;
    std::optional<std::string> speaker;
  };
  // The phrase matches in either case, and the name is the trimmed text before the first comma.
  // Without a comma the whole label is the name; with nothing before the comma the name is empty
  // but still found. The search is depth first with parents before children: "a" beats its child
  // "b", and "deep" beats its parent's later sibling.
  const std::vector<Case> cases = {
      {R"({"name":" Ada Lovelace , ACTIVE SPEAKER, video on"})", "Ada Lovelace"},
      {R"({"name":"Active Speaker"})", "Active Speaker"},
      {R"({"name":", active speaker"})", ""},
      {R"({"name":"a, active speaker","children":[{"name":"b, active speaker"}]})", "a"},
      {R"({"children":[{"children":[{"name":"deep, active speaker"}]},{"name":"later, active speaker"}]})", "deep"},
      {R"({"name":"Gallery","children":[{"name":"Ada"}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = zoom_active_speaker(parse_sim_tree(c.tree));
    // Ends the test on a mismatch, so `*c.speaker` below is read only when it holds a value.
    ASSERT_EQ(found.has_value(), c.speaker.has_value()) << c.tree;
    if (found) {
      EXPECT_EQ(*found, (SpeakerIdentity{*c.speaker, *c.speaker, false})) << c.tree;
    }
  }
}

}  // namespace
}  // namespace tolvex::diarization
