// The backend endpoints of the local service beyond sign-in, sessions and
// uploads: frame uploads, calendar meetings, the report polls and support
// requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/reader.h"
#include "json/writer.h"
#include "records/backend_session.h"
#include "records/recent_reports.h"
#include "records/support_ticket.h"
#include "support/local_service_suite.h"

namespace tolvex::testing {
namespace {

using ::testing::ElementsAre;
using records::read_recent_reports;
using records::TicketFieldsResponse;
using records::ZendeskTicketFieldOption;

// Drives the service's HTTPS endpoints as a signed-in user and checks both the answers and the
// state they leave behind. A test usually seeds sessions, users, meetings or integrations through
// service_, sends requests with api, which adds the access token, and then reads the result from
// the answer, from a later GET or from service_ again. Some answers also go through the readers in
// records, so the service must keep to the format they accept. Calls on service_ change state
// without passing through api, which makes them the way to set up cases and to test refused
// setups.
class BackendEndpointsTest : public LocalServiceSuite {
 protected:

  Result<HttpResponse> api(std::string method, std::string target, std::string body = {},
                           std::vector<HttpHeader> extra = {}) {
    // extra is a copy, so the bearer header does not pile up in lists that a test reuses, such as
    // json_type. An answer such as 404 still arrives as a response; callers therefore check the
    // Result first and the status after it.
    extra.push_back(bearer(tokens_.access_token));
    return client_.send({.method = std::move(method), .target = std::move(target), .headers = extra,
                         .body = std::move(body)});
  }

  // The ids of a JSON array answer's entries under `key`.
  static std::vector<std::string> ids(const HttpResponse& r, std::string_view key) {
    std::vector<std::string> out;
    auto v = json::parse(r.body);
    // The function returns a value, so a fatal ASSERT cannot be used here. The failure is recorded
    // and the guard below returns an empty list.
    EXPECT_TRUE(v && v->is_array()) << r.body;
    if (!v || !v->is_array()) return out;
    // An entry whose key is missing or not a string becomes "?", which keeps the count and the
    // positions of the others visible in a failure.
    for (const auto& e : *v->as_array()) out.push_back(e[key].as_string() ? *e[key].as_string() : "?");
    return out;
  }

