// records/audio_device: the audio endpoints, windows and displays the
// recording service lists for the web UI.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace tolvex::records {

// One audio endpoint (microphone or output) as the recording service lists
// it; camelCase keys. Also the optional microphone of the recording records.
// Described once: records holding one use json::field<&X::microphone> directly.
//   auto d = AudioDevice::from_value(v);     // object or 4-element array
//   auto text = audio_devices_to_json_text(list);
struct AudioDevice {
  std::string id;
  std::string name;
  bool is_selected = false;
  bool is_default = false;

  [[nodiscard]] static json::Record<AudioDevice> describe();

  [[nodiscard]] static Result<AudioDevice> from_value(const json::Value& value);
  [[nodiscard]] static Result<AudioDevice> from_json_text(std::string_view text);
  // null gives none; anything else is read as a device.
  [[nodiscard]] static Result<std::optional<AudioDevice>> optional_from_value(const json::Value& value);
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] json::Value to_value() const;

  friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

// An optional device as a member value: none gives null.
[[nodiscard]] json::Value optional_audio_device_to_value(const std::optional<AudioDevice>& device);

// A capturable window; only written.
struct WindowListEntry {
  std::uint32_t id = 0;
  std::string title;
  std::string app_name;
  std::int32_t app_pid = 0;

  [[nodiscard]] static json::Record<WindowListEntry> describe();

  friend bool operator==(const WindowListEntry&, const WindowListEntry&) = default;
};

// A capturable display; only written. Sizes in pixels.
struct DisplayListEntry {
  std::uint32_t id = 0;
  std::string name;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  [[nodiscard]] static json::Record<DisplayListEntry> describe();

  friend bool operator==(const DisplayListEntry&, const DisplayListEntry&) = default;
};

// The command answers: compact JSON arrays ("[]" when empty).
[[nodiscard]] std::string audio_devices_to_json_text(const std::vector<AudioDevice>& devices);
[[nodiscard]] std::string windows_to_json_text(const std::vector<WindowListEntry>& windows);
[[nodiscard]] std::string displays_to_json_text(const std::vector<DisplayListEntry>& displays);

}  // namespace tolvex::records
