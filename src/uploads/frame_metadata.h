// uploads/frame_metadata: the description of one stored frame
// ("metadata.json" beside its "audioData.pcm") and who spoke in each second
// of it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "records/date_time.h"

namespace tolvex::uploads {

// The source that carried speech in one second of a frame.
enum class SpeakerSource : std::uint8_t { Microphone, SystemAudio };
[[nodiscard]] json::Enum<SpeakerSource> json_describe(json::type_tag<SpeakerSource>);

// One second per element: none when nobody spoke.
using SpeakerPerSecond = std::vector<std::optional<SpeakerSource>>;

// "metadata.json": keys in declaration order. Written pretty (two-space
// indent) without a line end after the closing brace; "session_id" always
// (null for a frame of a pending group), "recording_id", "seq" and
// "speaker_per_second" only when present; times as UTC with "Z" and a
// fraction only when it is not zero (3, 6 or 9 digits). Reading: "frame_id",
// the rate, the channels, the sample count and both times are required (times
// in RFC 3339 with an offset), the others may be missing or null; a repeated
// key fails, unknown keys are skipped.
//
//   auto meta = json::from_text<FrameMetadataJson>(text);
//   auto written = frame_metadata_text(meta);
struct FrameMetadataJson {
  std::optional<std::string> session_id;
  std::string frame_id;
  std::uint32_t sample_rate_hz = 0;
  std::uint32_t channels = 0;
  // 16-bit samples in "audioData.pcm", all channels together.
  std::uint64_t num_samples = 0;
  records::UtcTime t_start_iso{};
  records::UtcTime created_at_iso{};
  // The pending group id, for a frame written while the recording had no
  // backend session.
  std::optional<std::string> recording_id;
  // The frame's number in its group, from 1.
  std::optional<std::uint64_t> seq;
  std::optional<SpeakerPerSecond> speaker_per_second;

  [[nodiscard]] static json::Record<FrameMetadataJson> describe();
  friend bool operator==(const FrameMetadataJson&, const FrameMetadataJson&) = default;
};

// The stored text of `meta`.
[[nodiscard]] Result<std::string> frame_metadata_text(const FrameMetadataJson& meta);

// Who spoke in each second of a chunk, from its per-10 ms speaker flags
// (0 microphone, 1 system audio, 2 nobody; see audio::SpeakerFlag): runs of
// 100 flags (the last one may be shorter), each none when the silent flags are
// at least as many as either source's, else the system audio when it has more
// flags than the microphone, else the microphone. No flags give no seconds.
//
//   speaker_per_second_from_flags(flags).size() == (flags.size() + 99) / 100
[[nodiscard]] SpeakerPerSecond speaker_per_second_from_flags(std::span<const std::uint8_t> flags);

}  // namespace tolvex::uploads
