// recording/stopped_properties: the analytics properties of
// "desktop_user_stopped_recording", built from what the stop knows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "detection/meeting_platform.h"
#include "json/value.h"
#include "records/capture_options.h"

namespace tolvex::recording {

inline constexpr std::string_view kRecordingStoppedEvent = "desktop_user_stopped_recording";

// The property map of the stop event, members in this order: `session_id`,
// `stop_reason` (the reason's name), `stop_source` (each text or null),
// `theoretical_recording_duration_seconds`, `meeting_audio_type`
// ("system_and_mic" when more than 299 active frames in all and at least 5 %
// of them system audio, "mic_only" when more than 299 and less, "unknown"
// otherwise), `mic_active_frames`, `system_audio_active_frames`,
// `system_audio_active_ratio` (system frames over all frames, 0 when none),
// `meeting_platform` (the detected platform, else the detached one, else the
// key of the first detected app, else null) and `detected_meeting_apps` (the
// apps' keys). Pure.
//
//   auto props = build_recording_stopped_properties(session, reason, source, 12, "zoom", {}, apps, 400, 100);
[[nodiscard]] json::Object build_recording_stopped_properties(
    const std::optional<std::string>& session_id, std::optional<records::StopReason> stop_reason,
    const std::optional<std::string>& stop_source, std::int64_t elapsed_seconds,
    const std::optional<std::string>& detected_platform, const std::optional<std::string>& detached_platform,
    const std::vector<detection::MeetingPlatform>& detected_meeting_apps, std::uint64_t mic_active_frames,
    std::uint64_t system_audio_active_frames);

}  // namespace tolvex::recording