  // This initializer runs when the test object is constructed, before SetUp, so service_ has to
  // exist by then. The token is different: api reads it at the time of the call.
  HttpClient client_ = service_->https();
};


TEST_F(BackendEndpointsTest, FrameUploadMakesTheSessionActiveAndIsLoggedWhole) {
  ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s1"}}));
  // s2 gets no frames and must therefore stay out of the active list below.
  ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s2"}}));
  // The second byte is zero, so the length is given. As 16-bit little-endian samples the four
  // bytes are 1 and 32767.
  const std::string pcm("\x01\x00\xff\x7f", 4);
  auto put = api("PUT", "/sessions/s1/audio/3?sample_rate=16000", pcm, {{"X-Frame-Start", "5"}});
  ASSERT_TRUE(put);
  EXPECT_EQ(put->status, 200u);
  for (const char* target : {"/sessions/s1/batch_frames_metadata"}) {
    auto r = api("POST", target, R"({"speaker_per_second":[true,null]})", {{"Content-Type", "application/json"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200u);
  }
  auto poll = api("GET", "/sessions/s1/bot-poll");
  ASSERT_TRUE(poll);
  EXPECT_EQ(poll->status, 200u);
  // A frame does not create its session: an unknown id gives 404.
  auto unknown = api("PUT", "/sessions/nope/audio/0?sample_rate=16000", pcm);
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404u);

  auto active = api("GET", "/sessions?view=active&page=1&include_summary_fields=false");
  ASSERT_TRUE(active);
  EXPECT_THAT(ids(*active, "id"), ElementsAre("s1"));
  auto read = records::read_active_sessions(active->body);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ((*read)[0].state, records::SessionState::Active);

  auto log = service_->requests();
  ASSERT_TRUE(log);
  ASSERT_FALSE(log->empty());
  // Index 0 expects the PUT to be the first request in the log, so a new api call must not be
  // placed ahead of it.
  const auto& frame = (*log)[0];
  EXPECT_EQ(frame.target, "/sessions/s1/audio/3?sample_rate=16000");
  EXPECT_EQ(frame.header("X-Frame-Start").value_or(""), "5");
  // The whole body is compared, including the zero byte that would cut off a text.
  EXPECT_EQ(frame.body, pcm);
}

TEST_F(BackendEndpointsTest, UserMetadataIsMergedPerUserAndRefusesABadBody) {
  // A user without metadata gets an empty object and status 200, not 404.
  auto empty = api("GET", "/users/me/metadata");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 200u);
  EXPECT_EQ(empty->body, "{}");
  const std::vector<HttpHeader> json_type{{"Content-Type", "application/json"}};
  ASSERT_TRUE(api("PATCH", "/users/me/metadata", R"({"desktopAppInstalledAt":"2026-01-01T00:00:00Z"})", json_type));
  // The second PATCH names another key; both must be there afterwards, so a PATCH adds to the
  // record and does not replace it.
  auto merged = api("PATCH", "/users/me/metadata", R"({"other":1})", json_type);
  ASSERT_TRUE(merged);
  EXPECT_EQ(merged->status, 200u);
  auto read = api("GET", "/users/me/metadata");
  ASSERT_TRUE(read);
  auto record = json::parse(read->body);
  ASSERT_TRUE(record) << read->body;
  EXPECT_EQ(*(*record)["desktopAppInstalledAt"].as_string(), "2026-01-01T00:00:00Z");
  EXPECT_TRUE((*record)["other"].is_number());
  // The first body is valid JSON but no object, the second is no JSON; the answer is 400 for both.
  for (const char* bad : {"[1]", "not json"}) {
    auto r = api("PATCH", "/users/me/metadata", bad, json_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u) << bad;
  }
  // Sent through client_ directly, because api would add the token and the answer would not be
  // 401.
  auto unsigned_in = client_.send({.method = "GET", .target = "/users/me/metadata"});
  ASSERT_TRUE(unsigned_in);
  EXPECT_EQ(unsigned_in->status, 401u);
}

TEST_F(BackendEndpointsTest, SignInSessionsAreTheSeededOnesOfTheTokensUser) {
  auto none = api("GET", "/users/me/login-sessions");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200u);
  EXPECT_EQ(none->body, "[]");
  ASSERT_TRUE(service_->seed_user(json::Object{{"id", "user-2"}, {"email", "two@example.com"}}));
  // The other user's entry is there to show up if the endpoint ignored whose token is used. The
  // tokens belong to user 1001, whose two entries must come back alone and in their seeded order.
  ASSERT_TRUE(service_->set_login_sessions("user-2", json::Array{json::Object{{"ip_country", "FR"}}}));
  ASSERT_TRUE(service_->set_login_sessions(
      "1001", json::Array{json::Object{{"ip_country", "US"}, {"ip_region", "us-ca"}}, json::Object{{"ip_country", "AU"}}}));
  auto listed = api("GET", "/users/me/login-sessions");
  ASSERT_TRUE(listed);
  auto v = json::parse(listed->body);
  ASSERT_TRUE(v && v->is_array()) << listed->body;
  ASSERT_EQ(v->as_array()->size(), 2u);
  EXPECT_EQ(*(*v)[0]["ip_region"].as_string(), "us-ca");
  EXPECT_EQ(*(*v)[1]["ip_country"].as_string(), "AU");
  // The setter refuses an unknown user, even with an empty list, and an entry that is not an
  // object.
  EXPECT_FALSE(service_->set_login_sessions("nobody", json::Array{}));
  EXPECT_FALSE(service_->set_login_sessions("1001", json::Array{json::Value("not an object")}));
}

TEST_F(BackendEndpointsTest, SessionIsLinkedToACalendarMeeting) {
  ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s1"}}));
  // The group g-9 was not seeded in this test. The link is stored all the same, and an empty
  // object is a sufficient body.
  auto r = api("PATCH", "/sessions/s1/user_event_group/g-9", "{}", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u);
  auto session = service_->session("s1");
  ASSERT_TRUE(session);
  EXPECT_EQ(*(*session)["user_event_group_id"].as_string(), "g-9");
}

TEST_F(BackendEndpointsTest, UserEventGroupsAreFilteredByTheirStart) {
  json::Array groups;
  for (const char* start : {"2026-03-01T09:00:00Z", "2026-03-02T09:00:00.5Z", "2026-03-05T09:00:00Z"}) {
    // Characters 8 and 9 of the start are the day, so the first group becomes g-01. The second
    // start has a fraction of a second, which the filter must be able to read.
    groups.push_back(json::Object{{"id", "g-" + std::string(start).substr(8, 2)}, {"start_time", start}});
  }
  ASSERT_TRUE(service_->set_user_event_groups(std::move(groups)));
  struct Case {
    const char* query;
    std::vector<std::string> ids;
  };
  // Without a query all three groups come back. The second case leaves g-02 as the one start
  // between the two dates. The third writes the start as 09:00:00+00:00 with its plus sign as %2B,
  // since a bare plus in a query can be read as a space; g-02 starts half a second later and stays
  // in.
  const std::vector<Case> cases{
      {"", {"g-01", "g-02", "g-05"}},
      {"?start_date=2026-03-02T00:00:00Z&end_date=2026-03-04T00:00:00Z", {"g-02"}},
      {"?start_date=2026-03-02T09%3A00%3A00%2B00%3A00&end_date=2026-03-09T00:00:00Z", {"g-02", "g-05"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = api("GET", std::string("/user-event-groups") + c.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(ids(*r, "id"), c.ids);
  }
}

TEST_F(BackendEndpointsTest, PollsListCompletedAndFailedSessions) {
  // A session that ends and gets its recording completes at once.
  auto created = api("POST", "/sessions", R"({"title":"Done"})", {{"Content-Type", "application/json"}});
  ASSERT_TRUE(created);
  // The service chooses the id of a created session, so it is taken from the answer and used in
  // the next two calls.
  const std::string done = *json::parse(created->body)->operator[]("id").as_string();
  ASSERT_TRUE(api("PATCH", "/sessions/" + done, R"({"state":"ended"})"));
  ASSERT_TRUE(api("POST", "/recordings", json::to_string(json::Object{{"session_id", done}, {"id", "r1"}})));
  ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s-fail"}, {"title", "Lost"}}));
  ASSERT_TRUE(service_->fail_session("s-fail", "cancelled"));
  // "ended" is not accepted as a way to fail, and the state set just before must survive the
  // refused call, as the second poll shows.
  EXPECT_FALSE(service_->fail_session("s-fail", "ended"));

  auto recent = api("GET", "/sessions/poll/recent?start_after=2000-01-01T00%3A00%3A00Z");
  ASSERT_TRUE(recent);
  // The program's own reader accepts the answer.
  auto entries = read_recent_reports(recent->body);
  ASSERT_TRUE(entries) << entries.error().message() << " in " << recent->body;
  // The failed session is missing here, so this poll lists the completed one alone.
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0].session_id, done);
  EXPECT_EQ((*entries)[0].title, "Done");
  EXPECT_EQ((*entries)[0].state, "ended");
  EXPECT_EQ((*entries)[0].processing_status, "completed");
  EXPECT_FALSE((*entries)[0].start_time.empty());

  // A start in the year 2999 lies after the session, which shows that start_after is applied.
  auto none = api("GET", "/sessions/poll/recent?start_after=2999-01-01T00%3A00%3A00Z");
  ASSERT_TRUE(none);
  EXPECT_TRUE(ids(*none, "session_id").empty());

  auto failed = api("GET", "/sessions/poll/own-recent-incomplete?end_after=2000-01-01T00%3A00%3A00Z");
  ASSERT_TRUE(failed);
  auto incomplete = read_recent_reports(failed->body);
  ASSERT_TRUE(incomplete) << incomplete.error().message();
  // The completed session has ended too, but this poll leaves it out.
  ASSERT_EQ(incomplete->size(), 1u);
  EXPECT_EQ((*incomplete)[0].session_id, "s-fail");
  EXPECT_EQ((*incomplete)[0].state, "cancelled");
  // Failing a session must give it an end time, which is what end_after is compared with.
  EXPECT_TRUE((*incomplete)[0].end_time.has_value());
}

TEST_F(BackendEndpointsTest, SupportTicketsUseTheSeededFieldsAndKeepTheirParts) {
  json::Array fields;
  fields.push_back(json::Object{{"id", 360001},
                                {"title", "Area"},
                                {"options", json::Array{json::Object{{"name", "Audio"}, {"value", "audio"}}}}});
  ASSERT_TRUE(service_->set_ticket_fields(std::move(fields)));
  auto listed = api("GET", "/integrations/zendesk/ticket-fields");
  ASSERT_TRUE(listed);
  auto read = TicketFieldsResponse::from_json_text(listed->body);
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->fields.size(), 1u);
  EXPECT_EQ(read->fields[0].id, 360001u);
  // The name and value of the seeded option must arrive in this order in the record.
  EXPECT_EQ(read->fields[0].options, (std::vector<ZendeskTicketFieldOption>{{"Audio", "audio"}}));

  const std::string b = "tb";
  // Builds one form part: the boundary line, the header with the name, an empty line, the value
  // and a line break. The next part or the closing boundary can follow directly.
  auto part = [&](const std::string& name, const std::string& value) {
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
  };
  // The file part is written out by hand because it needs a filename, which the helper does not
  // add. The two dashes after the last boundary end the form.
  const std::string body = part("subject", "No sound") + part("comment_body", "Hi") +
                           part("custom_fields", R"([{"id":360001,"value":"audio"}])") + part("tags", "desktop") +
                           "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"logs.zip\"\r\n\r\n" +
                           std::string(100, 'z') + "\r\n--" + b + "--\r\n";
  auto sent = api("POST", "/integrations/zendesk/requests", body, {{"Content-Type", "multipart/form-data; boundary=" + b}});
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->status, 201u);
  auto stored = service_->support_requests();
  ASSERT_TRUE(stored);
  const auto& ticket = (*stored)[0];
  EXPECT_EQ(*ticket["subject"].as_string(), "No sound");
  // The parts are kept in different ways: custom_fields stays the text that was sent, tags becomes
  // an array, and the file is reduced to its name and its size of 100 bytes.
  EXPECT_EQ(*ticket["custom_fields"].as_string(), R"([{"id":360001,"value":"audio"}])");
  EXPECT_EQ(*ticket["tags"][0].as_string(), "desktop");
  EXPECT_EQ(*ticket["file_name"].as_string(), "logs.zip");
  EXPECT_EQ(ticket["file_bytes"].as_u64(), 100u);

