// records/start_recording_params: what a recording was started with. Written
// with every optional member as null and `prior_segment_filepaths` left out
// when empty; read through json::from_value (the stored capture state).
//   auto v = json::to_value(params);   // fails for a path that is not UTF-8
//   json::debug_text(params)           // StartRecordingParams { video_target: None, ... }
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "json/record.h"
#include "records/audio_device.h"
#include "records/capture_options.h"

namespace tolvex::records {

struct StartRecordingParams {
  std::optional<VideoTarget> video_target;
  AudioSources audio_sources = AudioSources::Both;
  std::optional<AudioDevice> microphone;
  std::optional<std::string> system_output_id;
  std::filesystem::path output_path;
  std::optional<std::string> user_event_group_id;
  std::optional<std::string> detected_platform;
  std::vector<std::filesystem::path> prior_segment_filepaths;

  [[nodiscard]] static json::Record<StartRecordingParams> describe();
  friend bool operator==(const StartRecordingParams&, const StartRecordingParams&) = default;
};

}  // namespace tolvex::records
