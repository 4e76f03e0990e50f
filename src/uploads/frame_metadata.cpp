/*
 * Maps a frame's description to and from JSON and condenses its speaker flags into one entry per
 * second. The describe function lists the keys once for both directions, with both times going
 * through UtcDateTime, so a change there alters the stored format as well as what can be read
 * back. The flag condensing is independent of the JSON code; its result has the type of the
 * optional speaker_per_second field.
 */
#include "uploads/frame_metadata.h"

#include <algorithm>

namespace tolvex::uploads {

namespace {

// RFC 3339 date-times with an offset, read as UTC instants; written with "Z".
struct UtcDateTime {
  [[nodiscard]] static Result<void> read(json::Reader& r, records::UtcTime& out) {
    std::string text;
    if (auto s = json::Codec<std::string>::read(r, text); !s) return s;
    auto t = records::parse_rfc3339(text);
    // A malformed time fails the whole read, and the error is raised through the reader so that it
    // is tied to the place in the input.
    if (!t) return fail(r.error_here(t.error().message()));
    out = *t;
    return {};
  }
  static void write(json::Writer& w, const records::UtcTime& v) { w.string(records::format_event_group_time(v)); }
  static void debug(std::string& out, const records::UtcTime& v) { out.append(records::format_event_group_time(v)); }
};

constexpr std::size_t kFlagsPerSecond = 100;

}  // namespace

json::Enum<SpeakerSource> json_describe(json::type_tag<SpeakerSource>) {
  return json::enumeration<SpeakerSource>("SpeakerSource", {{"microphone", SpeakerSource::Microphone},
                                                            {"system_audio", SpeakerSource::SystemAudio}});
}

json::Record<FrameMetadataJson> FrameMetadataJson::describe() {
  using M = FrameMetadataJson;
  return json::record<M>("FrameMetadataJson",
                         {
                             json::field<&M::session_id>("session_id"),
                             json::field<&M::frame_id>("frame_id"),
                             json::field<&M::sample_rate_hz>("sample_rate_hz"),
                             json::field<&M::channels>("channels"),
                             json::field<&M::num_samples>("num_samples"),
                             json::field<&M::t_start_iso, UtcDateTime>("t_start_iso"),
                             json::field<&M::created_at_iso, UtcDateTime>("created_at_iso"),
                             json::field<&M::recording_id>("recording_id").skip_if_none(),
                             json::field<&M::seq>("seq").skip_if_none(),
                             json::field<&M::speaker_per_second>("speaker_per_second").skip_if_none(),
                         })
      .no_positional();
}

Result<std::string> frame_metadata_text(const FrameMetadataJson& meta) {
  return json::to_text(meta, json::Writer::Style::pretty);
}

SpeakerPerSecond speaker_per_second_from_flags(std::span<const std::uint8_t> flags) {
  SpeakerPerSecond out;
  // Rounds up so that a short last run gets its own second: 250 flags give (250 + 99) / 100 = 3
  // entries, the last from 50 flags.
  out.reserve((flags.size() + kFlagsPerSecond - 1) / kFlagsPerSecond);
  for (std::size_t start = 0; start < flags.size(); start += kFlagsPerSecond) {
    const auto run = flags.subspan(start, std::min(kFlagsPerSecond, flags.size() - start));
    std::size_t none = 0;
    std::size_t mic = 0;
    for (const std::uint8_t flag : run) {
      if (flag == 2) {
        ++none;
      } else if (flag == 0) {
        ++mic;
      }
    }
    // System audio is what remains after the other two counts, so a flag value other than 0 or 2
    // counts as system audio.
    const std::size_t sys = run.size() - none - mic;
    // Ties go to silence first, then to the microphone: 40 silent, 40 microphone and 20 system
    // flags give none, while 20, 40 and 40 give the microphone.
    if (none >= mic && none >= sys) {
      out.emplace_back(std::nullopt);
    } else {
      out.emplace_back(mic < sys ? SpeakerSource::SystemAudio : SpeakerSource::Microphone);
    }
  }
  return out;
}

}  // namespace tolvex::uploads
