/*
 * Finds the surface that holds a meeting grid and works out from class tokens who is speaking.
 * observe_web has the descriptor cut tiles from each surface whose URL matches, falls back to
 * find_structural_grid when these give no tiles, and passes the winning tiles to the descriptor's
 * classify once. classify_by_deviation is the stateless classifier: it trusts marker classes first
 * and compares whole class signatures only when no tile has markers. teams_signal_step wraps one
 * such observation for a poller and keeps only log flags between calls.
 */
#include "diarization/web_signal.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/text.h"
#include "detection/meeting_platform.h"
#include "log/log.h"

namespace tolvex::diarization {

namespace {

bool contains_any(std::string_view text, const std::vector<std::string>& hosts) {
  // A plain, case-sensitive substring test over the whole URL; an empty host list matches nothing.
  return std::ranges::any_of(hosts, [&](const std::string& h) { return text.find(h) != std::string_view::npos; });
}

bool is_url_match(const AxNode& node, const std::vector<std::string>& hosts) {
  return node.url && contains_any(*node.url, hosts);
}

std::vector<const AxNode*> url_surfaces(const AxNode& root, const std::vector<std::string>& hosts) {
  std::vector<const AxNode*> surfaces;
  walk_preorder(root, [&](const AxNode& node) {
    // The walk goes on below a match, so a matching frame inside a matching page is listed as
    // well, after the page.
    if (is_url_match(node, hosts)) surfaces.push_back(&node);
    return true;
  });
  return surfaces;
}

// The largest group of tiles with one signature.
std::size_t largest_signature_group(const std::vector<ParticipantTile>& tiles) {
  std::map<std::string, std::size_t> counts;
  std::size_t best = 0;
  // Tiles without any token share the empty signature, so they form a group like the others. An
  // empty list gives 0.
  for (const auto& tile : tiles) best = std::max(best, ++counts[class_signature(tile)]);
  return best;
}

std::string_view stem(std::string_view name) {
  // The length test leaves a name that is just ".exe" whole instead of making it empty. The result
  // is a view into the argument, which must outlive it.
  if (name.size() > 4 && ascii_lower(name.substr(name.size() - 4)) == ".exe") name.remove_suffix(4);
  return name;
}

}  // namespace

std::string_view client_kind_name(ClientKind kind) noexcept {
  switch (kind) {
    case ClientKind::Zoom:
      return "Zoom";
    case ClientKind::Teams:
      return "Teams";
    case ClientKind::Meet:
      return "Meet";
  }
  // Reached only by a value outside the enumerators, which a cast can produce.
  return "Meet";
}

std::string_view class_drift_name(ClassDrift drift) noexcept {
  switch (drift) {
    case ClassDrift::BaselineNotShared:
      return "BaselineNotShared";
    case ClassDrift::UnexpectedDeviationCount:
      return "UnexpectedDeviationCount";
    case ClassDrift::MissingClassData:
      return "MissingClassData";
  }
  return "MissingClassData";
}

SpeakerIdentity identity_of(const ParticipantTile& tile) { return {tile.key, tile.name, tile.is_self}; }

SpeakerSignal SpeakerSignal::overlap(const std::vector<const ParticipantTile*>& tiles,
                                     std::optional<ClassDrift> drift) {
  // Identities are copied, so the signal does not depend on the tiles afterwards. The number of
  // tiles is not checked here; callers pass two or more.
  SpeakerSignal signal{Kind::Overlap, {}, drift};
  for (const auto* tile : tiles) signal.speakers.push_back(identity_of(*tile));
  return signal;
}

std::string_view signal_log_name(const SpeakerSignal& signal) noexcept {
  switch (signal.kind) {
    case SpeakerSignal::Kind::Speaker:
      return "speaker";
    case SpeakerSignal::Kind::Overlap:
      return "overlap";
    case SpeakerSignal::Kind::NoSpeaker:
      return "no_speaker";
  }
  return "no_speaker";
}

std::vector<std::string> browser_executables() {
  return {"chrome.exe", "chromium.exe", "brave.exe", "msedge.exe", "arc.exe", "vivaldi.exe", "opera.exe"};
}

platform::WindowTarget teams_desktop_target() {
  // The grid marker is spelled like kStyledTextClass, the class a node must hold before
  // roster_item_tiles makes a tile of it.
  return {.executables = {"ms-teams.exe"}, .web_hosts = {}, .title_filter = {}, .grid_marker = "fui-StyledText",
          .large_budget = true};
}

platform::WindowTarget teams_web_target() {
  return {.executables = browser_executables(),
          .web_hosts = {std::string(kTeamsCloudWebHost), std::string(kTeamsClassicWebHost)},
          .title_filter = {},
          .grid_marker = "fui-StyledText",
          .large_budget = true};
}

platform::WindowTarget meet_target() {
  return {.executables = browser_executables(), .web_hosts = {std::string(kMeetWebHost)}, .title_filter = {},
          .grid_marker = "dkjMxf", .large_budget = true};
}

platform::WindowTarget zoom_target() {
  return {.executables = {"zoom.exe"}, .web_hosts = {}, .title_filter = "Zoom Meeting", .grid_marker = {},
          .large_budget = false};
}

bool image_matches_target(std::string_view image_path, const std::vector<std::string>& executables) {
  const auto name = detection::lower_executable_name(image_path);
  if (!name) return false;
  const std::string image = std::string(stem(*name));
  const auto image_app = detection::meeting_app_from_linux_executable(image);
  for (const auto& executable : executables) {
    const std::string wanted = ascii_lower(stem(executable));
    if (wanted == image) return true;
    // Without the Unknown test, two unrelated programs that are both missing from the table would
    // compare equal and match.
    if (image_app != detection::MeetingPlatform::Unknown &&
        detection::meeting_app_from_linux_executable(wanted) == image_app) {
      return true;
    }
  }
  return false;
}

std::string class_signature(const ParticipantTile& tile) {
  std::vector<std::string_view> tokens(tile.classes.begin(), tile.classes.end());
  // Sorting makes the signature independent of token order and brings duplicates together, which
  // unique needs because it drops only adjacent ones. The tokens "b a b" and "a b" give the same
  // signature.
  std::ranges::sort(tokens);
  const auto [first, last] = std::ranges::unique(tokens);
  tokens.erase(first, last);
  std::string out;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    // The separator keeps the lists "ab", "c" and "a", "bc" apart, which plain joining would
    // merge.
    if (i > 0) out.push_back('\x1F');
    out += tokens[i];
  }
  return out;
}

