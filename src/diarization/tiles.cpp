/*
 * Turns parts of an accessibility tree into participant tiles by looking for fixed class tokens,
 * roles and id prefixes. Each public scan walks the tree and hands candidate nodes to a helper,
 * which returns nothing when a required piece is absent, so incomplete nodes are dropped silently.
 * Tiles come out in tree order and own copies of their strings, so they may outlive the snapshot.
 * Only child_tiles fills marker_classes, and the classifiers later rely on that difference.
 */
#include "diarization/tiles.h"

#include <algorithm>
#include <set>

#include "base/text.h"

namespace tolvex::diarization {

namespace {

bool is_blank(std::string_view text) { return unicode_trim(text).empty(); }

// Every "(You)" removed, then the words joined by single blanks.
std::string roster_name(std::string_view raw) {
  std::string without;
  for (std::size_t i = 0; i < raw.size();) {
    if (raw.substr(i).starts_with("(You)")) {
      // Skips the five characters of the marker. The match is case-sensitive, as is the is_self
      // test in roster_tile.
      i += 5;
    } else {
      without.push_back(raw[i++]);
    }
  }
  std::string out;
  // Rejoining the words closes the gap a removed marker leaves: "Ana (You) Lee" becomes "Ana Lee".
  for (const auto& word : platform::split_classes(without)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

// The caller must have checked that automation_id is set, because it is dereferenced here without
// a test. A styled node without readable text still gives a tile, with an empty name.
std::optional<ParticipantTile> roster_tile(const AxNode& item) {
  const AxNode* styled = find_preorder(item, [](const AxNode& n) { return has_class(n, kStyledTextClass); });
  if (styled == nullptr) return std::nullopt;
  const AxNode* named = find_preorder(*styled, [](const AxNode& n) { return n.name && !is_blank(*n.name); });
  const std::string raw = named != nullptr ? *named->name : std::string();
  ParticipantTile tile;
  tile.key = *item.automation_id;
  // Has to look at the raw text, since roster_name strips the marker.
  tile.is_self = raw.find("(You)") != std::string::npos;
  tile.name = roster_name(raw);
  tile.classes = styled->classes;
  return tile;
}

std::optional<ParticipantTile> menu_tile(const AxNode& item) {
  const auto label = hover_label(item);
  if (!label || !item.name) return std::nullopt;
  // The item's name may go on after the label, as in "Ana, muted" for the label "Ana", but must
  // not begin with anything else than blanks.
  if (!unicode_trim_start(*item.name).starts_with(*label)) return std::nullopt;
  auto first = std::ranges::find_if(item.children, [](const AxNode& c) { return hover_label(c).has_value(); });
  if (first == item.children.end()) return std::nullopt;
  std::vector<std::string> classes;
  // Starts after the labelled child, so the name's own styling stays out of the comparison.
  // Duplicates are kept; the signature and set code drops them later.
  for (auto it = std::next(first); it != item.children.end(); ++it) {
    walk_preorder(*it, [&](const AxNode& n) {
      classes.insert(classes.end(), n.classes.begin(), n.classes.end());
      return true;
    });
  }
  if (classes.empty()) return std::nullopt;
  return ParticipantTile{.key = *label, .name = *label, .is_self = false, .classes = std::move(classes)};
}

}  // namespace

bool has_class(const AxNode& node, std::string_view token) {
  return std::ranges::find(node.classes, token) != node.classes.end();
}

std::vector<ParticipantTile> roster_item_tiles(const AxNode& root) {
  std::vector<ParticipantTile> tiles;
  walk_preorder(root, [&](const AxNode& node) {
    const auto& id = node.automation_id;
    // The prefix is itself 20 characters long, so an id made of the prefix alone still passes.
    if (id && id->size() >= 20 && id->starts_with(kRosterItemPrefix)) {
      if (auto tile = roster_tile(node)) tiles.push_back(std::move(*tile));
    }
    return true;
  });
  return tiles;
}

std::vector<ParticipantTile> menu_item_tiles(const AxNode& root) {
  std::vector<ParticipantTile> tiles;
  walk_preorder(root, [&](const AxNode& node) {
    if (node.role == "AXMenuItem") {
      if (auto tile = menu_tile(node)) tiles.push_back(std::move(*tile));
    }
    return true;
  });
  return tiles;
}

std::vector<ParticipantTile> child_tiles(const AxNode* node) {
  std::vector<ParticipantTile> tiles;
  if (node == nullptr) return tiles;
  for (const auto& child : node->children) {
    if (child.classes.empty()) continue;
    auto name = participant_name(child);
    if (!name) continue;
    // Collected from the grandchildren down, leaving out the child itself; otherwise all its own
    // tokens would count as markers. With "a b" on the child and "b c" below it, the only marker
    // is "b".
    std::set<std::string_view> below;
    for (const auto& grandchild : child.children) {
      walk_preorder(grandchild, [&](const AxNode& n) {
        below.insert(n.classes.begin(), n.classes.end());
        return true;
      });
    }
    ParticipantTile tile{.key = *name, .name = *name, .is_self = false, .classes = child.classes};
    for (const auto& token : child.classes) {
      if (below.contains(token)) tile.marker_classes.push_back(token);
    }
    tiles.push_back(std::move(tile));
  }
  return tiles;
}

std::optional<std::string> hover_label(const AxNode& node) {
  // Only the first hover target is tried. If it holds no readable text the answer is empty, even
  // when a later target has some.
  const AxNode* target = find_preorder(node, [](const AxNode& n) { return has_class(n, kHoverTargetClass); });
  if (target == nullptr) return std::nullopt;
  const AxNode* text = find_preorder(
      *target, [](const AxNode& n) { return n.role == "AXStaticText" && n.name && !is_blank(*n.name); });
  if (text == nullptr) return std::nullopt;
  return std::string(unicode_trim(*text->name));
}

std::optional<std::string> participant_name(const AxNode& node) {
  const AxNode* text = find_preorder(
      node, [](const AxNode& n) { return n.role == "AXStaticText" && n.name && !is_blank(*n.name); });
  if (text == nullptr) return std::nullopt;
  return std::string(unicode_trim(*text->name));
}

}  // namespace tolvex::diarization