  // The form is complete as multipart, with its closing boundary, but has the subject alone, so
  // the 400 is about the content.
  auto incomplete = api("POST", "/integrations/zendesk/requests", part("subject", "x") + "--" + b + "--\r\n",
                        {{"Content-Type", "multipart/form-data; boundary=" + b}});
  ASSERT_TRUE(incomplete);
  EXPECT_EQ(incomplete->status, 400u);
}

TEST_F(BackendEndpointsTest, IntegrationsAreSeededAndTheCallbackConnectsTheProvider) {
  // The three entries cover a plain calendar, one with a block reason and one without a kind. The
  // last is listed as "other", and a missing block reason reads as null.
  auto seeded = json::parse(
      R"([{"id":"cal","kind":"calendar"},{"id":"ms","kind":"calendar","admin_block_reason":"admin_consent"},{"id":"crm"}])");
  ASSERT_TRUE(seeded);
  ASSERT_TRUE(service_->set_integrations(*seeded));
  // Fetches the list afresh on each call, so the same lambda shows the state before and after a
  // callback. It returns a value and therefore uses EXPECT; a body that does not parse gives a
  // null Value.
  auto listed = [&] {
    auto r = api("GET", "/integrations");
    EXPECT_TRUE(r && r->status == 200u);
    auto v = json::parse(r ? r->body : "");
    EXPECT_TRUE(v) << (r ? r->body : "");
    return v ? (*v)["integrations"] : json::Value();
  };
  auto before = listed();
  ASSERT_EQ(before.as_array()->size(), 3u);
  EXPECT_EQ(*before[0]["kind"].as_string(), "calendar");
  EXPECT_EQ(before[0]["connected"].as_bool(), false);
  EXPECT_TRUE(before[0]["admin_block_reason"].is_null());
  EXPECT_EQ(*before[1]["admin_block_reason"].as_string(), "admin_consent");
  EXPECT_EQ(*before[2]["kind"].as_string(), "other");

  // A scripted failure connects nothing; a plain callback connects only its provider.
  ASSERT_TRUE(service_->set_sign_in({.integration_error = true}));
  // The check covers the arrival of an answer; whether the provider was connected is seen in the
  // list on the next line.
  ASSERT_TRUE(client_.get("/analytics/desktop/integration-connect?providerId=cal"));
  EXPECT_EQ(listed()[0]["connected"].as_bool(), false);
  // Default settings clear the scripted error, otherwise the second callback would fail like the
  // first.
  ASSERT_TRUE(service_->set_sign_in({}));
  ASSERT_TRUE(client_.get("/analytics/desktop/integration-connect?providerId=cal"));
  auto after = listed();
  EXPECT_EQ(after[0]["connected"].as_bool(), true);
  EXPECT_EQ(after[2]["connected"].as_bool(), false);

  // A missing id, an unknown kind and a value that is not an array are refused. The count after
  // the loop shows that a refused list does not replace the one in place.
  for (const char* bad : {R"([{"kind":"calendar"}])", R"([{"id":"x","kind":"mail"}])", "{}"}) {
    auto list = json::parse(bad);
    ASSERT_TRUE(list);
    EXPECT_FALSE(service_->set_integrations(*list)) << bad;
  }
  EXPECT_EQ(listed().as_array()->size(), 3u);
}

