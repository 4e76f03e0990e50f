/*
 * Tests the small records and lists exchanged as JSON, and the properties reported when a
 * recording starts. The list readers refuse a whole list for one bad entry but keep nulls where
 * they are allowed. The event properties name the meeting platform, taken from the calendar
 * event's own platform if it is a known one and otherwise from the hosts of its links.
 */
#include "records/backend_records.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

TEST(BackendRecordsTest, Payloads) {
  auto p = ProxyPayload::from_json_text(R"({"event":"open-report"})");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_TRUE(p->data.is_null());
  // The event is written first whatever the input order, while the keys inside the data stay as
  // they were read.
  auto with_data = ProxyPayload::from_json_text(R"({"data":[1,{"b":2,"a":null}],"event":"e"})");
  ASSERT_TRUE(with_data);
  EXPECT_EQ(with_data->to_json_text(), R"({"event":"e","data":[1,{"b":2,"a":null}]})");
  EXPECT_TRUE(fails_with(ProxyPayload::from_json_text(R"({"data":1})"), "missing field `event` at line 1 column 10"));

  // A missing key, a null and the snake_case spelling all leave the id empty; the last is just an
  // unknown member.
  for (const char* in : {"{}", R"({"sessionId":null})", R"({"session_id":"s"})"}) {
    SCOPED_TRACE(in);
    auto v = ViewingReportPayload::from_json_text(in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_FALSE(v->sessionId);
  }
  EXPECT_EQ(ViewingReportPayload::from_json_text(R"({"sessionId":"s"})").value().sessionId, "s");
  EXPECT_EQ(UpdateSessionTitleBody{"A \"b\""}.to_json_text(), R"({"title":"A \"b\""})");
}

TEST(BackendRecordsTest, ListReaders) {
  EXPECT_EQ(read_deep_link_urls(R"(["tolvex://auth/callback?x=1","https://a.example/p"])").value().size(), 2u);
  EXPECT_TRUE(fails_with(read_deep_link_urls(R"(["tolvex://a","not a url"])"),
                         "invalid value: string \"not a url\", expected an absolute URL at line 1 column 25"));
  EXPECT_TRUE(fails_with(read_deep_link_urls(R"(["https://"])"),
                         "invalid value: string \"https://\", expected an absolute URL at line 1 column 11"));
  // A null keeps its place in the list, so the index of each later entry stays right.
  EXPECT_EQ(read_speaker_per_second("[true,null,false]").value(), (std::vector<std::optional<bool>>{true, {}, false}));
  EXPECT_TRUE(fails_with(read_speaker_per_second("[1]"), "invalid type: integer `1`, expected a boolean at line 1 column 2"));
  EXPECT_EQ(read_meeting_links(R"([null,"a"])").value(), (std::vector<std::optional<std::string>>{{}, "a"}));
}

TEST(BackendRecordsTest, StartRecordingProperties) {
  // Without an event the list still has four entries in the same order, with null for the platform
  // and the event id.
  auto props = start_recording_event_properties(std::nullopt);
  ASSERT_EQ(props.size(), 4u);
  EXPECT_EQ(props[0], (std::pair<std::string, json::Value>{"has_calendar_event", false}));
  EXPECT_TRUE(props[1].second.is_null());
  EXPECT_TRUE(props[2].second.is_null());
  EXPECT_EQ(props[3], (std::pair<std::string, json::Value>{"audio_sources", "Both"}));

  struct Case {
    const char* name;
    std::optional<std::string> platform;
    std::vector<std::optional<std::string>> links;
    const char* expected;
  };
  // Platform and links are trimmed and compared without regard to case. An unknown platform such
  // as "Skype" falls through to the links, where nulls and junk are passed over. Only the host
  // counts, so "zoom.us" in a path does not match, nor does a host that merely begins with
  // "meet.google.com". Subdomains match for zoom and webex but not for teams, and with no match
  // the result is "other".
  const Case cases[] = {
      {"platform with capital and blanks", " Zoom ", {}, "zoom"},
      {"other service, meet link", "Skype", {"https://meet.google.com/abc-defg-hij"}, "meet"},
      {"zoom subdomain", std::nullopt, {"https://us02web.zoom.us/j/1"}, "zoom"},
      {"null, junk, teams", std::nullopt, {std::nullopt, "not a url", "https://teams.microsoft.com/l/x"}, "teams"},
      {"unrelated hosts", std::nullopt, {"https://example.com/zoom.us", "https://meet.google.com.evil.io/"}, "other"},
      {"platform wins over link", "teams", {"https://zoom.us/j/1"}, "teams"},
      {"teams subdomain does not match", std::nullopt, {"https://x.teams.live.com/a"}, "other"},
      {"webex subdomain", std::nullopt, {"  https://acme.WEBEX.com/meet/x  "}, "webex"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserEventGroup g;
    g.id = "ev";
    g.meeting_platform = c.platform;
    g.meeting_links = c.links;
    auto p = start_recording_event_properties(g);
    ASSERT_EQ(p.size(), 4u);
    EXPECT_EQ(p[0].second, json::Value(true));
    EXPECT_EQ(p[1], (std::pair<std::string, json::Value>{"vc_platform", c.expected}));
    EXPECT_EQ(p[2], (std::pair<std::string, json::Value>{"associated_event_id", "ev"}));
  }
}

}  // namespace
}  // namespace tolvex::records
