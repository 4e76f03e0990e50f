// diarization/web_signal: who speaks in a web meeting client's grid. Finds
// the surface that holds the participant grid (by URL, else by structure),
// lets the client's descriptor cut it into tiles and tells the speaking tile
// from the others by their class tokens. Pure functions over the snapshot,
// except the Teams step's two log flags.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "diarization/tiles.h"
#include "platform/accessibility.h"

namespace tolvex::diarization {

// The meeting client, for log lines: "Zoom", "Teams", "Meet".
enum class ClientKind : std::uint8_t { Zoom = 0, Teams = 1, Meet = 2 };
[[nodiscard]] std::string_view client_kind_name(ClientKind kind) noexcept;

struct SpeakerIdentity {
  std::string key;
  std::string name;
  bool is_self = false;
  friend bool operator==(const SpeakerIdentity&, const SpeakerIdentity&) = default;
};
[[nodiscard]] SpeakerIdentity identity_of(const ParticipantTile& tile);

// Why a reading's class evidence looks unlike the client's usual grid.
enum class ClassDrift : std::uint8_t { BaselineNotShared, UnexpectedDeviationCount, MissingClassData };
[[nodiscard]] std::string_view class_drift_name(ClassDrift drift) noexcept;

// One reading: a speaker, no speaker, or an overlap (in tile order), with
// its drift.
struct SpeakerSignal {
  enum class Kind : std::uint8_t { Speaker, NoSpeaker, Overlap };
  Kind kind = Kind::NoSpeaker;
  std::vector<SpeakerIdentity> speakers;  // one for Speaker, several for Overlap
  std::optional<ClassDrift> drift;
  friend bool operator==(const SpeakerSignal&, const SpeakerSignal&) = default;

  static SpeakerSignal none(std::optional<ClassDrift> drift = std::nullopt) { return {Kind::NoSpeaker, {}, drift}; }
  static SpeakerSignal speaker(const ParticipantTile& tile) { return {Kind::Speaker, {identity_of(tile)}, {}}; }
  static SpeakerSignal overlap(const std::vector<const ParticipantTile*>& tiles,
                               std::optional<ClassDrift> drift = std::nullopt);
};
// "speaker", "no_speaker", "overlap".
[[nodiscard]] std::string_view signal_log_name(const SpeakerSignal& signal) noexcept;

// A reading, or no readable grid (none).
using WebObservation = std::optional<SpeakerSignal>;

// One meeting client. `classify` may keep state of its own (under its own lock).
class MeetingClientDescriptor {
 public:
  virtual ~MeetingClientDescriptor() = default;
  [[nodiscard]] virtual ClientKind kind() const = 0;
  [[nodiscard]] virtual platform::WindowTarget window_target() const = 0;
  [[nodiscard]] virtual std::vector<std::string> web_hosts() const = 0;
  [[nodiscard]] virtual std::vector<ParticipantTile> grid_tiles(const AxNode& surface) const = 0;
  [[nodiscard]] virtual SpeakerSignal classify(const std::vector<ParticipantTile>& tiles) = 0;
};

// The web hosts and window targets of the clients. The Meet host is the
// meeting app's host; the Teams hosts are its cloud host and its classic one.
inline constexpr std::string_view kMeetWebHost = "meet.google.com";
inline constexpr std::string_view kTeamsCloudWebHost = "teams.cloud.microsoft";
inline constexpr std::string_view kTeamsClassicWebHost = "teams.microsoft.com";
[[nodiscard]] std::vector<std::string> browser_executables();
[[nodiscard]] platform::WindowTarget teams_desktop_target();
[[nodiscard]] platform::WindowTarget teams_web_target();
[[nodiscard]] platform::WindowTarget meet_target();
[[nodiscard]] platform::WindowTarget zoom_target();

// Whether a process image is one of a target's executables: equal names
// (ASCII case ignored, ".exe" dropped), or names that the meeting detector's
// Linux table gives the same known meeting app ("chromium" for
// "chromium.exe", "teams-for-linux" for "ms-teams.exe").
[[nodiscard]] bool image_matches_target(std::string_view image_path, const std::vector<std::string>& executables);

// Class signature: the tokens sorted by bytes, duplicates dropped, joined by 0x1F.
[[nodiscard]] std::string class_signature(const ParticipantTile& tile);
// Tiles (in order) with a marker class that not every tile carries.
[[nodiscard]] std::vector<const ParticipantTile*> deviating_tiles(const std::vector<ParticipantTile>& tiles);
[[nodiscard]] SpeakerSignal classify_by_deviation(const std::vector<ParticipantTile>& tiles);

// The grid of the URL-match surface with the most tiles (the later on a
// tie), else the structural grid, classified; none when neither holds one.
[[nodiscard]] WebObservation observe_web(const AxNode& root, MeetingClientDescriptor& descriptor);

struct StructuralGrid {
  const AxNode* web_area = nullptr;
  std::vector<ParticipantTile> tiles;
};
// The web area (no URL, an "about:" URL, or one of the hosts) whose tiles
// look like a grid, the one with deviating tiles and most tiles preferred.
[[nodiscard]] std::optional<StructuralGrid> find_structural_grid(const AxNode& root,
                                                                 const MeetingClientDescriptor& descriptor);

// The number of nodes whose URL contains one of `hosts`, and the node count
// of the largest such subtree.
[[nodiscard]] std::pair<std::size_t, std::size_t> count_url_surfaces(const AxNode& root,
                                                                     const std::vector<std::string>& hosts);
// Some URL-match surface holds at least 50 nodes.
[[nodiscard]] bool has_large_url_surface(const AxNode& root, const std::vector<std::string>& hosts);

// Meet: no state; the grid is the node with the most named children outside
// people panels.
class MeetClientDescriptor final : public MeetingClientDescriptor {
 public:
  [[nodiscard]] ClientKind kind() const override { return ClientKind::Meet; }
  [[nodiscard]] platform::WindowTarget window_target() const override { return meet_target(); }
  [[nodiscard]] std::vector<std::string> web_hosts() const override { return {std::string(kMeetWebHost)}; }
  [[nodiscard]] std::vector<ParticipantTile> grid_tiles(const AxNode& surface) const override;
  [[nodiscard]] SpeakerSignal classify(const std::vector<ParticipantTile>& tiles) override {
    return classify_by_deviation(tiles);
  }
};

// The Teams poller's two log flags (one poller thread owns them).
struct TeamsSignalFlags {
  bool no_grid_logged = false;
  bool drift_logged = false;
};
// One Teams snapshot: `observe_web`, the lasting no-grid (info) and drift
// (warning) lines logged once each until they clear; the speaker of a
// speaker reading, else none.
[[nodiscard]] std::optional<SpeakerIdentity> teams_signal_step(TeamsSignalFlags& flags,
                                                               MeetingClientDescriptor& descriptor,
                                                               const AxNode& root);

inline constexpr std::string_view kDiarizationLogTarget = "tolvex_desktop::diarization";

}  // namespace tolvex::diarization
