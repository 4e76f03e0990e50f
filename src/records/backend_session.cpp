/*
 * Turns the backend's JSON answers into typed records and back. Each record lists its members once
 * in describe() and each enum its texts in json_describe(); the reading, writing and debug
 * functions are thin calls into json templates that work from those lists. FlexibleDateTime
 * replaces the default codec for the two times of a meeting, and NumberOrString is a codec of the
 * same shape for text members. Reading reports failure through Result, while the writing functions
 * return a plain fallback instead of an error. No state is kept between calls.
 */
#include "records/backend_session.h"

#include <variant>

namespace tolvex::records {

// JSON 42 and "42" both end as the text 42, while the string "042" keeps its leading zero. `out`
// is assigned only after a match, so failing input leaves it unchanged.
Result<void> NumberOrString::read(json::Reader& r, std::string& out) {
  auto v = json::read_untagged<std::int64_t, std::string>(r, "NumberOrString");
  if (!v) return fail(v.error());
  // get_if gives null when the variant holds the string, so std::get in the else branch cannot
  // throw.
  if (const auto* n = std::get_if<std::int64_t>(&*v)) {
    out = std::to_string(*n);
  } else {
    out = std::move(std::get<std::string>(*v));
  }
  return {};
}
// The JSON type is not restored: a value read from 42 is written as "42". read accepts that form
// too, so the text survives a round trip.
void NumberOrString::write(json::Writer& w, const std::string& v) { w.string(v); }
void NumberOrString::debug(std::string& out, const std::string& v) { json::append_debug_string(out, v); }

Result<std::string> number_or_string_from_value(const json::Value& value) {
  // Wrapping the parsed value in a reader lets the field codec run unchanged, so a lone value and
  // a record member follow one rule.
  json::ValueReader r(value);
  std::string out;
  if (auto res = NumberOrString::read(r, out); !res) return fail(res.error());
  return out;
}

Result<void> FlexibleDateTime::read(json::Reader& r, UtcTime& out) {
  std::string text;
  // A value that is not a string ends here with the string codec's own error, so the date parser
  // only ever sees text.
  if (auto s = json::Codec<std::string>::read(r, text); !s) return s;
  auto t = parse_flexible_datetime(text);
  // The date parser knows nothing of the JSON around it. Passing its message through the reader
  // makes a bad timestamp fail as a reading error like the others.
  if (!t) return fail(r.error_here(t.error().message()));
  out = *t;
  return {};
}
void FlexibleDateTime::write(json::Writer& w, const UtcTime& v) { w.string(format_event_group_time(v)); }
// The same time text as write gives, without the quotes of a JSON string.
void FlexibleDateTime::debug(std::string& out, const UtcTime& v) { out.append(format_event_group_time(v)); }

Result<UtcTime> flexible_datetime_from_value(const json::Value& value) {
  json::ValueReader r(value);
  UtcTime out{};
  if (auto res = FlexibleDateTime::read(r, out); !res) return fail(res.error());
  return out;
}

json::Record<UserEventGroup> UserEventGroup::describe() {
  using G = UserEventGroup;
  // The two times name their codec explicitly; the other members use the codec of their own type.
  // An alternative key matters for reading only: a meeting read from "optIn" is written back with
  // "opt_in".
  return json::record<G>(
      "UserEventGroup",
      {
          json::field<&G::id>("id"),
          json::field<&G::title>("title").with_default().no_debug(),  // titles never reach a log line
          json::field<&G::opt_in>("opt_in").alt("optIn"),
          json::field<&G::start_time, FlexibleDateTime>("start_time").alt("startTime"),
          json::field<&G::end_time, FlexibleDateTime>("end_time").alt("endTime"),
          json::field<&G::calendar_event_id>("calendar_event_id"),
          json::field<&G::meeting_platform>("meeting_platform").alt("meetingPlatform"),
          json::field<&G::meeting_links>("meeting_links").alt("meetingLinks"),
          json::field<&G::attendee_count>("attendee_count").alt("attendeeCount"),
      });
}

Result<UserEventGroup> UserEventGroup::from_json_text(std::string_view text) {
  return json::from_text<UserEventGroup>(text);
}
Result<UserEventGroup> UserEventGroup::from_value(const json::Value& value) {
  return json::from_value<UserEventGroup>(value);
}
// Texts, flags and integers only: writing cannot fail.
std::string UserEventGroup::to_json_text() const { return json::to_text(*this).value_or(""); }
// A failed write would reach the caller as a default Value, not as an error, so a new member whose
// codec can fail would go unnoticed here.
json::Value UserEventGroup::to_value() const { return json::to_value(*this).value_or(json::Value()); }

Result<std::vector<UserEventGroup>> read_user_event_groups(std::string_view body) {
  // One Result covers the whole array: the caller gets the full list or a single error, not the
  // meetings that happened to be readable.
  return json::from_text<std::vector<UserEventGroup>>(body);
}
std::string user_event_groups_to_json_text(const std::vector<UserEventGroup>& groups) {
  // The fallback is an empty array rather than empty text, so the result still parses as a list.
  return json::to_text(groups).value_or("[]");
}

json::Enum<ApiMeetingPlatform> json_describe(json::type_tag<ApiMeetingPlatform>) {
  using P = ApiMeetingPlatform;
  // Each row holds the JSON text, the value and the debug name. A text such as "phone" matches no
  // row and becomes Unknown through catch_all; writing it back gives "unknown", so the received
  // text is lost.
  return json::enumeration<P>("ApiMeetingPlatform", {
                                                        {"zoom", P::Zoom, "Zoom"},
                                                        {"meet", P::Meet, "Meet"},
                                                        {"teams", P::Teams, "Teams"},
                                                        {"webex", P::Webex, "Webex"},
                                                        {"mobile", P::Mobile, "Mobile"},
                                                        {"desktop", P::Desktop, "Desktop"},
                                                        {"unknown", P::Unknown, "Unknown"},
                                                    })
      .catch_all(P::Unknown);
}

json::Enum<SessionState> json_describe(json::type_tag<SessionState>) {
  using S = SessionState;
  // There is no catch_all here, unlike the platform: a text outside these rows fails the session,
  // and with it the whole list in read_active_sessions. A new backend state therefore needs both
  // an enumerator and a row.
  return json::enumeration<S>("SessionState", {
                                                  {"cancelled", S::Cancelled, "Cancelled"},
                                                  {"error", S::Error, "Error"},
                                                  {"hipaa_cancelled", S::HipaaCancelled, "HipaaCancelled"},
                                                  {"pending", S::Pending, "Pending"},
                                                  {"active", S::Active, "Active"},
                                                  {"ended", S::Ended, "Ended"},
                                                  {"manual", S::Manual, "Manual"},
                                                  {"uploaded", S::Uploaded, "Uploaded"},
                                              });
}

json::Enum<ProcessingStatus> json_describe(json::type_tag<ProcessingStatus>) {
  using P = ProcessingStatus;
  // The member that uses this enum is optional, which covers a session without a status. An
  // unlisted text is still an error, not none.
  return json::enumeration<P>("ProcessingStatus", {
                                                      {"pending", P::Pending, "Pending"},
                                                      {"completed", P::Completed, "Completed"},
                                                      {"errored", P::Errored, "Errored"},
                                                  });
}

std::string_view debug_name(ApiMeetingPlatform value) { return json::variant_debug_name(value); }
// Gives the third entry of the row, so the text is HipaaCancelled and not the JSON form
// hipaa_cancelled.
std::string_view debug_name(SessionState value) { return json::variant_debug_name(value); }
std::string_view debug_name(ProcessingStatus value) { return json::variant_debug_name(value); }

json::Record<GetSessionResp> GetSessionResp::describe() {
  using S = GetSessionResp;
  // No member uses with_default, so the initialisers in the struct, such as Pending for the state,
  // serve records built in code and do not stand in for a missing key.
  return json::record<S>("GetSessionResp", {
                                               json::field<&S::meeting_platform>("meeting_platform"),
                                               json::field<&S::opt_out>("opt_out"),
                                               json::field<&S::state>("state"),
                                               json::field<&S::processing_status>("processing_status"),
                                           });
}

Result<GetSessionResp> GetSessionResp::from_json_text(std::string_view text) {
  return json::from_text<GetSessionResp>(text);
}
Result<GetSessionResp> GetSessionResp::from_value(const json::Value& value) {
  return json::from_value<GetSessionResp>(value);
}
std::string GetSessionResp::to_json_text() const { return json::to_text(*this).value_or(""); }
std::string GetSessionResp::debug_text() const { return json::debug_text(*this); }

Result<std::vector<GetSessionResp>> read_active_sessions(std::string_view body) {
  return json::from_text<std::vector<GetSessionResp>>(body);
}
std::string sessions_debug_text(const std::vector<GetSessionResp>& sessions) { return json::debug_text(sessions); }

json::Record<PresignPostResp> PresignPostResp::describe() {
  using P = PresignPostResp;
  // `fields` is a std::map, so its entries are iterated in key order and not as received: "policy"
  // followed by "key" comes out as "key", "policy".
  return json::record<P>("PresignPostResp", {
                                                json::field<&P::url>("url"),
                                                json::field<&P::fields>("fields"),
                                                json::field<&P::recording_id>("recording_id"),
                                            });
}

Result<PresignPostResp> PresignPostResp::from_json_text(std::string_view text) {
  return json::from_text<PresignPostResp>(text);
}
Result<PresignPostResp> PresignPostResp::from_value(const json::Value& value) {
  return json::from_value<PresignPostResp>(value);
}
std::string PresignPostResp::to_json_text() const { return json::to_text(*this).value_or(""); }

}  // namespace tolvex::records