TEST_F(BackendEndpointsTest, MeetingAssistantTakesAMeetingUrl) {
  const std::vector<HttpHeader> json_type{{"Content-Type", "application/json"}};
  auto added = api("POST", "/meetings/assistant", R"({"meeting_url":"https://meet.example/abc"})", json_type);
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 201u);
  auto v = json::parse(added->body);
  ASSERT_TRUE(v) << added->body;
  EXPECT_EQ(*(*v)["meeting_url"].as_string(), "https://meet.example/abc");
  // The address is missing, empty, of the wrong type, or the body is no JSON; the answer is 400 in
  // the four cases.
  for (const char* bad : {"{}", R"({"meeting_url":""})", R"({"meeting_url":5})", "nope"}) {
    auto r = api("POST", "/meetings/assistant", bad, json_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u) << bad;
  }
}

// Sharing follows the linked meeting's attendees (the owner is never listed
// twice); the link's auto_share flag and the share call set it, and bad flags
// change nothing.
TEST_F(BackendEndpointsTest, ReportAccessFollowsSharingOfTheLinkedMeeting) {
  // The owner gets the address of the first attendee, so the service can recognise both as the
  // same person.
  ASSERT_TRUE(service_->seed_user(json::Object{{"id", "1001"}, {"email", "me@x.test"}}));
  ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s1"}}));
  // Attendees come in two forms, as an object with an email and as a bare string; the count of 3
  // below needs both to be read.
  json::Array attendees{json::Object{{"email", "me@x.test"}}, json::Object{{"email", "a@x.test"}}, "b@x.test"};
  ASSERT_TRUE(service_->set_user_event_groups(json::Array{json::Object{{"id", "g-1"}, {"attendees", attendees}}}));
  const std::vector<HttpHeader> json_type{{"Content-Type", "application/json"}};
  auto access_size = [&] {
    auto r = api("GET", "/sessions/s1/access");
    EXPECT_TRUE(r && r->status == 200u);
    // Without a response the lambda goes on with a null Value, which is no object, so the result
    // is 0. No expected count is 0, so a broken answer cannot pass for a real one.
    auto v = r ? json::parse(r->body) : Result<json::Value>(json::Value{});
    const json::Value* list = v && v->is_object() ? v->as_object()->find("access") : nullptr;
    return list && list->is_array() ? list->as_array()->size() : 0u;
  };
  // The session is not linked yet, and the owner alone has access.
  EXPECT_EQ(access_size(), 1u);

  auto bad = api("PATCH", "/sessions/s1/user_event_group/g-1", R"({"auto_share":"yes"})", json_type);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 400u);
  // as_string gives a null pointer for a value that is not a string: the refused call did not
  // store the link either.
  EXPECT_EQ((*service_->session("s1"))["user_event_group_id"].as_string(), nullptr);

  auto link = api("PATCH", "/sessions/s1/user_event_group/g-1", R"({"auto_share":true})", json_type);
  ASSERT_TRUE(link);
  EXPECT_EQ(link->status, 200u);
  EXPECT_EQ(access_size(), 3u);
  auto unshare = api("POST", "/sessions/s1/share", R"({"share":false})", json_type);
  ASSERT_TRUE(unshare);
  EXPECT_EQ(unshare->status, 200u);
  // Ending the sharing takes away the attendees and leaves the owner.
  EXPECT_EQ(access_size(), 1u);
  // The share flag is required here and must be a boolean; the number 1 does not count as true.
  for (const char* body : {"{}", R"({"share":1})"}) {
    auto r = api("POST", "/sessions/s1/share", body, json_type);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400u) << body;
  }
  auto missing = api("GET", "/sessions/nope/access");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404u);
}

