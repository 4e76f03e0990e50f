// diarization/teams: the Teams client's grid (roster items, else gallery
// entries under the main landmark) and its classification, with the little
// state the gallery heuristics learn between snapshots.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "diarization/web_signal.h"

namespace tolvex::diarization {

// The Teams desktop app, or Teams in a browser; "Desktop", "Web".
enum class TeamsClientKind : std::uint8_t { Desktop = 0, Web = 1 };
[[nodiscard]] std::string_view teams_kind_name(TeamsClientKind kind) noexcept;

// What the gallery heuristics learned; empty at creation, never reset.
struct TeamsHeuristicState {
  std::optional<std::string> idle_baseline;       // the signature of a silent tile
  std::optional<std::string> baseline_candidate;  // the last signature offered as idle
  std::uint32_t candidate_streak = 0;
  bool voice_marker_latch = false;  // set for good once a tile carried the voice marker
};

// Threading: `classify` holds the descriptor's mutex for one whole gallery
// classification; in practice one poller (or one probe set) owns it.
//
//   TeamsClientDescriptor teams(TeamsClientKind::Web);
//   auto observation = observe_web(root, teams);
class TeamsClientDescriptor final : public MeetingClientDescriptor {
 public:
  explicit TeamsClientDescriptor(TeamsClientKind kind) : teams_kind_(kind) {}

  [[nodiscard]] ClientKind kind() const override { return ClientKind::Teams; }
  [[nodiscard]] platform::WindowTarget window_target() const override;
  [[nodiscard]] std::vector<std::string> web_hosts() const override;
  [[nodiscard]] std::vector<ParticipantTile> grid_tiles(const AxNode& surface) const override;
  [[nodiscard]] SpeakerSignal classify(const std::vector<ParticipantTile>& tiles) override;

  [[nodiscard]] TeamsClientKind teams_kind() const { return teams_kind_; }
  // A copy of the learned state, for tests and logs.
  [[nodiscard]] TeamsHeuristicState state() const;

 private:
  mutable std::mutex mutex_;  // guards state_
  TeamsHeuristicState state_;
  TeamsClientKind teams_kind_;
};

// The gallery heuristics in turn (voice marker, pair baseline, margin) over
// `state`; the caller holds the lock that guards it.
[[nodiscard]] SpeakerSignal teams_gallery_classify(TeamsHeuristicState& state,
                                                   const std::vector<ParticipantTile>& tiles);

// Zoom: the participant named by the first element (pre-order) whose name
// mentions the active speaker, up to its first comma, trimmed.
[[nodiscard]] std::optional<SpeakerIdentity> zoom_active_speaker(const AxNode& root);

}  // namespace tolvex::diarization
