// records/backend_records: the small records of the backend client, its list
// readers, and the analytics properties of a recording start.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"
#include "records/backend_session.h"

namespace tolvex::records {

// The payload of "open_main_window_and_emit_event": which event to emit to
// the main window, and its data (null when absent).
struct ProxyPayload {
  std::string event;
  json::Value data;

  [[nodiscard]] static json::Record<ProxyPayload> describe();

  [[nodiscard]] static Result<ProxyPayload> from_json_text(std::string_view text);
  [[nodiscard]] static Result<ProxyPayload> from_value(const json::Value& value);
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const ProxyPayload&, const ProxyPayload&) = default;
};

// The payload of "viewing-report" / "viewed-completed-report". Only the
// camelCase key "sessionId" is read.
struct ViewingReportPayload {
  std::optional<std::string> sessionId;

  [[nodiscard]] static json::Record<ViewingReportPayload> describe();

  [[nodiscard]] static Result<ViewingReportPayload> from_json_text(std::string_view text);
  [[nodiscard]] static Result<ViewingReportPayload> from_value(const json::Value& value);
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const ViewingReportPayload&, const ViewingReportPayload&) = default;
};

// The body that sets a backend session's title: {"title":"..."}.
struct UpdateSessionTitleBody {
  std::string title;

  [[nodiscard]] static json::Record<UpdateSessionTitleBody> describe();
  [[nodiscard]] std::string to_json_text() const;
};

// Field codec of a text that must be an absolute URL ("scheme:..."; the web
// schemes also need a host); other texts fail with an invalid-value error.
struct AbsoluteUrl {
  [[nodiscard]] static Result<void> read(json::Reader& r, std::string& out);
  static void write(json::Writer& w, const std::string& v);
  static void debug(std::string& out, const std::string& v);
};

// The lower-cased host of an absolute URL; none for a text that is not an
// absolute URL, empty for a URL without a host ("mailto:a@b").
[[nodiscard]] std::optional<std::string> absolute_url_host(std::string_view text);

// List readers of the backend answers (a JSON array; the first failing
// element fails the list).
[[nodiscard]] Result<std::vector<std::string>> read_deep_link_urls(std::string_view text);
[[nodiscard]] Result<std::vector<std::string>> deep_link_urls_from_value(const json::Value& value);
[[nodiscard]] Result<std::vector<std::optional<bool>>> read_speaker_per_second(std::string_view text);
[[nodiscard]] Result<std::vector<std::optional<std::string>>> read_meeting_links(std::string_view text);

// The analytics properties of "desktop_start_recording", derived from the
// recording's associated calendar event (if any), in insertion order:
// has_calendar_event, vc_platform, associated_event_id, audio_sources.
[[nodiscard]] std::vector<std::pair<std::string, json::Value>> start_recording_event_properties(
    const std::optional<UserEventGroup>& associated_event);

}  // namespace tolvex::records
