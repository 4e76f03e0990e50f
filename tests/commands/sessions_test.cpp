// The session, title and recording bodies against the local service, over a
// recording manager driving the simulated recorder.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "backend/fixture.h"
#include "capture/sim/sim_recorder.h"
#include "commands/bodies.h"
#include "commands/commands.h"
#include "recording/manager_fixture.h"
#include "records/capture_state.h"
#include "support/fake_frame_uploader_hook.h"
#include "support/fake_log_packager.h"
#include "support/log_capture.h"
#include "uploads/queue_store.h"
#include "uploads/uploads.h"

namespace tolvex::commands {
namespace {

using host::Answer;
using tolvex::testing::Script;
using tolvex::testing::ScriptedReply;

// Joins the signed-in backend fixture to a real recording manager whose recorder, analyzer and
// microphone tracker are simulated. The recorder and the frame hook are kept as members as well as
// handed to the app, so that tests can set them up and look at what reached them.
struct SessionsTest : backend::testing::BackendFixture {
  host::Commands table;
  tolvex::testing::LogCapture logs;
  std::shared_ptr<host::Stores> stores;
  std::shared_ptr<capture::sim::SimRecorder> recorder = std::make_shared<capture::sim::SimRecorder>();
  std::shared_ptr<recording::RecordingManager> manager;
  std::shared_ptr<tolvex::testing::FakeFrameUploaderHook> frames =
      std::make_shared<tolvex::testing::FakeFrameUploaderHook>();

