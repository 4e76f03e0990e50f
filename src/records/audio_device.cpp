/*
 * Turns audio devices, windows and displays into JSON and reads audio devices back. A describe
 * table for each type gives the keys; the conversion functions pass the value to the json library
 * and replace a failed write by a fixed fallback. Windows and displays have no readers, as they
 * only go out.
 */
#include "records/audio_device.h"

namespace tolvex::records {

json::Record<AudioDevice> AudioDevice::describe() {
  using D = AudioDevice;
  // The order counts as well as the keys: a device may also arrive as a four-element array, read
  // by position, so ["a","Mic",true,false] is a selected device that is not the default.
  return json::record<D>("AudioDevice", {
                                            json::field<&D::id>("id"),
                                            json::field<&D::name>("name"),
                                            json::field<&D::is_selected>("isSelected"),
                                            json::field<&D::is_default>("isDefault"),
                                        });
}

json::Record<WindowListEntry> WindowListEntry::describe() {
  using E = WindowListEntry;
  // app_name and app_pid stay in snake_case, unlike the camelCase keys of AudioDevice; whoever
  // receives this JSON depends on the exact spelling.
  return json::record<E>("WindowListEntry", {
                                                json::field<&E::id>("id"),
                                                json::field<&E::title>("title"),
                                                json::field<&E::app_name>("app_name"),
                                                json::field<&E::app_pid>("app_pid"),
                                            });
}

json::Record<DisplayListEntry> DisplayListEntry::describe() {
  using E = DisplayListEntry;
  return json::record<E>("DisplayListEntry", {
                                                 json::field<&E::id>("id"),
                                                 json::field<&E::name>("name"),
                                                 json::field<&E::width>("width"),
                                                 json::field<&E::height>("height"),
                                             });
}

Result<AudioDevice> AudioDevice::from_value(const json::Value& value) { return json::from_value<AudioDevice>(value); }
Result<AudioDevice> AudioDevice::from_json_text(std::string_view text) { return json::from_text<AudioDevice>(text); }
Result<std::optional<AudioDevice>> AudioDevice::optional_from_value(const json::Value& value) {
  // The optional type makes JSON null a success that holds no device, distinct from a failed
  // Result.
  return json::from_value<std::optional<AudioDevice>>(value);
}
// Texts and integers only: writing cannot fail.
std::string AudioDevice::to_json_text() const { return json::to_text(*this).value_or(""); }
json::Value AudioDevice::to_value() const { return json::to_value(*this).value_or(json::Value()); }

json::Value optional_audio_device_to_value(const std::optional<AudioDevice>& device) {
  return json::to_value(device).value_or(json::Value());
}

std::string audio_devices_to_json_text(const std::vector<AudioDevice>& devices) {
  // The fallback is an empty array, so the receiver gets a list even if writing fails.
  return json::to_text(devices).value_or("[]");
}

std::string windows_to_json_text(const std::vector<WindowListEntry>& windows) {
  return json::to_text(windows).value_or("[]");
}

std::string displays_to_json_text(const std::vector<DisplayListEntry>& displays) {
  return json::to_text(displays).value_or("[]");
}

}  // namespace tolvex::records