// The returned pointers refer into `tiles`, so the vector must outlive them and stay unchanged.
std::vector<const ParticipantTile*> deviating_tiles(const std::vector<ParticipantTile>& tiles) {
  std::vector<const ParticipantTile*> out;
  if (tiles.empty()) return out;
  // Starts from the first tile's tokens and shrinks to those that all tiles carry. With tiles "x",
  // "x y" and "x", only "x" is left, so the second tile deviates if "y" is among its marker
  // classes.
  std::set<std::string_view> shared(tiles.front().classes.begin(), tiles.front().classes.end());
  for (const auto& tile : tiles) {
    const std::set<std::string_view> own(tile.classes.begin(), tile.classes.end());
    std::erase_if(shared, [&](std::string_view token) { return !own.contains(token); });
  }
  for (const auto& tile : tiles) {
    if (std::ranges::any_of(tile.marker_classes, [&](const std::string& m) { return !shared.contains(m); })) {
      out.push_back(&tile);
    }
  }
  return out;
}

// Works in two stages. Marker classes decide if any tile has them; otherwise the most common
// signature is taken as the silent look and tiles that differ from it are the speakers. Roster
// tiles have no marker classes and so always reach the second stage.
SpeakerSignal classify_by_deviation(const std::vector<ParticipantTile>& tiles) {
  if (tiles.empty()) return SpeakerSignal::none();
  const auto deviating = deviating_tiles(tiles);
  if (deviating.size() == 1) return SpeakerSignal::speaker(*deviating.front());
  if (deviating.size() >= 2) return SpeakerSignal::overlap(deviating);
  // Markers exist but none stands out, which reads as silence. Going on to the signatures would
  // let unrelated class differences name a speaker.
  if (std::ranges::any_of(tiles, [](const ParticipantTile& t) { return !t.marker_classes.empty(); })) {
    return SpeakerSignal::none();
  }
  std::vector<std::string> signatures;
  signatures.reserve(tiles.size());
  for (const auto& tile : tiles) signatures.push_back(class_signature(tile));
  if (std::ranges::all_of(signatures, [](const std::string& s) { return s.empty(); })) {
    return SpeakerSignal::none(ClassDrift::MissingClassData);
  }
  // The keys here and in leaders are views into `signatures`, which must not change from this
  // point on.
  std::map<std::string_view, std::size_t> counts;
  for (const auto& s : signatures) ++counts[s];
  std::size_t highest = 0;
  for (const auto& [signature, count] : counts) highest = std::max(highest, count);
  std::vector<std::string_view> leaders;
  for (const auto& [signature, count] : counts) {
    if (count == highest) leaders.push_back(signature);
  }
  // With a tie no signature can serve as the silent look. Two differing tiles tie at 1 to 1, which
  // is ordinary for a pair and reports no drift; from three tiles on, as with A A B B, the tie is
  // reported as drift.
  if (leaders.size() >= 2) {
    return SpeakerSignal::none(tiles.size() >= 3 ? std::optional(ClassDrift::BaselineNotShared) : std::nullopt);
  }
  std::vector<const ParticipantTile*> deviants;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (signatures[i] != leaders.front()) deviants.push_back(&tiles[i]);
  }
  if (deviants.empty()) return SpeakerSignal::none();
  if (deviants.size() == 1) return SpeakerSignal::speaker(*deviants.front());
  // Signatures A A A B C give an overlap of two without drift. In A A B C D the three deviants
  // outnumber the group of two they are measured against, so the same overlap carries a drift.
  return SpeakerSignal::overlap(
      deviants, deviants.size() > highest ? std::optional(ClassDrift::UnexpectedDeviationCount) : std::nullopt);
}

