/*
 * Tells the json layer how a stop reason, a sound source and a picture target are spelled, so one
 * description serves reading, writing and debug text. VideoTarget is split in two: its own
 * describe() holds the tags, and each alternative describes its members. Changing a text here also
 * changes which stored JSON can be read back.
 */
#include "records/capture_options.h"

namespace tolvex::records {

json::Enum<StopReason> json_describe(json::type_tag<StopReason>) {
  // The rows have no third entry because the JSON text and the debug name are the same word.
  return json::enumeration<StopReason>("StopReason", {
                                                         {"SystemSleep", StopReason::SystemSleep},
                                                         {"MaxRecordingMinutesExceeded", StopReason::MaxRecordingMinutesExceeded},
                                                         {"UserLogOut", StopReason::UserLogOut},
                                                         {"RecordingOptedOutOf", StopReason::RecordingOptedOutOf},
                                                     });
}

json::Enum<AudioSources> json_describe(json::type_tag<AudioSources>) {
  return json::enumeration<AudioSources>("AudioSources", {
                                                             {"System", AudioSources::System},
                                                             {"Microphone", AudioSources::Microphone},
                                                             {"Both", AudioSources::Both},
                                                         });
}

json::Record<VideoTarget::Screen> VideoTarget::Screen::describe() {
  return json::struct_variant<Screen>("VideoTarget", "Screen", {json::field<&Screen::id>("id")});
}

json::Record<VideoTarget::Window> VideoTarget::Window::describe() {
  return json::struct_variant<Window>("VideoTarget", "Window", {json::field<&Window::id>("id")});
}

json::Tagged<VideoTarget, decltype(VideoTarget::value)> VideoTarget::describe() {
  // Tags pair with the variant's alternatives by position, so this order must follow the
  // declaration of `value`.
  return json::tagged("VideoTarget", &VideoTarget::value, {"Screen", "Window"});
}

std::string_view stop_reason_name(StopReason reason) { return json::enum_text(reason); }

}  // namespace tolvex::records
