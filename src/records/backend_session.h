// records/backend_session: the backend's calendar meetings, sessions and
// presigned uploads, with the two reading rules several backend records share
// (number-or-text, flexible date-time). Every record is described once;
// json::from_text / from_value / to_text work on them directly.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"
#include "records/date_time.h"

namespace tolvex::records {

// Field codec of the number-or-text rule for a text member: a JSON integer
// within i64 gives its decimal text, a JSON string its text; anything else
// fails with "data did not match any variant of untagged enum NumberOrString".
// Written as a JSON string.
//   json::field<&ApiUser::id, NumberOrString>("id")
struct NumberOrString {
  [[nodiscard]] static Result<void> read(json::Reader& r, std::string& out);
  static void write(json::Writer& w, const std::string& v);
  static void debug(std::string& out, const std::string& v);
};

[[nodiscard]] Result<std::string> number_or_string_from_value(const json::Value& value);

// Field codec of the backend's timestamps: a JSON string read with
// parse_flexible_datetime; written as UTC with "Z" (format_event_group_time).
struct FlexibleDateTime {
  [[nodiscard]] static Result<void> read(json::Reader& r, UtcTime& out);
  static void write(json::Writer& w, const UtcTime& v);
  static void debug(std::string& out, const UtcTime& v);
};

// The backend's timestamp rule applied to a JSON value (a string is expected).
[[nodiscard]] Result<UtcTime> flexible_datetime_from_value(const json::Value& value);

// One calendar meeting of the signed-in user. Read with snake_case or
// camelCase keys (the two count as one key); written with snake_case keys
// and times as "...Z". Its debug text shows every field but `title`.
//   auto groups = read_user_event_groups(body);
struct UserEventGroup {
  std::string id;
  std::string title = "Untitled Meeting";
  bool opt_in = false;
  UtcTime start_time{};
  UtcTime end_time{};
  std::optional<std::string> calendar_event_id;
  std::optional<std::string> meeting_platform;
  std::vector<std::optional<std::string>> meeting_links;
  std::int32_t attendee_count = 0;

  [[nodiscard]] static json::Record<UserEventGroup> describe();
  [[nodiscard]] static Result<UserEventGroup> from_json_text(std::string_view text);
  [[nodiscard]] static Result<UserEventGroup> from_value(const json::Value& value);
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] json::Value to_value() const;

  friend bool operator==(const UserEventGroup&, const UserEventGroup&) = default;
};

[[nodiscard]] Result<std::vector<UserEventGroup>> read_user_event_groups(std::string_view body);
[[nodiscard]] std::string user_event_groups_to_json_text(const std::vector<UserEventGroup>& groups);

// The backend's meeting platform of a session; any text outside the six
// gives Unknown (written as "unknown").
enum class ApiMeetingPlatform { Zoom, Meet, Teams, Webex, Mobile, Desktop, Unknown };
enum class SessionState { Cancelled, Error, HipaaCancelled, Pending, Active, Ended, Manual, Uploaded };
enum class ProcessingStatus { Pending, Completed, Errored };

[[nodiscard]] json::Enum<ApiMeetingPlatform> json_describe(json::type_tag<ApiMeetingPlatform>);
[[nodiscard]] json::Enum<SessionState> json_describe(json::type_tag<SessionState>);
[[nodiscard]] json::Enum<ProcessingStatus> json_describe(json::type_tag<ProcessingStatus>);

[[nodiscard]] std::string_view debug_name(ApiMeetingPlatform value);
[[nodiscard]] std::string_view debug_name(SessionState value);
[[nodiscard]] std::string_view debug_name(ProcessingStatus value);

// The state of one backend session; only read. Debug text:
// GetSessionResp { meeting_platform: Zoom, opt_out: false, state: Active, processing_status: Some(Pending) }
struct GetSessionResp {
  ApiMeetingPlatform meeting_platform = ApiMeetingPlatform::Unknown;
  bool opt_out = false;
  SessionState state = SessionState::Pending;
  std::optional<ProcessingStatus> processing_status;

  [[nodiscard]] static json::Record<GetSessionResp> describe();
  [[nodiscard]] static Result<GetSessionResp> from_json_text(std::string_view text);
  [[nodiscard]] static Result<GetSessionResp> from_value(const json::Value& value);
  // The main keys with their JSON texts (for inspection tools only).
  [[nodiscard]] std::string to_json_text() const;
  [[nodiscard]] std::string debug_text() const;

  friend bool operator==(const GetSessionResp&, const GetSessionResp&) = default;
};

// The active-sessions answer: a JSON array of sessions.
[[nodiscard]] Result<std::vector<GetSessionResp>> read_active_sessions(std::string_view body);
[[nodiscard]] std::string sessions_debug_text(const std::vector<GetSessionResp>& sessions);

// The answer of the presigned-upload endpoints; only read. `fields` values
// must all be JSON strings.
struct PresignPostResp {
  std::string url;
  std::map<std::string, std::string> fields;
  std::optional<std::string> recording_id;

  [[nodiscard]] static json::Record<PresignPostResp> describe();
  [[nodiscard]] static Result<PresignPostResp> from_json_text(std::string_view text);
  [[nodiscard]] static Result<PresignPostResp> from_value(const json::Value& value);
  [[nodiscard]] std::string to_json_text() const;

  friend bool operator==(const PresignPostResp&, const PresignPostResp&) = default;
};

}  // namespace tolvex::records
