/*
 * Cuts the Teams grid out of an accessibility snapshot and decides which tile is speaking. Roster
 * tiles go to the stateless comparison in web_signal, while gallery tiles pass through
 * voice_marker, pair_baseline and gallery_margin in that order, an empty optional handing the scan
 * on to the next. The first two read and write TeamsHeuristicState, so a gallery verdict can
 * depend on earlier scans, and classify holds the mutex around them. The Zoom reader at the end
 * shares none of this state.
 */
#include "diarization/teams.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <set>

#include "base/text.h"
#include "log/log.h"

namespace tolvex::diarization {

namespace {

constexpr std::uint32_t kBaselineStreak = 3;
constexpr std::size_t kLitMargin = 4;

// A signature becomes the baseline at its third sighting in a row: the streak goes 1, 2, 3 and
// reaches kBaselineStreak. The old baseline stays until another signature manages the same, so a
// single odd scan cannot replace it.
void observe_idle_signature(TeamsHeuristicState& state, const std::string& signature) {
  if (state.baseline_candidate == signature) {
    if (++state.candidate_streak >= kBaselineStreak) state.idle_baseline = signature;
    return;
  }
  state.baseline_candidate = signature;
  state.candidate_streak = 1;
}

// Hands on to the next heuristic only while the latch is unset. Once a marker has been seen, a
// scan without one reads as silence and the later heuristics no longer run for this state.
std::optional<SpeakerSignal> voice_marker(TeamsHeuristicState& state, const std::vector<ParticipantTile>& tiles) {
  std::vector<const ParticipantTile*> marked;
  for (const auto& tile : tiles) {
    if (std::ranges::find(tile.classes, kVoiceMarkerClass) != tile.classes.end()) marked.push_back(&tile);
  }
  if (marked.empty() && !state.voice_marker_latch) return std::nullopt;
  const bool was_latched = std::exchange(state.voice_marker_latch, true);
  log::debug(kDiarizationLogTarget, "[diarization] teams gallery voice marker: {} of {} tiles marked (latch already set: {})",
             marked.size(), tiles.size(), was_latched);
  if (marked.size() == 1) return SpeakerSignal::speaker(*marked.front());
  // Marks on all tiles tell nobody apart: 2 of 4 is an overlap, 4 of 4 falls through to no
  // speaker.
  if (marked.size() >= 2 && marked.size() < tiles.size()) return SpeakerSignal::overlap(marked);
  return SpeakerSignal::none();
}

std::optional<SpeakerSignal> pair_baseline(TeamsHeuristicState& state, const std::vector<ParticipantTile>& tiles) {
  if (tiles.size() != 2) return std::nullopt;
  const auto first = class_signature(tiles[0]);
  const auto second = class_signature(tiles[1]);
  if (first == second) {
    observe_idle_signature(state, first);
    return SpeakerSignal::none();
  }
  // A split pair breaks the run of equal scans. The streak may keep its old count, since an empty
  // candidate equals no signature and the next offer restarts it at 1.
  state.baseline_candidate.reset();
  // The speaker is the tile that does not wear the baseline. The signatures differ here, so at
  // most one can match, and an unlearned baseline matches neither.
  if (state.idle_baseline == first) return SpeakerSignal::speaker(tiles[1]);
  if (state.idle_baseline == second) return SpeakerSignal::speaker(tiles[0]);
  log::debug(kDiarizationLogTarget,
             "[diarization] Teams gallery pair split but the idle baseline is unlearned or stale - holding "
             "NoSpeaker this scan");
  return SpeakerSignal::none();
}

std::optional<SpeakerSignal> gallery_margin(const std::vector<ParticipantTile>& tiles) {
  if (tiles.size() < 3) return std::nullopt;
  std::vector<std::set<std::string_view>> sets;
  sets.reserve(tiles.size());
  for (const auto& tile : tiles) sets.emplace_back(tile.classes.begin(), tile.classes.end());
  std::set<std::string_view> shared = sets.front();
  for (const auto& s : sets) std::erase_if(shared, [&](std::string_view t) { return !s.contains(t); });
  std::vector<std::size_t> extras;
  extras.reserve(sets.size());
  for (const auto& s : sets) {
    extras.push_back(static_cast<std::size_t>(std::ranges::count_if(s, [&](std::string_view t) { return !shared.contains(t); })));
  }
  // Tiles are measured against the quietest one, which itself can never be lit. Extras of [1, 2,
  // 6] give a threshold of 5 and light the third tile; [1, 2, 4] light none.
  const std::size_t quietest = std::ranges::min(extras);
  const std::size_t threshold = quietest + kLitMargin;
  log::debug(kDiarizationLogTarget, "[diarization] teams gallery: {} tiles, status extras [{}], quietest {}, lit >= {}",
             tiles.size(), fmt::join(extras, ", "), quietest, threshold);
  std::vector<const ParticipantTile*> lit;
  for (std::size_t i = 0; i < tiles.size(); ++i) {
    if (extras[i] >= threshold) lit.push_back(&tiles[i]);
  }
  if (lit.size() == 1) return SpeakerSignal::speaker(*lit.front());
  if (lit.size() >= 2) return SpeakerSignal::overlap(lit);
  return SpeakerSignal::none();
}

}  // namespace

std::string_view teams_kind_name(TeamsClientKind kind) noexcept {
  return kind == TeamsClientKind::Desktop ? "Desktop" : "Web";
}

platform::WindowTarget TeamsClientDescriptor::window_target() const {
  return teams_kind_ == TeamsClientKind::Desktop ? teams_desktop_target() : teams_web_target();
}

// Both hosts are returned for the desktop kind too, although its window target lists none, so
// observe_web can match its surfaces by URL.
std::vector<std::string> TeamsClientDescriptor::web_hosts() const {
  return {std::string(kTeamsCloudWebHost), std::string(kTeamsClassicWebHost)};
}

std::vector<ParticipantTile> TeamsClientDescriptor::grid_tiles(const AxNode& surface) const {
  // Gallery entries are sought only when there is no roster tile at all, so one list never mixes
  // the two kinds.
  auto roster = roster_item_tiles(surface);
  if (!roster.empty()) return roster;
  const AxNode* main = find_preorder(surface, [](const AxNode& n) { return n.subrole == "AXLandmarkMain"; });
  return menu_item_tiles(main != nullptr ? *main : surface);
}

SpeakerSignal TeamsClientDescriptor::classify(const std::vector<ParticipantTile>& tiles) {
  if (tiles.empty()) return SpeakerSignal::none();
  // One roster key settles the path for the whole list. That path touches no learned state and so
  // runs before the lock is taken.
  if (std::ranges::any_of(tiles, [](const ParticipantTile& t) { return t.key.starts_with(kRosterItemPrefix); })) {
    return classify_by_deviation(tiles);
  }
  const std::lock_guard lock(mutex_);
  return teams_gallery_classify(state_, tiles);
}

TeamsHeuristicState TeamsClientDescriptor::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

SpeakerSignal teams_gallery_classify(TeamsHeuristicState& state, const std::vector<ParticipantTile>& tiles) {
  // A lone tile is the speaker whatever its classes, and returns before the latch or the baseline
  // can change.
  if (tiles.size() == 1) return SpeakerSignal::speaker(tiles.front());
  if (auto decided = voice_marker(state, tiles)) return *decided;
  if (auto decided = pair_baseline(state, tiles)) return *decided;
  if (auto decided = gallery_margin(tiles)) return *decided;
  return SpeakerSignal::none();
}

std::optional<SpeakerIdentity> zoom_active_speaker(const AxNode& root) {
  const AxNode* found = find_preorder(root, [](const AxNode& n) {
    return n.name && ascii_lower(*n.name).find("active speaker") != std::string::npos;
  });
  if (found == nullptr) return std::nullopt;
  std::string_view name = *found->name;
  // "Ana, active speaker" gives "Ana"; without a comma, find returns npos and substr keeps the
  // whole name.
  name = name.substr(0, name.find(','));
  const std::string speaker(unicode_trim(name));
  return SpeakerIdentity{speaker, speaker, false};
}

}  // namespace tolvex::diarization
