/*
 * Checks how a notification payload is read from JSON and written back. A table of inputs goes
 * through the shared check_case helper, which compares the written form, or the start of the error
 * message, after reading both straight from text and by way of a parsed value. Two further tests
 * start from records built in C++: one pins the exact text and the two names of a type, the other
 * goes to text and back with a nested event group.
 */
#include "records/notification_payload.h"

#include <gtest/gtest.h>

#include "record_test_util.h"

namespace tolvex::records {
namespace {

using testing::Case;

// Builds the expected written text. The member text is put directly before
// is_current_recording_active, so it must be empty or end with a comma, as kAllNull does.
std::string payload(const std::string& type, const std::string& data_members, const std::string& active = "false") {
  return R"({"type":")" + type + R"(","data":{)" + data_members + R"("is_current_recording_active":)" + active + "}}";
}

// The twelve optional data members in the order they are written, all null. The trailing comma
// lets payload() append the thirteenth, the boolean, which is written as false when the input
// leaves it out.
constexpr const char* kAllNull =
    R"("id":null,"meeting_name":null,"platform":null,"platform_display_name":null,"detected_platform":null,)"
    R"("start_time_iso":null,"end_time_iso":null,"opt_in":null,"meeting_links":null,"reminder_reason":null,)"
    R"("detached_app":null,"user_event_group":null,)";

TEST(NotificationPayloadTest, Reading) {
  // Differs from kAllNull in two places: opt_in is true and meeting_links holds a null element.
  // The null slot has to survive, so the list keeps its length of two.
  const std::string links =
      R"("id":null,"meeting_name":null,"platform":null,"platform_display_name":null,"detected_platform":null,)"
      R"("start_time_iso":null,"end_time_iso":null,"opt_in":true,"meeting_links":["a",null],"reminder_reason":null,)"
      R"("detached_app":null,"user_event_group":null,)";
  // An expectation of just "error: " accepts any error text, because matches() compares error rows
  // by prefix. The repeated key row sets text_only, since a parsed value keeps one of the two ids
  // and the reader could not see the duplicate.
  const Case cases[] = {
      {"report-ready with empty data", R"({"type":"report-ready","data":{}})", payload("report-ready", kAllNull)},
      {"capitals", R"({"type":"MEETING-DETECTED","data":{}})", "error: unknown variant `MEETING-DETECTED`"},
      {"underscores", R"({"type":"meeting_detected","data":{}})",
       "error: unknown variant `meeting_detected`, expected one of `issue-adding-tolvex`, `meeting-detected`, "
       "`report-ready`, `join-and-start-meeting`, `recording-reminder`"},
      {"type as object", R"({"type":{"meeting-detected":null},"data":{}})", payload("meeting-detected", kAllNull)},
      {"type object with content", R"({"type":{"meeting-detected":1},"data":{}})", "error: "},
      {"without data", R"({"type":"report-ready"})", "error: missing field `data`"},
      {"without type", R"({"data":{}})", "error: missing field `type`"},
      {"active null", R"({"type":"report-ready","data":{"is_current_recording_active":null}})",
       "error: invalid type: null, expected a boolean"},
      {"active true", R"({"type":"report-ready","data":{"is_current_recording_active":true}})",
       payload("report-ready", kAllNull, "true")},
      {"links with a null slot", R"({"type":"report-ready","data":{"meeting_links":["a",null],"opt_in":true}})",
       payload("report-ready", links)},
      {"unknown member in data", R"({"type":"report-ready","data":{"foo":{"bar":[1,{}]}}})",
       payload("report-ready", kAllNull)},
      {"repeated data key", R"({"type":"report-ready","data":{"id":"a","id":"b"}})", "error: duplicate field `id`",
       true},
      {"array form", R"(["recording-reminder",{}])", payload("recording-reminder", kAllNull)},
      {"opt_in as text", R"({"type":"report-ready","data":{"opt_in":"yes"}})", "error: "},
  };
  // Runs both reading paths for a row, and labels a failure with the row's first text.
  for (const Case& c : cases) testing::check_case<InteractiveNotificationPayload>(c);
}

TEST(NotificationPayloadTest, WrittenFormAndRoute) {
  InteractiveNotificationPayload p;
  p.notification_type = NotificationType::IssueAddingTolvex;
  p.data.id = "s1";
  // Compares the whole text, so the order of the members counts too, and unset members must appear
  // as null instead of being left out.
  EXPECT_EQ(json::to_text(p).value(),
            R"({"type":"issue-adding-tolvex","data":{"id":"s1","meeting_name":null,"platform":null,)"
            R"("platform_display_name":null,"detected_platform":null,"start_time_iso":null,"end_time_iso":null,)"
            R"("opt_in":null,"meeting_links":null,"reminder_reason":null,"detached_app":null,)"
            R"("user_event_group":null,"is_current_recording_active":false}})");
  // display_text gives the same hyphenated name as the JSON form, which makes it usable as the
  // last part of a route, while debug_text below gives the C++ enumerator's name.
  EXPECT_EQ("/notifications/" + std::string(display_text(p.notification_type)), "/notifications/issue-adding-tolvex");
  EXPECT_EQ(json::debug_text(NotificationType::JoinAndStartMeeting), "JoinAndStartMeeting");
}

TEST(NotificationPayloadTest, UserEventGroupRoundTrip) {
  InteractiveNotificationPayload p;
  p.notification_type = NotificationType::JoinAndStartMeeting;
  UserEventGroup g;
  g.id = "g1";
  g.title = "Standup";
  // An empty slot beside a filled one shows that null links are neither dropped nor moved on the
  // way through text.
  g.meeting_links = {"https://m", std::nullopt};
  g.attendee_count = 3;
  p.data.user_event_group = g;
  p.data.is_current_recording_active = true;
  const std::string text = json::to_text(p).value();
  auto back = json::from_text<InteractiveNotificationPayload>(text);
  // Stops the test here on a failed reading, because the lines below dereference the result.
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, p);
  // Equal records could still be written differently, so the second writing is compared with the
  // first as text.
  EXPECT_EQ(json::to_text(*back).value(), text);
}

}  // namespace
}  // namespace tolvex::records
