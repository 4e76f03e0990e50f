/*
 * Gives the small records exchanged with the web pages their JSON keys, and the analytics tags
 * their texts. Two helpers build on these descriptions: one takes the title out of a payload text,
 * the other turns a list of tags into a JSON array.
 */
#include "records/ui_payloads.h"

namespace tolvex::records {

// Width and height are optional members, so a size that was not given stays distinct from 0;
// ResizePayload below holds plain numbers and cannot show that difference.
json::Record<UiReadyEventPayload> UiReadyEventPayload::describe() {
  using U = UiReadyEventPayload;
  return json::record<U>("UiReadyEventPayload", {
                                                    json::field<&U::id>("id"),
                                                    json::field<&U::width>("width"),
                                                    json::field<&U::height>("height"),
                                                });
}

json::Record<ResizePayload> ResizePayload::describe() {
  using R = ResizePayload;
  return json::record<R>("ResizePayload", {
                                              json::field<&R::id>("id"),
                                              json::field<&R::width>("width"),
                                              json::field<&R::height>("height"),
                                          });
}

json::Record<SessionTitlePayload> SessionTitlePayload::describe() {
  return json::record<SessionTitlePayload>("SessionTitlePayload",
                                           {json::field<&SessionTitlePayload::title>("title")});
}

std::string session_title_or_empty(std::string_view payload_text) {
  auto payload = json::from_text<SessionTitlePayload>(payload_text);
  // The payload is local and not used again, so its title is moved out instead of copied.
  // Unreadable text and a payload with an empty title give the same result.
  return payload ? std::move(payload->title) : std::string();
}

json::Record<WindowSize> WindowSize::describe() {
  return json::record<WindowSize>("WindowSize", {
                                                    json::field<&WindowSize::width>("width"),
                                                    json::field<&WindowSize::height>("height"),
                                                });
}

// An enum cannot have a static describe() member, so this is a free function, and the unnamed tag
// argument only selects the overload for this type.
json::Enum<AnalyticsEventTag> json_describe(json::type_tag<AnalyticsEventTag>) {
  using T = AnalyticsEventTag;
  return json::enumeration<T>("AnalyticsEventTag", {
                                                       {"Automation", T::Automation},
                                                       {"Interaction", T::Interaction},
                                                       {"TolvexHost", T::DesktopFramework, "DesktopFramework"},
                                                       {"View", T::View},
                                                   });
}

// Keeps the order and any duplicates of the input: kNativeEventTags becomes
// ["Automation","TolvexHost"], and an empty span gives an empty array.
json::Value tags_to_value(std::span<const AnalyticsEventTag> tags) {
  json::Array out;
  out.reserve(tags.size());
  for (AnalyticsEventTag tag : tags) out.emplace_back(std::string(json::enum_text(tag)));
  return json::Value(std::move(out));
}

}  // namespace tolvex::records
