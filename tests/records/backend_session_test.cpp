/*
 * Checks the records of calendar events, active sessions and upload forms as they are read from
 * JSON. Event groups take some keys in two spellings and times in several formats, then write
 * snake_case keys and UTC times, so what is written reads back equal. Their debug text leaves out
 * the title, and that must hold for groups nested in other records too. Sessions tolerate an
 * unknown meeting platform but not an unknown state. The shared rules for times and for ids given
 * as number or string are tested on their own.
 */
#include "records/backend_session.h"

#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"
#include "records/notification_payload.h"
#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

// The title is missing, one time has an offset, and the other has no zone, a space for the T and
// half a second. These are the cases that the defaults and the conversion have to handle.
constexpr const char* kCamel =
    R"({"id":"e1","optIn":true,"startTime":"2024-05-01T11:30:00+02:00","endTime":"2024-05-01 10:00:00.5",)"
    R"("meetingLinks":[null,"https://zoom.us/j/1"],"attendeeCount":3,"calendarEventId":"skipped"})";

TEST(UserEventGroupTest, CamelCaseKeysReadAndSnakeCaseWritten) {
  auto g = UserEventGroup::from_json_text(kCamel);
  ASSERT_TRUE(g) << g.error().message();
  EXPECT_EQ(g->title, "Untitled Meeting");
  // calendarEventId is not an accepted spelling, unlike the other camelCase keys here, so its
  // value is dropped.
  EXPECT_FALSE(g->calendar_event_id);
  // 11:30 at +02:00 becomes 09:30Z. A time without a zone is taken as UTC, and its .5 is written
  // with three digits as .500.
  const std::string written =
      R"({"id":"e1","title":"Untitled Meeting","opt_in":true,"start_time":"2024-05-01T09:30:00Z",)"
      R"("end_time":"2024-05-01T10:00:00.500Z","calendar_event_id":null,"meeting_platform":null,)"
      R"("meeting_links":[null,"https://zoom.us/j/1"],"attendee_count":3})";
  EXPECT_EQ(g->to_json_text(), written);
  // Round trips through text and value.
  EXPECT_EQ(UserEventGroup::from_json_text(written).value(), *g);
  EXPECT_EQ(UserEventGroup::from_value(g->to_value()).value(), *g);
  EXPECT_EQ(read_user_event_groups(std::string("[") + written + "]").value().size(), 1u);
}

// Meeting titles stay out of log lines, also where a group is nested.
TEST(UserEventGroupTest, DebugTextShowsEveryFieldButTheTitle) {
  auto g = UserEventGroup::from_json_text(kCamel);
  ASSERT_TRUE(g) << g.error().message();
  // The title gets a word that occurs nowhere else in the record, so the last search in this test
  // can prove that it did not leak.
  g->title = "Board meeting: layoffs";
  g->meeting_platform = "zoom";
  const std::string shown =
      R"(UserEventGroup { id: "e1", opt_in: true, start_time: 2024-05-01T09:30:00Z, )"
      R"(end_time: 2024-05-01T10:00:00.500Z, calendar_event_id: None, meeting_platform: Some("zoom"), )"
      R"(meeting_links: [None, Some("https://zoom.us/j/1")], attendee_count: 3 })";
  EXPECT_EQ(json::debug_text(*g), shown);
  EXPECT_EQ(json::debug_text(std::vector<UserEventGroup>{*g, *g}), "[" + shown + ", " + shown + "]");

  // The payload prints the group through the group's own debug text, so the same string must
  // appear inside it, wrapped in Some.
  InteractiveNotificationPayload payload;
  payload.notification_type = NotificationType::JoinAndStartMeeting;
  payload.data.user_event_group = *g;
  const std::string nested = json::debug_text(payload);
  EXPECT_NE(nested.find("user_event_group: Some(" + shown + ")"), std::string::npos) << nested;
  EXPECT_EQ(nested.find("layoffs"), std::string::npos) << nested;
}

TEST(UserEventGroupTest, OneInstantInFourForms) {
  // An offset, a Z, and two forms without a zone, with a space or a T, all mean the same instant.
  // The zero fraction of the last is not written.
  const char* forms[] = {"2024-05-01T11:30:00+02:00", "2024-05-01T09:30:00Z", "2024-05-01 09:30:00",
                         "2024-05-01T09:30:00.000"};
  for (const char* f : forms) {
    SCOPED_TRACE(f);
    auto t = flexible_datetime_from_value(json::Value(f));
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(format_event_group_time(*t), "2024-05-01T09:30:00Z");
  }
  // A date alone is refused, not read as midnight, and so is a date with slashes.
  EXPECT_TRUE(fails_with(flexible_datetime_from_value(json::Value("2024-05-01")), "unrecognized datetime format"));
  EXPECT_TRUE(fails_with(flexible_datetime_from_value(json::Value("01/05/2024 09:30:00")), "unrecognized datetime format"));
  EXPECT_TRUE(fails_with(flexible_datetime_from_value(json::Value(5)), "invalid type: integer `5`, expected a string"));
}

