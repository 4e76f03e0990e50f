// records/ui_payloads: the small records the web pages send (notification
// ready and resize, the session title, the viewed report, the toolbar size)
// and the tag list of the native analytics events. Read with json::from_text
// (event payloads) or json::from_value (command arguments).
//   auto size = json::from_value<WindowSize>(arg);
//   auto title = session_title_or_empty(payload_text);
//   props.set("tags", tags_to_value(kAutomationTags));
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "json/record.h"
#include "records/backend_records.h"

namespace tolvex::records {

// Sizes in logical pixels.
struct UiReadyEventPayload {
  std::string id;
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;

  [[nodiscard]] static json::Record<UiReadyEventPayload> describe();
  friend bool operator==(const UiReadyEventPayload&, const UiReadyEventPayload&) = default;
};

struct ResizePayload {
  std::string id;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  [[nodiscard]] static json::Record<ResizePayload> describe();
  friend bool operator==(const ResizePayload&, const ResizePayload&) = default;
};

struct SessionTitlePayload {
  std::string title;

  [[nodiscard]] static json::Record<SessionTitlePayload> describe();
  friend bool operator==(const SessionTitlePayload&, const SessionTitlePayload&) = default;
};

// The title a "session-title-provided" payload carries; a payload that does
// not read gives the empty title.
[[nodiscard]] std::string session_title_or_empty(std::string_view payload_text);

// ViewingReportPayload ("viewing-report") is shared with the backend records:
// see records/backend_records.h.

// The toolbar's wanted size in logical pixels.
struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  [[nodiscard]] static json::Record<WindowSize> describe();
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

// Tags of an analytics event; DesktopFramework is written "TolvexHost".
enum class AnalyticsEventTag { Automation, Interaction, DesktopFramework, View };
[[nodiscard]] json::Enum<AnalyticsEventTag> json_describe(json::type_tag<AnalyticsEventTag>);

// The tags every tagged native event carries, in this order.
inline constexpr std::array<AnalyticsEventTag, 2> kNativeEventTags{AnalyticsEventTag::Automation,
                                                                  AnalyticsEventTag::DesktopFramework};

// The event property "tags": a JSON array of the tag texts in list order.
[[nodiscard]] json::Value tags_to_value(std::span<const AnalyticsEventTag> tags);

}  // namespace tolvex::records