WebObservation observe_web(const AxNode& root, MeetingClientDescriptor& descriptor) {
  const auto hosts = descriptor.web_hosts();
  const auto surfaces = url_surfaces(root, hosts);
  const AxNode* selected = nullptr;
  std::vector<ParticipantTile> tiles;
  std::string_view source;
  for (const AxNode* surface : surfaces) {
    auto found = descriptor.grid_tiles(*surface);
    // Equality lets the later surface win: tile counts of 0, 3 and 3 select the third. As matches
    // come in pre-order, a nested frame beats its page when both yield equally many tiles.
    if (selected == nullptr || found.size() >= tiles.size()) {
      selected = surface;
      tiles = std::move(found);
    }
  }
  // A matching URL is not enough. When the matched surfaces yield no tiles, the structural search
  // still gets its turn.
  if (selected != nullptr && !tiles.empty()) {
    source = "url";
  } else if (auto grid = find_structural_grid(root, descriptor)) {
    selected = grid->web_area;
    tiles = std::move(grid->tiles);
    source = "structure";
  } else {
    log::debug(kDiarizationLogTarget,
               "[diarization] {} observe_web: {} URL-match surface(s), no readable grid (url or structural) - {} "
               "nodes walked",
               client_kind_name(descriptor.kind()), surfaces.size(), platform::ax_node_count(root));
    return std::nullopt;
  }
  // Called once per snapshot and only for the chosen grid, because a descriptor may learn from
  // each call; classifying the rejected surfaces too would feed their tiles into that state.
  auto signal = descriptor.classify(tiles);
  log::debug(kDiarizationLogTarget,
             "[diarization] {} observe_web: selected surface ({} nodes) via {} of {} URL-match, {} candidates, "
             "outcome={} - {} nodes walked",
             client_kind_name(descriptor.kind()), platform::ax_node_count(*selected), source, surfaces.size(),
             tiles.size(), signal_log_name(signal), platform::ax_node_count(root));
  return signal;
}

std::optional<StructuralGrid> find_structural_grid(const AxNode& root, const MeetingClientDescriptor& descriptor) {
  const auto hosts = descriptor.web_hosts();
  std::optional<StructuralGrid> best;
  std::pair<bool, std::size_t> best_key{false, 0};
  walk_preorder(root, [&](const AxNode& node) {
    if (node.role != "AXWebArea") return true;
    // Returning true skips this web area but not its subtree, so a suitable area nested in a
    // foreign page is still found.
    if (node.url && !node.url->starts_with("about:") && !contains_any(*node.url, hosts)) return true;
    auto tiles = descriptor.grid_tiles(node);
    const bool deviating = !deviating_tiles(tiles).empty();
    // To pass as a grid, an area needs two tiles that look alike or one that deviates by its
    // markers. Teams tiles carry no markers, so for them only the matching pair counts.
    if (largest_signature_group(tiles) < 2 && !deviating) return true;
    const std::pair<bool, std::size_t> key{deviating, tiles.size()};
    // Pairs compare by their first member, then the second: a deviating grid of 2 tiles beats a
    // plain one of 9. On equal keys the later area wins.
    if (!best || key >= best_key) {
      best_key = key;
      best = StructuralGrid{&node, std::move(tiles)};
    }
    return true;
  });
  return best;
}

std::pair<std::size_t, std::size_t> count_url_surfaces(const AxNode& root, const std::vector<std::string>& hosts) {
  std::size_t count = 0;
  std::size_t largest = 0;
  for (const AxNode* surface : url_surfaces(root, hosts)) {
    ++count;
    // Nested surfaces are measured separately, each with its full subtree, so their sizes overlap
    // and must not be added up.
    largest = std::max(largest, platform::ax_node_count(*surface));
  }
  return {count, largest};
}