  void SetUp() override {
    // The base fixture goes first, since the stores, the managed services and the sign-in below
    // build on what it prepares.
    BackendFixture::SetUp();
    stores = std::make_shared<host::Stores>(platform::linux_impl::posix_files(), dir.path());
    app.manage(stores);
    // Registered under the interface type and not the concrete one, as with the frame hook on the
    // next line, so that a lookup by the interface finds it.
    app.manage<backend::SessionCreationApi>(api);
    app.manage<backend::FrameUploaderHook>(frames);
    manager = std::make_shared<recording::RecordingManager>(
        app, stores, recorder, std::make_shared<recording::testing::FakeAnalyzer>(),
        std::make_shared<tolvex::testing::FakeMicDetachTracker>(), recording::RecordingManager::OptionalNeighbours{});
    app.manage(manager);
    install(table);
    app.set_invoke_handler(handler(table));
    harness.start();
    // Signing in comes last, after the handler is installed and the harness is running.
    sign_in();
  }
  Answer call(const std::string& name, const std::string& args = "{}") { return harness.call(name, args); }
  // Queues a single canned reply for one method and path. Requests that no script covers are left
  // to the local service's own handling.
  void script(std::string method, std::string path, unsigned status, std::string body = {}) {
    ASSERT_TRUE(service().script(Script{.method = std::move(method),
                                        .path = std::move(path),
                                        .replies = {ScriptedReply{.status = status, .body = std::move(body)}}}));
  }
  // The session id is pasted into the JSON unescaped, so it must not hold quotes or backslashes.
  // The answer text is returned for tests that look at the new state.
  std::string start_with_session(const std::string& session) {
    auto started = call("cmd_start_recording", R"({"recordingFilename":"Standup","sessionId":")" + session + R"("})");
    EXPECT_TRUE(started.ok()) << started.text();
    return started.text();
  }
  // Matches any part of any captured line, so callers can leave out whatever precedes the message.
  bool logged_line(const std::string& text) {
    for (const auto& line : logs.lines()) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(SessionsTest, ADesktopSessionIsCreatedOrAnsweredNull) {
  auto created = call("cmd_create_desktop_session", R"({"title":"2025-01-02 03:04:05"})");
  ASSERT_TRUE(created.ok()) << created.text();
  ASSERT_NE(created, Answer::null());
  auto sent = logged("/sessions", "POST");
  ASSERT_EQ(sent.size(), 1u);
  auto body = json::parse(sent[0].body);
  ASSERT_TRUE(body);
  const auto* meeting = body->as_object()->find("meeting_id");
  ASSERT_NE(meeting, nullptr);
  EXPECT_EQ(meeting->as_string()->rfind("desktop-", 0), 0u);
  // "desktop-" is 8 characters and a UUID in text form is 36, so the whole id is 44 long.
  EXPECT_EQ(meeting->as_string()->size(), 8u + 36u);
  ASSERT_FALSE(frames->sessions().empty());
  // After a creation that worked, the last session given to the frame hook is empty. In the
  // failure case below it is the generated "desktop-" id instead.
  EXPECT_EQ(frames->sessions().back(), std::nullopt);

  script("POST", "/sessions", 500, "down");
  // A backend failure is not passed on as an error: the page gets null, and the details go to the
  // reporter.
  EXPECT_EQ(call("cmd_create_desktop_session", R"({"title":"t"})"), Answer::null());
  ASSERT_TRUE(frames->sessions().back().has_value());
  EXPECT_EQ(frames->sessions().back()->rfind("desktop-", 0), 0u);
  ASSERT_FALSE(reports->messages().empty());
  EXPECT_EQ(reports->messages().back().rfind("create_desktop_session error: ", 0), 0u);
  // A missing title is a bad call and does fail, unlike the backend failure above.
  EXPECT_FALSE(call("cmd_create_desktop_session").ok());
}

TEST_F(SessionsTest, ATitleIsFlushedToTheRecordingsSessionAndKeptWhenTheFlushFails) {
  // Idle: kept with no session, nothing sent.
  EXPECT_EQ(call("cmd_set_recording_title", R"({"title":"Idle \"one\""})"), Answer::null());
  EXPECT_EQ(manager->pending_title(), (recording::PendingTitle{.title = "Idle \"one\"", .session_id = std::nullopt}));
  EXPECT_TRUE(logged_line(R"([pending_title] set to "Idle \"one\"" (session_id=None))"));

  auto created = call("cmd_create_desktop_session", R"({"title":"t"})");
  // The answer is a JSON string, so it is parsed to get the id without its quotes.
  auto session = json::parse(created.text());
  ASSERT_TRUE(session && session->as_string()) << created.text();
  const std::string id = *session->as_string();
  // Recording under this id is what ties the next title to a session; with no recording, the title
  // above was kept without one.
  start_with_session(id);
  script("PATCH", "/sessions/" + id, 404, "no such session");
  EXPECT_EQ(call("cmd_set_recording_title", R"({"title":"Retro"})"), Answer::null());
  // The failed flush still answers null, and the title stays pending together with its session.
  EXPECT_EQ(manager->pending_title(), (recording::PendingTitle{.title = "Retro", .session_id = id}));
  EXPECT_TRUE(logged_line("[pending_title] flush failed for session " + id +
                          ": update_session_title failed: status=404 Not Found body=no such session"));

  // With the canned 404 gone, the PATCH reaches the service itself, which knows the session
  // because it was created through it above.
  ASSERT_TRUE(service().clear_scripts());
  EXPECT_EQ(call("cmd_set_recording_title", R"({"title":"Retro 2"})"), Answer::null());
  EXPECT_EQ(manager->pending_title(), std::nullopt);
  EXPECT_TRUE(logged_line("[pending_title] flushed successfully to session " + id));
  auto patched = logged("/sessions/" + id, "PATCH");
  // Both attempts are in the log, the refused one first, so index 1 is the flush that worked.
  ASSERT_EQ(patched.size(), 2u);
  EXPECT_EQ(patched[1].body, R"({"title":"Retro 2"})");
  // An older flush never clears a newer title.
  manager->set_pending_title(recording::PendingTitle{.title = "newer", .session_id = id});
  // Clearing works only on an exact match. The session is the same here but the title differs, so
  // the call answers false and "newer" stays.
  EXPECT_FALSE(manager->clear_pending_title_if({.title = "Retro 2", .session_id = id}));
  EXPECT_EQ(manager->pending_title()->title, "newer");
}

TEST_F(SessionsTest, StartRecordingNamesTheFileAndReportsItsAttempt) {
  auto state = start_with_session("s-2");
  EXPECT_EQ(state.rfind(R"({"Recording":)", 0), 0u) << state;
  // The recording is placed in the stores' folder under the name sent by the page.
  EXPECT_NE(state.find((dir.path() / "Standup").string()), std::string::npos) << state;
  EXPECT_TRUE(logged_line("cmd_start_recording: session=s-2 associated_event_id_present=false"));
  // A second start is refused by the manager and reported as such.
  auto again = call("cmd_start_recording", R"({"recordingFilename":"  "})");
  EXPECT_FALSE(again.ok());
  // The attempt is logged even though the start is refused. The session is blank because this call
  // sent no sessionId.
  EXPECT_TRUE(logged_line("cmd_start_recording: session= associated_event_id_present=false"));
}

TEST_F(SessionsTest, DeletingWhileRecordingDeletesNothing) {
  start_with_session("s-3");
  // The body is called directly instead of through the page, so its Result can be compared as it
  // is.
  EXPECT_EQ(run(commands::cmd_delete_recording(api, manager, &app)), Result<void>(fail("No recording to delete.")));
  // Neither a request nor the log line for an attempt exists, so the refusal comes before any
  // session deletion begins.
  EXPECT_TRUE(logged("/sessions/s-3", "DELETE").empty());
  EXPECT_FALSE(logged_line("attempting session deletion"));
}

TEST_F(SessionsTest, AssociationFailuresAreLoggedAndReportedButAnswerNull) {
  // No session "nope" was ever created, so the association fails at the backend.
  EXPECT_EQ(call("cmd_associate_session_with_user_event_group", R"({"sessionId":"nope","userEventGroupId":"g"})"),
            Answer::null());
  EXPECT_TRUE(logged_line("attempting session association: session_id=nope user_event_group_id=g"));
  ASSERT_FALSE(reports->messages().empty());
  EXPECT_EQ(reports->messages().back().rfind("session association failed: session_id=nope user_event_group_id=g error=", 0),
            0u);
}

TEST_F(SessionsTest, ARefreshGoesOnlyToTheApiAndA401ForgetsTheTokensInMemoryOnly) {
  const std::string endpoint = service().https_base_url() + "/users/me/token";
  // Both refused endpoints have the right path. The first differs in scheme and address, the
  // second only in host, so the path alone is not enough to be accepted.
  EXPECT_EQ(run(commands::refresh_token("http://127.0.0.1:1/users/me/token", auth)),
            Result<void>(fail("refresh endpoint not allowed")));
  EXPECT_EQ(run(commands::refresh_token("https://elsewhere.test/users/me/token", auth)),
            Result<void>(fail("refresh endpoint not allowed")));
  auto refreshed = run(commands::refresh_token(endpoint, auth));
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  EXPECT_TRUE(auth->auth_state().is_authenticated);
  // The credential store is written in the background; without this wait the read below could come
  // before the new token is saved.
  auth->wait_for_credential_store();
  const auto stored = keyring->get(auth->keyring_service_name(), "refresh_token");
  ASSERT_TRUE(stored.has_value());

  script("POST", "/users/me/token", 401, "expired");
  EXPECT_EQ(run(commands::refresh_token(endpoint, auth)), Result<void>(fail("Failed to refresh token: 401 Unauthorized")));
  // The 401 signs the user out at once in memory.
  EXPECT_FALSE(auth->auth_state().is_authenticated);
  const auto state = call("get_auth_state").text();
  // The logout reason is built with the status text, so a different status would give a different
  // reason.
  EXPECT_NE(state.find(R"("logout_reason":"refresh_token_failed_401 Unauthorized")"), std::string::npos) << state;
  EXPECT_NE(state.find(R"("tokens":null)"), std::string::npos) << state;
  // Waits again, so that any change the sign-out might have queued for the keyring has landed
  // before the comparison.
  auth->wait_for_credential_store();
  EXPECT_EQ(keyring->get(auth->keyring_service_name(), "refresh_token"), stored);
  // The keyring still holds a token, yet the refresh finds none: it works from the tokens in
  // memory and does not reload them.
  EXPECT_EQ(run(commands::refresh_token(endpoint, auth)), Result<void>(fail("No refresh token available")));
}

TEST_F(SessionsTest, TheSignInLinkAnswersItsOwnFailure) {
  auto bad = run(commands::handle_auth_callback("tolvex://auth/callback?access_token=a", auth));
  ASSERT_FALSE(bad);
  // No ": " in the message means that it is the failure's own text, with no outer context joined
  // in front.
  EXPECT_EQ(bad.error().message().find(": "), std::string::npos) << bad.error().message();
  // The page is not allowed to run this command at all, which is why the case above calls the body
  // directly.
  EXPECT_EQ(call("handle_auth_callback", R"({"callbackUrl":"tolvex://auth/callback"})"),
            Answer::error("Command handle_auth_callback not allowed by ACL"));
}

TEST_F(SessionsTest, SupportTicketsCarryTheirPartsAndTheBackendsRefusal) {
  // Runs before a log packager is managed on purpose: the missing service comes back as an error
  // answer and does not bring the program down.
  auto no_logs = call("cmd_submit_support_ticket", R"({"subject":"s","description":"d","tags":[]})");
  EXPECT_EQ(no_logs.text().rfind(R"("state() called before manage() for )", 0), 0u) << no_logs.text();
  auto packager = std::make_shared<tolvex::testing::FakeLogPackager>();
  app.manage<core::LogPackager>(packager);

  ASSERT_TRUE(service().set_ticket_fields(json::Array{json::Value(json::Object{
      {"id", json::Value(7)}, {"title", json::Value("Issue")},
      {"options", json::Value(json::Array{json::Value(json::Object{{"name", json::Value("Bug")},
                                                                   {"value", json::Value("bug")}})})}})}));
  EXPECT_EQ(call("cmd_get_ticket_fields"),
            Answer::json(R"([{"id":7,"title":"Issue","options":[{"name":"Bug","value":"bug"}]}])"));

  EXPECT_EQ(call("cmd_submit_support_ticket",
                 R"({"subject":"Desktop Report | x","description":"it broke","customFields":[{"id":7,"value":"bug"}],)"
                 R"("tags":["desktop_app","no_follow"]})"),
            Answer::null());
  auto sent = service().support_requests();
  ASSERT_TRUE(sent);
  const auto* first = (*sent->as_array())[0].as_object();
  EXPECT_EQ(*first->find("subject"), json::Value("Desktop Report | x"));
  EXPECT_EQ(*first->find("comment_body"), json::Value("it broke"));
  EXPECT_EQ(*first->find("file_name"), json::Value("2026-03-05-logs.zip"));
  // The custom fields travel as one string that holds JSON text, not as a nested array.
  EXPECT_EQ(*first->find("custom_fields"), json::Value(R"([{"id":7,"value":"bug"}])"));
  // The tags are an array with a single element, and that element is the JSON text of the whole
  // list.
  EXPECT_EQ(*first->find("tags"), json::Value(json::Array{json::Value(R"(["desktop_app","no_follow"])")}));
  // The page sent no user id, so this one was filled in on the way to the backend.
  EXPECT_EQ(first->find("user_id")->as_string()->empty(), false);

  script("POST", "/integrations/zendesk/requests", 400, R"({"error":"bad"})");
  // The status and the backend's body are both passed on to the page word for word.
  EXPECT_EQ(call("cmd_submit_support_ticket", R"({"subject":"s","description":"d","tags":[]})"),
            Answer::error(R"(API error: zendesk request failed (400 Bad Request): {"error":"bad"})"));
  script("GET", "/integrations/zendesk/ticket-fields", 500, "down");
  EXPECT_EQ(call("cmd_get_ticket_fields"),
            Answer::error("API error: get ticket fields failed (500 Internal Server Error): down"));
  // A failure to pack the logs is answered as it stands, without the "API error" prefix of the
  // backend failures.
  packager->archive = fail("no .log files found in /logs");
  EXPECT_EQ(call("cmd_submit_support_ticket", R"({"subject":"s","description":"d","tags":[]})"),
            Answer::error("no .log files found in /logs"));
}

TEST_F(SessionsTest, ACrashReportGoesToTheObjectStoreUnderItsKey) {
  auto packager = std::make_shared<tolvex::testing::FakeLogPackager>();
  app.manage<core::LogPackager>(packager);
  // The bytes are recognisable, so the object found in the store below can be matched to this
  // archive.
  packager->archive = core::LogArchive{.name = "2026-03-05-crash_logs.zip", .bytes = "PK-crash"};
  EXPECT_EQ(call("cmd_submit_crash_report"), Answer::null());
  // The packager was asked once, and for the crash archive.
  EXPECT_EQ(packager->kinds, (std::vector<core::LogArchiveKind>{core::LogArchiveKind::crash}));
  auto tagged = reports->tagged();
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0].level, core::ReportLevel::warning);
  ASSERT_EQ(tagged[0].text.rfind("Crash report uploaded: key=crash-reports/", 0), 0u) << tagged[0].text;
  // The key is known only from the report, so it is cut out of that text and then used to look up
  // the stored object.
  const std::string key = tagged[0].text.substr(std::string("Crash report uploaded: key=").size());
  auto stored = service().stored_object(key);
  // Two layers: whether the lookup worked, then whether an object exists under the key.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, "PK-crash");

  // A form without "key" is still posted; the report names it "unknown".
  ASSERT_TRUE(service().script(Script{
      .method = "POST",
      .path = "/crash-reports/generate-presigned-post",
      .replies = {ScriptedReply{.body_json = json::Value(json::Object{
                                    {"url", json::Value(service().https_base_url() + "/storage/upload")},
                                    {"fields", json::Value(json::Object{{"policy", json::Value("p")}})}})}}}));
  // The form scripted above points at this path, so its upload needs a canned 204 as well.
  script("POST", "/storage/upload", 204);
  EXPECT_EQ(call("cmd_submit_crash_report"), Answer::null());
  EXPECT_EQ(reports->tagged().back().text, "Crash report uploaded: key=unknown");

  script("POST", "/crash-reports/generate-presigned-post", 500, "down");
  auto refused = call("cmd_submit_crash_report");
  EXPECT_EQ(refused.text().rfind(R"("API error: presign failed: status=500 Internal Server Error url=)", 0), 0u)
      << refused.text();
  // Still the two reports from the uploads that worked; a refused form adds none.
  EXPECT_EQ(reports->tagged().size(), 2u);
}

// The device lists through the page: the synthetic "DEFAULT" microphone first;
// while recording, "DEFAULT" and an absent id both hand the recorder no device.
TEST_F(SessionsTest, TheMicrophoneListStartsWithDefaultAndDefaultMeansTheSystemOne) {
  recorder->set_audio_inputs({records::AudioDevice{.id = "m-1", .name = "Desk", .is_selected = false, .is_default = true}});
  // The device went in with is_selected false and comes out selected: nothing has been chosen yet,
  // so the system's default device is shown as the one in use.
  EXPECT_EQ(call("cmd_list_audio_inputs"),
            Answer::json(R"([{"id":"DEFAULT","name":"Default","isSelected":false,"isDefault":false},)"
                         R"({"id":"m-1","name":"Desk","isSelected":true,"isDefault":true}])"));
  // A recording must be running for the choices below to be handed to the recorder.
  start_with_session("s-d");
  EXPECT_EQ(call("cmd_set_audio_input", R"({"deviceId":"m-1"})"), Answer::null());
  EXPECT_EQ(recorder->selected_audio_input(), std::optional<std::optional<std::string>>("m-1"));
  for (const char* args : {R"({"deviceId":"DEFAULT"})", R"({})"}) {
    EXPECT_EQ(call("cmd_set_audio_input", args), Answer::null()) << args;
    // std::in_place builds an outer optional that holds an empty inner one: the recorder was
    // called, and with no device. A plain nullopt would mean that it was never called. Since "m-1"
    // was set before, a call that did nothing would also be caught.
    EXPECT_EQ(recorder->selected_audio_input(), std::optional<std::optional<std::string>>(std::in_place)) << args;
  }
}

// A quit while recording stops and saves first; a save that cannot hand the
// recording over leaves it Stopped, answers why and does not quit.
TEST_F(SessionsTest, TryQuitWhoseSaveFailsKeepsTheRecordingAndTheProgram) {
  // This fixture manages no uploads::UploadQueue, so there is nowhere to hand the saved recording
  // over to. The test that quits after queueing registers one first.
  start_with_session("s-q");
  auto answer = call("cmd_try_quit_while_recording", R"({"recordingName":"Standup"})");
  ASSERT_FALSE(answer.ok()) << answer.text();
  EXPECT_NE(answer.text().find("failed to enqueue recording"), std::string::npos) << answer.text();
  auto state = call("cmd_get_recording_state");
  EXPECT_EQ(state.text().rfind(R"({"Stopped":)", 0), 0u) << state.text();
  EXPECT_EQ(harness.ended_code(), std::nullopt);
}

// The upload queue over its store in the test's folder, with the probe at the
// local service's plain-HTTP port.
struct QueueCommandsTest : SessionsTest {
  std::shared_ptr<uploads::PersistentUploadQueue> queue;
  std::shared_ptr<tolvex::testing::FakeFrameUploader> uploader = std::make_shared<tolvex::testing::FakeFrameUploader>();

  void SetUp() override {
    // The base setup comes first: the queue needs its stores, its service port and the harness
    // runtime.
    SessionsTest::SetUp();
    auto online = std::make_shared<backend::OnlineStatusService>(
        "http://127.0.0.1:" + std::to_string(service().http_port()) + "/generate_204", [](bool) {});
    app.manage(online);
    auto opened = uploads::PersistentUploadQueue::open(
        *stores, {.events = app.events(), .runtime = harness.runtime(), .online_status = online, .reporter = reports});
    ASSERT_TRUE(opened) << opened.error().message();
    queue = *opened;
    // Registered under the concrete type only. A recording manager that has to hand over
    // recordings needs it under uploads::UploadQueue too, which the test concerned adds itself.
    app.manage(queue);
    app.manage<uploads::FrameUploader>(uploader);
  }
  // Builds a pending item with a fresh id and writes a small real file for it, so that tests can
  // tell whether a deletion touches the disk. The item is not in the queue until save_items is
  // called.
  records::QueueItem item(std::optional<std::string> session, const std::string& file) {
    records::QueueItem i;
    i.id = records::Uuid::new_v4();
    i.status.value = records::UploadStatus::Pending{};
    i.source = records::RecordingSource::consolidated(dir.path() / file);
    i.metadata.session_id = std::move(session);
    EXPECT_TRUE(platform::write_file_atomic(dir.path() / file, "audio"));
    return i;
  }
  std::vector<records::QueueItem> items() {
    auto all = harness.runtime().block_on(queue->get_all_items());
    // The outer layer is the runtime's answer, the inner one the store's. If either fails, the
    // test is marked failed and an empty list is returned, so nothing is read from a missing
    // value.
    EXPECT_TRUE(all && *all);
    return all && *all ? **all : std::vector<records::QueueItem>{};
  }
};

TEST_F(QueueCommandsTest, RetryTakesATrimmedUuidAndAnswersWhenItWasEnqueued) {
  auto one = item(std::nullopt, "one.m4a");
  ASSERT_TRUE(harness.runtime().block_on(queue->save_items({one})));
  // Inside the raw string, \n stays as a backslash and an n, which JSON then decodes to a newline.
  // The id therefore arrives with two spaces in front and a line break behind, and must be trimmed
  // before it parses.
  auto answer = call("cmd_retry_failed_upload", R"({"itemId":"  )" + one.id.to_string() + R"(\n"})");
  ASSERT_TRUE(answer.ok()) << answer.text();
  const std::string prefix = R"("retry enqueued for item )" + one.id.to_string() + " at ";
  EXPECT_EQ(answer.text().rfind(prefix, 0), 0u) << answer.text();
  // The time in the answer ends in a zero offset, so it is given in UTC.
  EXPECT_NE(answer.text().find("+00:00\""), std::string::npos) << answer.text();
  auto bad = call("cmd_retry_failed_upload", R"({"itemId":"nope"})");
  EXPECT_EQ(bad.text().rfind(R"("invalid uuid: )", 0), 0u) << bad.text();
  auto listed = call("cmd_get_upload_queue");
  EXPECT_NE(listed.text().find(R"("frames_pending":false)"), std::string::npos) << listed.text();
}

TEST_F(QueueCommandsTest, DeletingAPendingUploadWithdrawsItsWholeSession) {
  auto a = item("s-9", "a.m4a");
  auto b = item("s-9", "b.m4a");
  auto other = item(std::nullopt, "c.m4a");
  ASSERT_TRUE(harness.runtime().block_on(queue->save_items({a, b, other})));
  // A well-formed id that is not in the queue gets its own error, apart from text that is no UUID
  // at all. Neither changes the queue.
  const auto missing = records::Uuid::new_v4();
  EXPECT_EQ(call("cmd_delete_pending_upload", R"({"itemId":")" + missing.to_string() + R"("})"),
            Answer::error("item " + missing.to_string() + " not found in upload queue"));
  EXPECT_EQ(items().size(), 3u);
  EXPECT_FALSE(call("cmd_delete_pending_upload", R"({"itemId":"not-a-uuid"})").ok());

  EXPECT_EQ(call("cmd_delete_pending_upload", R"({"itemId":")" + a.id.to_string() + R"("})"), Answer::null());
  auto left = items();
  ASSERT_EQ(left.size(), 1u);
  // Only a's id was sent, but b shares session "s-9" and left the queue with it. The item without
  // a session is untouched.
  EXPECT_EQ(left[0].id, other.id);
  // The session is remembered as cancelled. value_or(false) turns a failure of the runtime into a
  // failed check.
  EXPECT_TRUE(harness.runtime().block_on(queue->is_cancelled("s-9")).value_or(false));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a.m4a"));
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "b.m4a"));  // only the deleted item's own files
  // Two items were withdrawn, but the session is deleted at the backend only once.
  EXPECT_EQ(logged("/sessions/s-9", "DELETE").size(), 1u);

  // Signed out: the backend is not asked.
  auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
  EXPECT_EQ(call("cmd_delete_recording_file_by_session_id", R"({"sessionId":"s-10"})"), Answer::null());
  EXPECT_TRUE(logged("/sessions/s-10", "DELETE").empty());
  // Cancelling is local: it is recorded although no request was sent and no queue item carried
  // this session.
  EXPECT_TRUE(harness.runtime().block_on(queue->is_cancelled("s-10")).value_or(false));
}

// The action the queue's next tick runs once it has nothing left to upload.
runtime::Awaitable<std::optional<uploads::PersistentUploadQueue::DrainAction>> next_drain_action(
    std::shared_ptr<uploads::PersistentUploadQueue> queue) {
  // take_drain_action is given the processing lock's guard, so the lock is taken first and stays
  // held while the action is removed. The queue is passed in by value, which keeps it alive while
  // the coroutine is suspended here.
  auto held = co_await queue->processing_lock();
  co_return queue->take_drain_action(held);
}

TEST_F(QueueCommandsTest, TryQuitWhileIdleQuitsOnceTheQueueHasDrained) {
  // The answer arrives at once, with nothing recorded and nothing queued; the exit itself is only
  // left with the queue as its drain action.
  EXPECT_EQ(call("cmd_try_quit_while_recording", R"({"recordingName":"Standup"})"), Answer::null());
  EXPECT_EQ(harness.ended_code(), std::nullopt) << "the exit waits for the queue's tick";
  auto action = harness.runtime().block_on(next_drain_action(queue));  // the runtime's answer, then the action
  ASSERT_TRUE(action.has_value() && action->has_value());
  (**action)();
  // The action starts the exit, and joining waits for the program loop to end, so the exit code is
  // settled before it is read.
  harness.join();
  EXPECT_EQ(harness.ended_code(), 0);
}

TEST_F(QueueCommandsTest, TryQuitWhileRecordingQueuesTheRecordingThenQuitsOnceDrained) {
  // Gives the recording manager a queue to hand the recording to, under the interface type.
  // Without it the save would fail and the quit would be called off.
  app.manage<uploads::UploadQueue>(queue);
  start_with_session("s-quit");
  EXPECT_EQ(call("cmd_try_quit_while_recording", R"({"recordingName":"Standup"})"), Answer::null());
  // The state is already back to idle when the command answers, so the recording was stopped and
  // handed over within the call.
  EXPECT_EQ(call("cmd_get_recording_state"), Answer::json(R"("Idle")"));
  auto queued = items();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].metadata.session_id, std::optional<std::string>("s-quit"));
  // Queueing the recording does not end the program; the exit still waits for the drain action run
  // below.
  EXPECT_EQ(harness.ended_code(), std::nullopt);
  auto action = harness.runtime().block_on(next_drain_action(queue));
  ASSERT_TRUE(action.has_value() && action->has_value());
  (**action)();
  harness.join();
  EXPECT_EQ(harness.ended_code(), 0);
}

}  // namespace
}  // namespace tolvex::commands