TEST(UserEventGroupTest, Failures) {
  // The base leaves out attendee_count and title, so each case built on it can add its own without
  // making a duplicate by accident.
  const std::string base =
      R"("id":"e","opt_in":true,"start_time":"2024-05-01T09:30:00Z","end_time":"2024-05-01T09:30:00Z",)"
      R"("meeting_links":[])";
  struct Case {
    std::string in;
    std::string message;  // without the position suffix
  };
  // Both spellings of a key fill one field, so using the two together is a duplicate, reported
  // under the snake_case name. A missing title gets the default, but a null one is an error.
  // 2147483648 is one above the largest signed 32-bit integer. The year 9999 is a valid date, but
  // it lies outside what 64 bits of nanoseconds around 1970 can hold, which is the range in the
  // message.
  const Case cases[] = {
      {"{" + base + R"(,"attendee_count":1,"title":null})", "invalid type: null, expected a string"},
      {"{" + base + R"(,"attendee_count":1,"optIn":false})", "duplicate field `opt_in`"},
      {"{" + base + R"(,"attendee_count":1,"startTime":"2024-05-01T09:30:00Z"})", "duplicate field `start_time`"},
      {"{" + base + R"(,"attendee_count":1,"meetingLinks":[]})", "duplicate field `meeting_links`"},
      {"{" + base + R"(,"attendee_count":2.5})", "invalid type: floating point `2.5`, expected i32"},
      {"{" + base + R"(,"attendee_count":2147483648})", "invalid value: integer `2147483648`, expected i32"},
      {"{" + base + "}", "missing field `attendee_count`"},
      {R"({"id":"e","opt_in":true,"start_time":"2024-05-01","end_time":"x","meeting_links":null,"attendee_count":1})",
       "unrecognized datetime format"},
      {R"({"id":"e","opt_in":true,"start_time":"2024-05-01T09:30:00Z","end_time":"2024-05-01T09:30:00Z",)"
       R"("meeting_links":null,"attendee_count":1})",
       "invalid type: null, expected a sequence"},
      {R"({"id":"e","opt_in":true,"start_time":"2024-05-01T09:30:00Z","end_time":"9999-12-31T23:59:59Z",)"
       R"("meeting_links":[],"attendee_count":1})",
       "date-time outside the supported range 1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = UserEventGroup::from_json_text(c.in);
    ASSERT_FALSE(r);
    // The expected text includes the start of the position suffix, so a longer message with the
    // same beginning would not pass.
    EXPECT_EQ(r.error().message().rfind(c.message + " at line 1 column ", 0), 0u) << r.error().message();
  }
  auto ok = UserEventGroup::from_json_text("{" + base + R"(,"attendee_count":-1,"calendar_event_id":"c"})");
  ASSERT_TRUE(ok) << ok.error().message();
  // The count is not checked for its sign, so a negative one is kept as read.
  EXPECT_EQ(ok->attendee_count, -1);
  EXPECT_EQ(ok->calendar_event_id, "c");
}

TEST(GetSessionRespTest, ReadsAndShows) {
  // An unknown platform reads as Unknown instead of failing the list. The status may be an object
  // with the name as key and null as value, and the unknown live_link is skipped.
  auto list = read_active_sessions(
      R"([{"meeting_platform":"zoom","opt_out":false,"state":"active","processing_status":{"pending":null},"live_link":1},)"
      R"({"meeting_platform":"Skype","opt_out":true,"state":"hipaa_cancelled","processing_status":null}])");
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(sessions_debug_text(*list),
            "[GetSessionResp { meeting_platform: Zoom, opt_out: false, state: Active, processing_status: "
            "Some(Pending) }, GetSessionResp { meeting_platform: Unknown, opt_out: true, state: HipaaCancelled, "
            "processing_status: None }]");
  struct Case {
    const char* in;
    const char* message;
  };
  // The leniency for the platform covers unknown text only, so a null still fails. A state must be
  // one of the listed names, and in its object form the value must be null, which is why
  // {"active":1} is refused at the 1.
  const Case cases[] = {
      {R"({"meeting_platform":null,"opt_out":false,"state":"active"})", "expected value at line 1 column 21"},
      {R"({"meeting_platform":"zoom","opt_out":false,"state":"done"})",
       "unknown variant `done`, expected one of `cancelled`, `error`, `hipaa_cancelled`, `pending`, `active`, "
       "`ended`, `manual`, `uploaded` at line 1 column 57"},
      {R"({"meeting_platform":"zoom","state":"active"})", "missing field `opt_out` at line 1 column 44"},
      {R"({"meeting_platform":"zoom","opt_out":false,"state":{"active":1}})",
       "invalid type: integer `1`, expected unit at line 1 column 62"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(fails_with(GetSessionResp::from_json_text(c.in), c.message));
  }
}

TEST(NumberOrStringTest, Rule) {
  EXPECT_EQ(number_or_string_from_value(json::Value(123)).value(), "123");
  EXPECT_EQ(number_or_string_from_value(json::Value(-5)).value(), "-5");
  EXPECT_EQ(number_or_string_from_value(json::Value("abc")).value(), "abc");
  const char* nos = "data did not match any variant of untagged enum NumberOrString";
  // Fractions, booleans, null and containers are no ids. 18446744073709551615 fits an unsigned
  // 64-bit integer but not a signed one, so it is refused too.
  for (const char* bad : {"1.5", "true", "18446744073709551615", "null", "[]", "{}"}) {
    SCOPED_TRACE(bad);
    EXPECT_TRUE(fails_with(number_or_string_from_value(json::parse(bad).value()), nos));
  }
}

TEST(PresignPostRespTest, Reads) {
  auto p = PresignPostResp::from_json_text(R"({"url":"https://u","fields":{"key":"k","policy":"p"}})");
  ASSERT_TRUE(p) << p.error().message();
  // The recording id may be missing, while each form field must be a string: a single number among
  // them fails the whole record.
  EXPECT_FALSE(p->recording_id);
  EXPECT_EQ(p->fields.at("policy"), "p");
  EXPECT_TRUE(fails_with(PresignPostResp::from_json_text(R"({"url":"u","fields":{"a":1}})"),
                         "invalid type: integer `1`, expected a string at line 1 column 26"));
}

}  // namespace
}  // namespace tolvex::records