bool has_large_url_surface(const AxNode& root, const std::vector<std::string>& hosts) {
  // Without a matching surface the largest size is 0 and the answer is false.
  return count_url_surfaces(root, hosts).second >= 50;
}

std::vector<ParticipantTile> MeetClientDescriptor::grid_tiles(const AxNode& surface) const {
  // One pre-order list with parents, then one pass from the end: whether a
  // subtree names a people panel, and the first named static text of each
  // subtree (the node's participant name).
  struct Entry {
    const AxNode* node;
    std::ptrdiff_t parent;
  };
  std::vector<Entry> order;
  std::vector<std::pair<const AxNode*, std::ptrdiff_t>> stack{{&surface, -1}};
  while (!stack.empty()) {
    // Copies the pair before pop_back destroys it. The parent travels along as an index into
    // `order`, which stays valid while that vector grows.
    auto [node, parent] = stack.back();
    stack.pop_back();
    const auto index = static_cast<std::ptrdiff_t>(order.size());
    order.push_back({node, parent});
    for (auto it = node->children.rbegin(); it != node->children.rend(); ++it) stack.emplace_back(&*it, index);
  }
  std::vector<char> panel(order.size(), 0);
  std::vector<char> named(order.size(), 0);
  // A parent stands before its children in `order`, so going backwards completes a node's flags
  // before they are merged into its parent. This replaces a separate subtree walk for each node.
  for (std::size_t i = order.size(); i-- > 0;) {
    const AxNode& node = *order[i].node;
    if (node.name) {
      const std::string lower = ascii_lower(*node.name);
      if (lower.find("people") != std::string::npos || lower.find("participants") != std::string::npos ||
          lower.find("contributors") != std::string::npos) {
        panel[i] = 1;
      }
      if (node.role == "AXStaticText" && !unicode_trim(*node.name).empty()) named[i] = 1;
    }
    if (order[i].parent >= 0) {
      const auto p = static_cast<std::size_t>(order[i].parent);
      // The flag climbs to the root, so any node with a people label somewhere below it is ruled
      // out too, not just the labelled one.
      panel[p] = static_cast<char>(panel[p] | panel[i]);
      named[p] = static_cast<char>(named[p] | named[i]);
    }
  }
  std::vector<std::size_t> named_children(order.size(), 0);
  // Starts at 1 because the root's parent is -1 and would become a huge index. The test is the
  // same as in child_tiles, a class token and a named text, so the count equals the tiles that
  // function would return.
  for (std::size_t i = 1; i < order.size(); ++i) {
    if (named[i] && !order[i].node->classes.empty()) ++named_children[static_cast<std::size_t>(order[i].parent)];
  }
  const AxNode* best = nullptr;
  std::size_t best_count = 0;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (panel[i]) continue;
    // On a tie the node later in pre-order wins, so a descendant is preferred to its ancestor.
    if (best == nullptr || named_children[i] >= best_count) {
      best = order[i].node;
      best_count = named_children[i];
    }
  }
  // A single named child is not taken for a grid. The empty list makes observe_web try its next
  // way of finding one.
  if (best == nullptr || best_count < 2) return {};
  return child_tiles(best);
}

std::optional<SpeakerIdentity> teams_signal_step(TeamsSignalFlags& flags, MeetingClientDescriptor& descriptor,
                                                 const AxNode& root) {
  const auto observation = observe_web(root, descriptor);
  if (!observation) {
    // Logs when the grid is first missing and stays quiet until a readable grid clears the flag,
    // so a poller does not repeat the line at each scan.
    if (!flags.no_grid_logged) {
      log::info(kDiarizationLogTarget,
                "[diarization] {} no readable speaker grid - surface absent or its participant subtree not "
                "materialized (background tab / Chrome a11y blink)",
                "Teams");
    }
    flags.no_grid_logged = true;
  } else {
    flags.no_grid_logged = false;
  }
  // A missing grid counts as no drift and clears that flag, so drift that is back after a gap is
  // warned about again. A change from one drift to another without a gap logs nothing new.
  const std::optional<ClassDrift> drift = observation ? observation->drift : std::nullopt;
  if (drift) {
    if (!flags.drift_logged) {
      log::warn(kDiarizationLogTarget, "[diarization] {} class drift: {} - speaker attribution may be unreliable",
                "Teams", class_drift_name(*drift));
    }
    flags.drift_logged = true;
  } else {
    flags.drift_logged = false;
  }
  // An overlap gives no identity, as there is no single speaker to name. front() is valid because
  // SpeakerSignal::speaker stores exactly one identity.
  if (observation && observation->kind == SpeakerSignal::Kind::Speaker) return observation->speakers.front();
  return std::nullopt;
}

}  // namespace tolvex::diarization