TEST_F(BackendEndpointsTest, SessionFlagsAreSetThroughControl) {
  ASSERT_TRUE(service_->seed_session(json::Object{{"id", "s1"}}));
  auto fresh = service_->session("s1");
  ASSERT_TRUE(fresh);
  EXPECT_EQ((*fresh)["opt_out"].as_bool(), false);
  EXPECT_EQ((*fresh)["report_content"].as_bool(), false);
  // One flag is valid and the other is not. The call fails as a whole, and the next line checks
  // that opt_out was not set on the way.
  EXPECT_FALSE(service_->set_session_flags("s1", json::Object{{"opt_out", true}, {"report_content", "x"}}));
  EXPECT_EQ((*service_->session("s1"))["opt_out"].as_bool(), false);
  ASSERT_TRUE(service_->set_session_flags("s1", json::Object{{"opt_out", true}, {"report_content", true}}));
  // The flags were set through service_ and must also show in the session that the user fetches.
  auto r = api("GET", "/sessions/s1");
  ASSERT_TRUE(r);
  auto v = json::parse(r->body);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["opt_out"].as_bool(), true);
  EXPECT_EQ((*v)["report_content"].as_bool(), true);
  EXPECT_FALSE(service_->set_session_flags("nope", json::Object{{"opt_out", true}}));
}

}  // namespace
}  // namespace tolvex::testing
