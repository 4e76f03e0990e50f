/*
 * Derives the audio type and the meeting platform from the raw values of a stop, then writes
 * everything into one JSON object. Each key is set on every call, with null or an empty array
 * where nothing is known.
 */
#include "recording/stopped_properties.h"

namespace tolvex::recording {
namespace {

json::Value text_or_null(const std::optional<std::string>& text) {
  return text ? json::Value(*text) : json::Value();
}

}  // namespace

json::Object build_recording_stopped_properties(
    const std::optional<std::string>& session_id, std::optional<records::StopReason> stop_reason,
    const std::optional<std::string>& stop_source, std::int64_t elapsed_seconds,
    const std::optional<std::string>& detected_platform, const std::optional<std::string>& detached_platform,
    const std::vector<detection::MeetingPlatform>& detected_meeting_apps, std::uint64_t mic_active_frames,
    std::uint64_t system_audio_active_frames) {
  const std::uint64_t total = mic_active_frames + system_audio_active_frames;
  // The zero check avoids 0 / 0, whose NaN has no form in JSON.
  const double ratio =
      total == 0 ? 0.0 : static_cast<double>(system_audio_active_frames) / static_cast<double>(total);
  std::string_view audio_type = "unknown";
  // 400 mic and 100 system frames give 0.2 and "system_and_mic"; 290 and 10 give about 0.03 and
  // "mic_only"; 299 in all stays "unknown" whatever the ratio.
  if (total > 299) audio_type = ratio >= 0.05 ? "system_and_mic" : "mic_only";

  json::Value platform;
  // Presence decides, not content: a detected platform that is set but empty still wins over the
  // detached one.
  if (detected_platform) {
    platform = *detected_platform;
  } else if (detached_platform) {
    platform = *detached_platform;
  } else if (!detected_meeting_apps.empty()) {
    platform = detection::meeting_platform_key(detected_meeting_apps.front());
  }

  json::Array apps;
  // Keeps the order and any duplicates of the input.
  for (auto app : detected_meeting_apps) apps.emplace_back(detection::meeting_platform_key(app));

  json::Object props;
  props.set("session_id", text_or_null(session_id));
  props.set("stop_reason", stop_reason ? json::Value(records::stop_reason_name(*stop_reason)) : json::Value());
  props.set("stop_source", text_or_null(stop_source));
  props.set("theoretical_recording_duration_seconds", elapsed_seconds);
  props.set("meeting_audio_type", audio_type);
  props.set("mic_active_frames", mic_active_frames);
  props.set("system_audio_active_frames", system_audio_active_frames);
  props.set("system_audio_active_ratio", ratio);
  props.set("meeting_platform", std::move(platform));
  props.set("detected_meeting_apps", std::move(apps));
  return props;
}

}  // namespace tolvex::recording
