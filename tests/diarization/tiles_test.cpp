/*
 * Feeds small hand-written accessibility trees to the functions that extract participant tiles and
 * labels. Most checks compare whole tiles, so a change to the id, name, self flag, classes or
 * marker classes shows up at once. Three tile shapes are covered: roster items found by id, menu
 * items found by role and hover label, and the direct children of a grid node. The last test
 * covers the label helpers on their own.
 */
#include "diarization/tiles.h"

#include <gtest/gtest.h>

#include "platform/sim/accessibility.h"

namespace tolvex::diarization {
namespace {

using platform::sim::parse_sim_tree;

TEST(RosterItemTiles, NamesSelfMarkBlanksAndIds) {
  struct Case {
    const char* label;
    const char* tree;
    std::vector<ParticipantTile> expected;
  };
  // Expected tiles list id, name, self flag, classes and marker classes. The raw strings need the
  // j delimiter because "(You)" is followed by a quote, which would end a plain raw string.
  // Without styled text there is no tile at all, whereas styled text holding only blanks still
  // gives one with an empty name. An outer item keeps its own name and does not absorb the item
  // nested in it.
  const std::vector<Case> cases = {
      {"you mark removed and flagged",
       R"j({"id":"calling-roster-item-1","children":[{"class":"fui-StyledText a","children":[
           {"role":"AXStaticText","name":"Ada Lovelace (You)"}]}]})j",
       {{"calling-roster-item-1", "Ada Lovelace", true, {"fui-StyledText", "a"}, {}}}},
      {"runs of blanks collapse",
       R"j({"id":"calling-roster-item-2","children":[{"class":"fui-StyledText","name":"  Grace \t  Hopper  "}]})j",
       {{"calling-roster-item-2", "Grace Hopper", false, {"fui-StyledText"}, {}}}},
      {"19-byte prefix without hyphen is no roster item",
       R"j({"id":"calling-roster-item","children":[{"class":"fui-StyledText","name":"X"}]})j",
       {}},
      {"no styled text: no tile", R"j({"id":"calling-roster-item-3","children":[{"name":"X"}]})j", {}},
      {"styled text without names: empty name",
       R"j({"id":"calling-roster-item-4","children":[{"class":"fui-StyledText","children":[{"name":"  "}]}]})j",
       {{"calling-roster-item-4", "", false, {"fui-StyledText"}, {}}}},
      {"nested items are both found",
       R"j({"id":"calling-roster-item-5","children":[{"class":"fui-StyledText","name":"Outer"},
           {"id":"calling-roster-item-6","children":[{"class":"fui-StyledText","name":"Inner"}]}]})j",
       {{"calling-roster-item-5", "Outer", false, {"fui-StyledText"}, {}},
        {"calling-roster-item-6", "Inner", false, {"fui-StyledText"}, {}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roster_item_tiles(parse_sim_tree(c.tree)), c.expected) << c.label;
  }
}

TEST(MenuItemTiles, LabelPrefixAndLaterChildrenClasses) {
  // The first text is blank and must be passed over; the second is trimmed to "Ada", the label the
  // cases below expect.
  const char* label_child =
      R"j({"class":"lpcCommonWeb-hoverTarget","children":[{"role":"AXStaticText","name":"  "},{"role":"AXStaticText","name":" Ada "}]})j";
  // Puts the label child first and the varied child second, since the tile's classes are taken
  // from the children that follow the label.
  auto item = [&](const char* name, const char* later) {
    return std::string(R"j({"role":"AXMenuItem","name":")j") + name + R"j(","children":[)j" + label_child + "," + later +
           "]}";
  };
  struct Case {
    const char* label;
    std::string tree;
    std::vector<ParticipantTile> expected;
  };
  // The item's own name must begin with the label once leading blanks are ignored: "  Ada, muted"
  // passes, "Muted Ada" does not. In the first case x, y and the nested x give {x, y, x}, without
  // the hover target's class.
  const std::vector<Case> cases = {
      {"label, classes of later children in pre-order, duplicates kept",
       item("  Ada, muted", R"j({"class":"x y","children":[{"class":"x"}]})j"),
       {{"Ada", "Ada", false, {"x", "y", "x"}, {}}}},
      {"name not starting with the label", item("Muted Ada", R"j({"class":"x"})j"), {}},
      {"later children without classes", item("Ada", R"j({"children":[{"name":"n"}]})j"), {}},
      {"menu item without a hover label", R"j({"role":"AXMenuItem","name":"Ada","children":[{"class":"x"}]})j", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(menu_item_tiles(parse_sim_tree(c.tree)), c.expected) << c.label;
  }
}

TEST(ChildTiles, MarkerClassesAndSkippedChildren) {
  // The first child has "lit" on itself and on its text, and "lit" becomes its marker class;
  // "tile" appears on the outside only and does not. The second child is skipped for having no
  // classes and the third for having no named text, so two of the four remain.
  const auto grid = parse_sim_tree(R"j({"children":[
      {"class":"tile lit","children":[{"class":"lit","role":"AXStaticText","name":" Ada "}]},
      {"children":[{"role":"AXStaticText","name":"No classes"}]},
      {"class":"tile","children":[{"role":"AXGroup"}]},
      {"class":"tile","children":[{"role":"AXStaticText","name":"Grace"}]}]})j");
  const std::vector<ParticipantTile> expected = {{"Ada", "Ada", false, {"tile", "lit"}, {"lit"}},
                                                 {"Grace", "Grace", false, {"tile"}, {}}};
  EXPECT_EQ(child_tiles(&grid), expected);
  // A null grid is allowed and gives an empty list, so a caller may pass on a failed lookup
  // unchecked.
  EXPECT_TRUE(child_tiles(nullptr).empty());
}

TEST(Labels, FirstHoverTargetOnlyAndParticipantName) {
  const auto node = parse_sim_tree(R"j({"children":[
      {"class":"lpcCommonWeb-hoverTarget","children":[{"role":"AXGroup","name":"not text"}]},
      {"class":"lpcCommonWeb-hoverTarget","children":[{"role":"AXStaticText","name":"Later"}]},
      {"role":"AXStaticText","name":" First "}]})j");
  EXPECT_EQ(hover_label(node), std::nullopt);  // later hover targets are not tried
  // The group's name is ignored because its role is not static text. "Later" is then the earliest
  // usable text in tree order, ahead of "First".
  EXPECT_EQ(participant_name(node), "Later");
  // A name made of blanks alone counts as no name, not as an empty one.
  EXPECT_EQ(participant_name(parse_sim_tree(R"j({"role":"AXStaticText","name":"   "})j")), std::nullopt);
}

}  // namespace
}  // namespace tolvex::diarization
