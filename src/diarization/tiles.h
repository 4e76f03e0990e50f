// diarization/tiles: the scans that cut a snapshot's subtree into one tile
// per participant: roster items of a call's people list, gallery entries
// shown as menu items, and the children of a grid node. Pure functions over
// the snapshot; every walk is depth-first, pre-order, on an explicit stack.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/accessibility.h"

namespace tolvex::diarization {

using platform::AxNode;

inline constexpr std::string_view kRosterItemPrefix = "calling-roster-item-";
inline constexpr std::string_view kStyledTextClass = "fui-StyledText";
inline constexpr std::string_view kHoverTargetClass = "lpcCommonWeb-hoverTarget";
inline constexpr std::string_view kVoiceMarkerClass = "vdi-frame-occlusion";

// One participant's tile. `key` identifies it (the roster item's automation
// id, or the participant's name); `marker_classes` are the tile node's own
// tokens that also occur below it (empty for roster and gallery items).
struct ParticipantTile {
  std::string key;
  std::string name;
  bool is_self = false;
  std::vector<std::string> classes;
  std::vector<std::string> marker_classes;
  friend bool operator==(const ParticipantTile&, const ParticipantTile&) = default;
};

// Tiles of every node under `root` (itself included) whose automation id
// starts with "calling-roster-item-" and that holds a "fui-StyledText" node;
// named by that node's first non-blank text, "(You)" marking the user.
[[nodiscard]] std::vector<ParticipantTile> roster_item_tiles(const AxNode& root);
// Tiles of every "AXMenuItem" under `root` whose name starts with its own
// hover label, classed by the tokens below the children after its first
// labelled child.
[[nodiscard]] std::vector<ParticipantTile> menu_item_tiles(const AxNode& root);
// Tiles of the direct children of `node` that have a class token and a
// participant name; none for an absent node.
[[nodiscard]] std::vector<ParticipantTile> child_tiles(const AxNode* node);
// The trimmed text of the first named "AXStaticText" inside the first
// "lpcCommonWeb-hoverTarget" node under `node` (itself included).
[[nodiscard]] std::optional<std::string> hover_label(const AxNode& node);
// The trimmed name of the first "AXStaticText" under `node` (itself first)
// whose trimmed name is not empty.
[[nodiscard]] std::optional<std::string> participant_name(const AxNode& node);

// Pre-order visit of `root`'s subtree (root first) on an explicit stack;
// `visit` returns false to stop the walk. Answers whether it ran to the end.
template <class Visit>
bool walk_preorder(const AxNode& root, Visit&& visit) {
  std::vector<const AxNode*> stack{&root};
  while (!stack.empty()) {
    const AxNode* node = stack.back();
    stack.pop_back();
    if (!visit(*node)) return false;
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.push_back(&*it);
  }
  return true;
}

// The first node of `root`'s pre-order walk that `accept` takes; null when none.
template <class Accept>
const AxNode* find_preorder(const AxNode& root, Accept&& accept) {
  const AxNode* found = nullptr;
  walk_preorder(root, [&](const AxNode& node) {
    if (!accept(node)) return true;
    found = &node;
    return false;
  });
  return found;
}

[[nodiscard]] bool has_class(const AxNode& node, std::string_view token);

}  // namespace tolvex::diarization
