// The item upload and the tick against the local service: one item end to
// end, the table of outcomes, and the faults (the service out of reach, a
// process killed during the merge and during the upload, concurrent edits
// against a running tick, one item's failed merge beside another's files).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <thread>

#include "records/settings.h"
#include "records/date_time.h"
#include "runtime/manual_clock.h"
#include "support/child_process.h"
#include "fixture.h"

// Runs single ticks of the upload queue through the fixture's stage and judges them by what is
// left behind: the stored items, the service's request log, the files on disk, captured log lines
// and events. A typical test adds an item with metadata for a session, clears the request log so
// that setup traffic does not count, and then runs the tick. The merge goes through a fake
// concatenator whose hook, failure and unreadable list the tests set. The crash tests start this
// same binary again as a child over the same data folder, kill it mid-tick, and reopen the folder
// to finish the upload.
extern char** environ;

namespace tolvex::uploads::testing {
namespace {

using records::QueueItem;
using records::RecordingSource;
using records::UploadStatus;
using tolvex::testing::Script;
using tolvex::testing::ScriptedReply;
using Type = records::UploadQueueErrorType;

std::string queue_time(std::chrono::system_clock::time_point t) {
  return records::format_queue_time(std::chrono::time_point_cast<std::chrono::nanoseconds>(t));
}

// Adds a temporary home folder and helpers for queued recordings. The members are public because
// the outcome table's callbacks reach them through a plain WorkerTest reference, which protected
// access would refuse.
class WorkerTest : public UploadFixture {
 public:
  void SetUp() override {
    // Static, so that the provider below reads it without a capture and holds no pointer into the
    // fixture. It is assigned anew for each test, as the temporary folder changes, and before the
    // base set-up, so that whatever is built there finds the home folder in place.
    static fs::path profile;
    profile = dir.path() / "home";
    records::set_profile_folder_provider([] { return profile; });
    UploadFixture::SetUp();
  }
  void TearDown() override {
    // The base is taken down first, while the home folder and the clock its objects may use are
    // still installed. The clock is reset here too, since a failed ASSERT can leave a test before
    // it does so itself.
    UploadFixture::TearDown();
    records::set_profile_folder_provider(nullptr);
    runtime::set_clock(nullptr);
  }

  // Writes into the folder whose segments the worker accepts for merging; a segment from elsewhere
  // is refused.
  fs::path recording(std::string_view name, std::string_view content) {
    const fs::path p = dir.path() / "rec" / name;
    write_file(p, content);
    return p;
  }
  records::RecordingMetadata metadata_for(std::optional<std::string> session) {
    records::RecordingMetadata m;
    m.session_id = std::move(session);
    // Half an hour is far below the 32,400 seconds at which an item expires. The times come from
    // the runtime's clock, so they follow a manual clock when one is installed.
    m.start_time = queue_time(runtime::clock().utc_now() - std::chrono::minutes(30));
    m.end_time = queue_time(runtime::clock().utc_now() - std::chrono::minutes(1));
    return m;
  }
  // Returns a copy as of now, so a result taken before a tick does not show what the tick changed.
  // An empty result means the item has left the list, which is how the tests see it finished.
  std::optional<QueueItem> stored_item(const records::Uuid& id) {
    for (auto& item : stage->items()) {
      if (item.id == id) return item;
    }
    return std::nullopt;
  }
  bool logged_line(std::string_view part) {
    for (const auto& line : logs.lines()) {
      if (line.find(part) != std::string::npos) return true;
    }
    return false;
  }
  fs::path kept_by_default(const fs::path& file) { return records::default_recording_location() / file.filename(); }
};

TEST_F(WorkerTest, OneItemEndToEnd) {
  ASSERT_TRUE(service().keep_object_digests_only(true));
  const std::string session = new_session();
  const auto first = recording("seg-1.m4a", std::string(300'000, 'a'));
  const auto last = recording("seg-2.m4a", std::string(200'000, 'b'));
  auto metadata = metadata_for(session);
  metadata.user_set_title = "Weekly sync";
  // The final name gives the merged file its new name, Weekly sync.m4a, whose absence is checked
  // at the end.
  metadata.final_filename = "Weekly sync";
  metadata.calendar_event_id = "cal-7";
  auto item = stage->add(RecordingSource::segmented({first, last}), metadata);
  ASSERT_TRUE(service().clear_requests());
  core::testing::EventRecorder updates(stage->app.events(), std::string(kQueueUpdatedEvent));
  core::testing::EventRecorder item_updates(stage->app.events(), std::string(kItemUpdatedEvent));
  core::testing::EventRecorder progress(stage->app.events(), std::string(kItemProgressEvent));

  ASSERT_TRUE(stage->tick());

  // The merge ran once into the item's own merged file; its segments are gone.
  ASSERT_EQ(stage->concatenator->calls.size(), 1u);
  EXPECT_EQ(stage->concatenator->calls[0], (std::vector<fs::path>{first, last}));
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(last));
  // Session state first, then the title, then presign, upload, registration, end.
  auto sent = logged("");
  std::vector<std::string> steps;
  for (const auto& r : sent) steps.push_back(r.method + " " + r.path());
  // The title goes out before the upload, and the session is ended after the registration; a
  // session ended earlier would make a later attempt skip the upload.
  EXPECT_THAT(steps, ::testing::ElementsAre("HEAD /generate_204", "GET /sessions/" + session, "PATCH /sessions/" + session,
                                            "POST /recordings/generate-presigned-post", "POST /storage/upload",
                                            "POST /recordings", "PATCH /sessions/" + session));
  EXPECT_EQ(sent[1].target, "/sessions/" + session + "?include_summary_fields=false");
  EXPECT_EQ(sent[2].body, R"({"title":"Weekly sync"})");
  const auto presigned = sent[3].target;
  const std::size_t name_at = presigned.find("recording_filename=");
  ASSERT_NE(name_at, std::string::npos);
  // The text recording_filename= has 19 characters; what follows is a 26-character id and the four
  // of .m4a.
  const std::string object_name = presigned.substr(name_at + 19);
  EXPECT_EQ(object_name.size(), 26u + 4u);
  EXPECT_TRUE(object_name.ends_with(".m4a")) << object_name;
  const std::string recording_id = object_name.substr(0, 26);
  // The id in the object's name is the one registered, which ties the stored file to its
  // recording. The calendar event set above is not in this first form.
  EXPECT_EQ(sent[5].body, R"({"session_id":")" + session + R"(","id":")" + recording_id + R"(","start_time":")" +
                              *metadata.start_time + R"(","end_time":")" + *metadata.end_time + R"("})");
  EXPECT_EQ(sent[6].body, R"({"state":"ended","end_time":")" + *metadata.end_time + R"("})");
  auto ended = service().session(session);
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["state"], json::Value("ended"));

  // The stored object is the merged file, whole; the presign answer's key
  // (among the upload's fields) names it.
  const std::string body = sent[4].body;
  const std::size_t key_at = body.find("name=\"key\"\r\n\r\n");
  ASSERT_NE(key_at, std::string::npos);
  // The matched text is 14 characters long: ten for name="key" and four for the two line ends. The
  // key runs from there to the next line end.
  const std::string object_key = body.substr(key_at + 14, body.find("\r\n", key_at + 14) - key_at - 14);
  auto digest = service().stored_object_digest(object_key);
  ASSERT_TRUE(digest && digest->has_value());
  EXPECT_EQ((*digest)->size, 500'000u);
  const fs::path expected = dir.path() / "expected.m4a";
  write_file(expected, std::string(300'000, 'a') + std::string(200'000, 'b'));
  EXPECT_EQ((*digest)->sha256, sha256_of(expected));
  EXPECT_EQ((*digest)->file_name, object_name);

  // The recording was registered; the list is empty; the file, uploaded and
  // not kept by the user, is gone, as is the renamed file.
  EXPECT_TRUE(stage->items().empty());
  EXPECT_FALSE(fs::exists(dir.path() / "rec" / "Weekly sync.m4a"));
  EXPECT_EQ(stage->tags->session_tag(dir.path() / "rec" / ("merged-" + item.id.to_string() + ".m4a")),
            std::optional<std::string>(session));
  EXPECT_TRUE(logged_line("successfully created recording: " + recording_id));
  auto registered = service().recording(recording_id);
  ASSERT_TRUE(registered) << registered.error().message();

  // Events: the item uploading, then completed; the list with it, then empty.
  auto item_events = item_updates.drain();
  ASSERT_EQ(item_events.size(), 2u);
  EXPECT_NE(item_events[0].find(R"("status":"Uploading")"), std::string::npos) << item_events[0];
  EXPECT_NE(item_events[1].find(R"("status":"Completed")"), std::string::npos) << item_events[1];
  auto list_events = updates.drain();
  // Two list events: one while the item is still in the list and one after its removal, with none
  // for the progress steps.
  ASSERT_EQ(list_events.size(), 2u);
  EXPECT_NE(list_events[0].find(item.id.to_string()), std::string::npos);
  EXPECT_EQ(list_events[1], "[]");
  auto steps_of_progress = progress.drain();
  ASSERT_FALSE(steps_of_progress.empty());
  // The closing brace in the pattern makes sure that the number ends there and that it is the
  // payload's last key.
  EXPECT_NE(steps_of_progress.back().find(R"("uploadProgress":100})"), std::string::npos);
  EXPECT_NE(steps_of_progress.back().find(R"("status":"Uploading")"), std::string::npos);
}

// One row of the outcome table.
struct Outcome {
  const char* name;
  std::vector<Script> scripts;
  // Runs after the item is queued, so it can change the stored item as well as the service and the
  // fakes; rows that need no more than a scripted reply leave it empty.
  std::function<void(WorkerTest&, QueueItem&)> arrange;  // before the tick
  int ticks = 1;
  enum class Stored { removed, pending, failed } stored = Stored::removed;
  std::optional<Type> failed_type;
  std::uint32_t retry_count = 0;
  std::string log;  // a part of the line the outcome logs
  // The value stays means the original path; kept_by_default means moved, with its content, to the
  // default recording folder; deleted means in neither place.
  enum class File { stays, kept_by_default, deleted } file = File::stays;
};

TEST_F(WorkerTest, OutcomeTable) {
  const std::string expired_post =
      "<Error><Code>AccessDenied</Code><Message>Invalid according to Policy: Policy expired.</Message></Error>";
  std::vector<Outcome> cases;
  // A refused request leaves the item in the list as failed with one attempt counted, and its file
  // in place for the next tick.
  cases.push_back({.name = "presign refused 403",
                   .scripts = {{.method = "POST", .path = "/recordings/generate-presigned-post", .replies = {{.status = 403}}}},
                   .stored = Outcome::Stored::failed,
                   .failed_type = Type::UploadRecordingRequestFailed,
                   .retry_count = 1,
                   .log = "Upload Queue Error: generate_presigned_post failed: presign failed: status=403 Forbidden"});
  cases.push_back({.name = "presign 503",
                   .scripts = {{.method = "POST", .path = "/recordings/generate-presigned-post", .replies = {{.status = 503}}}},
                   .stored = Outcome::Stored::failed,
                   .failed_type = Type::UploadRecordingRequestFailed,
                   .retry_count = 1,
                   .log = "presign failed: status=503 Service Unavailable"});
  cases.push_back({.name = "storage 503",
                   .scripts = {{.method = "POST", .path = "/storage/upload", .replies = {{.status = 503, .body = "slow down"}}}},
                   .stored = Outcome::Stored::failed,
                   .failed_type = Type::UploadRecordingRequestFailed,
                   .retry_count = 1,
                   .log = "Upload Queue Error: s3 upload failed: s3 upload failed: status=503 Service Unavailable body=slow down"});
  // A recording that is too small stays too small, so the item is dropped at once instead of being
  // tried again; the file is moved to the default folder and not lost.
  cases.push_back({.name = "storage 400 EntityTooSmall",
                   .scripts = {{.method = "POST", .path = "/storage/upload",
                                .replies = {{.status = 400, .body = "<Error><Code>EntityTooSmall</Code></Error>"}}}},
                   .log = "because: s3 upload failed with EntityTooSmall (discarding): s3 upload failed: status=400",
                   .file = Outcome::File::kept_by_default});
  // One scripted 403 meets the first tick. The second tick asks for a new presign and gets the
  // service's own answer, so the item ends uploaded and removed, with its file deleted.
  cases.push_back({.name = "storage 403 expired post, then a new presign succeeds",
                   .scripts = {{.method = "POST", .path = "/storage/upload", .replies = {{.status = 403, .body = expired_post}}}},
                   .ticks = 2,
                   .log = "s3 upload failed: status=403 Forbidden body=" + expired_post,
                   .file = Outcome::File::deleted});
  // The 422 sends the registration on to its second form, the 409 there calls for a lookup, and
  // both lookups find nothing; the conflict then cannot be taken as success.
  cases.push_back({.name = "registration 422 then 409 with two failed lookups",
                   .scripts = {{.method = "POST", .path = "/recordings", .replies = {{.status = 422}, {.status = 409}}},
                               {.method = "GET", .path = "/recordings/*", .replies = {{.status = 404, .count = 2}}}},
                   .stored = Outcome::Stored::failed,
                   .failed_type = Type::UploadRecordingRequestFailed,
                   .retry_count = 1,
                   .log = "create_recording failed: create_recording 409 conflict but verification failed: get recording "
                          "failed: status=404 Not Found"});
  // The session is seeded again under the same id, now ended. The item is dropped without an
  // upload, so its file has to survive in the default folder.
  cases.push_back({.name = "session already ended",
                   .arrange = [](WorkerTest& t, QueueItem& item) {
                     ASSERT_TRUE(t.service().seed_session(json::Object{{"id", *item.metadata.session_id},
                                                                       {"user_id", t.user_id()},
                                                                       {"state", "ended"}}));
                   },
                   .log = "already ended on backend \u2014 skipping upload to avoid reprocessing",
                   .file = Outcome::File::kept_by_default});
  // A deferral is not a failure: the item stays pending with a retry count of 0 and its file
  // untouched.
  cases.push_back({.name = "frames pending",
                   .arrange = [](WorkerTest& t, QueueItem& item) { t.stage->frames->pending_frames.insert(*item.metadata.session_id); },
                   .stored = Outcome::Stored::pending,
                   .log = "[process_next_item_in_queue] Upload Deferred: UploadQueueError { error_type: Defer, "
                          "error_reason: \"pending frames exist for session "});
  // Deleting the session means the user wants the recording gone, so the file is not kept in the
  // default folder either.
  cases.push_back({.name = "cancelled",
                   .arrange = [](WorkerTest& t, QueueItem& item) {
                     t.stage->run(t.stage->queue->cancel_session(*item.metadata.session_id));
                   },
                   .log = " (session deleted by user)",
                   .file = Outcome::File::deleted});
  cases.push_back({.name = "expired at 32,400 s",
                   .arrange = [](WorkerTest& t, QueueItem& item) {
                     // The manual clock starts at the present time and moves when it is advanced,
                     // so the age is exact to the second.
                     auto clock = std::make_shared<runtime::ManualClock>(runtime::clock().utc_now(),
                                                                         runtime::clock().monotonic_now());
                     // The start time is set to the manual clock's own reading, so the item's age
                     // is 0 when the clock is installed; metadata_for had made it 30 minutes old.
                     PersistentUploadQueue::Change start_now = [&](std::vector<QueueItem>& items) {
                       items[0].metadata.start_time = queue_time(clock->utc_now());
                       return true;
                     };
                     ASSERT_TRUE(t.stage->run(t.stage->queue->edit(start_now)));
                     runtime::set_clock(clock);
                     // At 32,399 s the age test passes: the attempt goes on
                     // (to a deferral, so that nothing is sent).
                     clock->advance(std::chrono::seconds(32'399));
                     t.stage->frames->pending_frames.insert(*item.metadata.session_id);
                     ASSERT_TRUE(t.stage->tick());
                     EXPECT_TRUE(t.logged_line("Upload Deferred"));
                     t.stage->frames->pending_frames.clear();
                     // The last second makes it 32,400, and the tick in the table's loop finds the
                     // item expired.
                     clock->advance(std::chrono::seconds(1));
                   },
                   .log = "Expired upload item ",
                   .file = Outcome::File::kept_by_default});
  // With three attempts behind it the item is given up before a fourth: it leaves the list and its
  // recording goes to the default folder.
  cases.push_back({.name = "retry cap",
                   .arrange = [](WorkerTest& t, QueueItem&) {
                     PersistentUploadQueue::Change three = [](std::vector<QueueItem>& items) {
                       items[0].retry_count = 3;
                       return true;
                     };
                     ASSERT_TRUE(t.stage->run(t.stage->queue->edit(three)));
                   },
                   .log = "because: Failed to upload recording after three attempts. Ending session: Some(\"",
                   .file = Outcome::File::kept_by_default});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(service().clear_scripts());
    for (const auto& s : c.scripts) ASSERT_TRUE(service().script(s));
    // The rows reuse the name take.m4a, so a copy kept by an earlier row would be taken for this
    // row's.
    fs::remove_all(records::default_recording_location());
    const std::string session = new_session();
    const auto file = recording("take.m4a", "recorded audio bytes");
    auto item = stage->add(RecordingSource::consolidated(file), metadata_for(session));
    if (c.arrange) c.arrange(*this, item);
    ASSERT_TRUE(service().clear_requests());
    for (int i = 0; i < c.ticks; ++i) ASSERT_TRUE(stage->tick());
    runtime::set_clock(nullptr);

    auto stored = stored_item(item.id);
    switch (c.stored) {
      case Outcome::Stored::removed:
        EXPECT_FALSE(stored.has_value());
        break;
      case Outcome::Stored::pending:
        ASSERT_TRUE(stored);
        EXPECT_TRUE(std::holds_alternative<UploadStatus::Pending>(stored->status.value));
        EXPECT_EQ(stored->retry_count, c.retry_count);
        break;
      case Outcome::Stored::failed: {
        ASSERT_TRUE(stored);
        const auto* failed = std::get_if<UploadStatus::Failed>(&stored->status.value);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->error.error_type, *c.failed_type);
        EXPECT_EQ(failed->error.resolved_session_id, std::optional<std::string>(session));
        EXPECT_EQ(stored->retry_count, c.retry_count);
        break;
      }
    }
    EXPECT_TRUE(logged_line(c.log)) << ::testing::PrintToString(logs.lines());
    switch (c.file) {
      case Outcome::File::stays:
        EXPECT_TRUE(fs::exists(file));
        break;
      case Outcome::File::kept_by_default:
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_file(kept_by_default(file)), "recorded audio bytes");
        break;
      case Outcome::File::deleted:
        EXPECT_FALSE(fs::exists(file));
        EXPECT_FALSE(fs::exists(kept_by_default(file)));
        break;
    }
    // Clean slate for the next row.
    PersistentUploadQueue::Change clear = [](std::vector<QueueItem>& items) {
      items.clear();
      return true;
    };
    ASSERT_TRUE(stage->run(stage->queue->edit(clear)));
    fs::remove_all(dir.path() / "rec");
  }
}

// A retry repeats presign and upload but keeps the recording's id, so a registration that did
// reach the service is not made again under a second id.
TEST_F(WorkerTest, ARetryRegistersUnderTheSameIdAndTheExpiredPostAsksANewPresign) {
  // Both forms of the first tick's registration are refused; the third post meets no script and
  // succeeds.
  ASSERT_TRUE(service().script({.method = "POST", .path = "/recordings", .replies = {{.status = 500}, {.status = 500}}}));
  const std::string session = new_session();
  auto item = stage->add(RecordingSource::consolidated(recording("take.m4a", "bytes")), metadata_for(session));
  ASSERT_TRUE(stage->tick());
  auto failed = stored_item(item.id);
  // The id was stored with the item although the attempt failed; the next tick has to find it
  // there.
  ASSERT_TRUE(failed && failed->recording_id);
  // Storage took the bytes, but the mark is still off after the failed registration, so the second
  // tick uploads again.
  EXPECT_FALSE(failed->recording_uploaded);
  ASSERT_TRUE(stage->tick());
  EXPECT_FALSE(stored_item(item.id));
  auto posts = logged("/recordings", "POST");
  ASSERT_EQ(posts.size(), 3u);  // first form 500, second form 500, then the first form again
  for (const auto& p : posts) EXPECT_NE(p.body.find(R"("id":")" + *failed->recording_id + "\""), std::string::npos);
  // One per tick: the first tick's presigned post is not used again.
  EXPECT_EQ(logged("/recordings/generate-presigned-post", "POST").size(), 2u);
}

TEST_F(WorkerTest, AnItemWithoutSessionGetsOneOrFailsWithTheCreationUrl) {
  // The creation refused: nothing is uploaded.
  ASSERT_TRUE(service().script({.method = "POST", .path = "/sessions", .replies = {{.status = 500}}}));
  auto metadata = metadata_for(std::nullopt);
  // The offline id takes the place of the missing session: it is sent as the meeting id when one
  // is created, and the error text repeats it.
  metadata.offline_id = "offline-00000000-0000-4000-8000-000000000001";
  auto item = stage->add(RecordingSource::consolidated(recording("t.m4a", "x")), metadata);
  ASSERT_TRUE(stage->tick());
  auto failed = stored_item(item.id);
  ASSERT_TRUE(failed);
  const auto& error = std::get<UploadStatus::Failed>(failed->status.value).error;
  EXPECT_EQ(error.error_type, Type::GeneralError);
  EXPECT_EQ(error.error_reason, "session_id not found: create-session failed url=" + service().https_base_url() +
                                    "/sessions meeting_id=" + *metadata.offline_id + " item_id=" + item.id.to_string() +
                                    " offline_id=Some(\"" + *metadata.offline_id + "\")");
  EXPECT_EQ(stage->frames->resolved_ids, (std::vector<std::string>{*metadata.offline_id}));
  EXPECT_TRUE(logged("/storage/upload").empty());
  // Next time the session is made, stored with the item, and used.
  ASSERT_TRUE(stage->tick());
  EXPECT_FALSE(stored_item(item.id));
  auto created = logged("/sessions", "POST");
  ASSERT_EQ(created.size(), 2u);
  // The title t is the recording's file name without its extension, as the metadata has no title
  // of its own.
  EXPECT_EQ(created[1].body, R"({"title":"t","meeting_id":")" + *metadata.offline_id +
                                 R"(","meeting_platform":"desktop","creation_reason":"desktop_app"})");
  EXPECT_EQ(logged("/storage/upload", "POST").size(), 1u);
}

TEST_F(WorkerTest, AnItemWaitsForItsOwnerAndAnUnownedOneBecomesTheSignedInUsers) {
  const std::string other = "2002";
  ASSERT_TRUE(service().seed_user(json::Object{{"id", other}, {"billing_account", json::Object{{"plan", "free"}}},
                                               {"email", "two@example.com"}, {"gdpr", false}}));
  const std::string others_session = "sess-other-" + records::Uuid::new_v4().to_string().substr(0, 8);
  ASSERT_TRUE(service().seed_session(json::Object{{"id", others_session}, {"user_id", other}, {"state", "pending"}}));
  const auto others_file = recording("other.m4a", "theirs");
  const auto unowned_file = recording("unowned.m4a", "old");
  // Queued ahead of the unowned item, which must not be held up by it.
  auto others = stage->add(RecordingSource::consolidated(others_file), metadata_for(others_session), other);
  auto unowned = stage->add(RecordingSource::consolidated(unowned_file), metadata_for(new_session()));

  // Signed in as the default user: only the unowned item goes up; the other
  // user's waits, with its file, however often the tick runs.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stage->tick());
  EXPECT_FALSE(stored_item(unowned.id));
  EXPECT_EQ(logged("/storage/upload", "POST").size(), 1u);
  auto waiting = stored_item(others.id);
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(std::holds_alternative<UploadStatus::Pending>(waiting->status.value));
  EXPECT_EQ(waiting->owner, other);
  // Waiting for the owner is not an attempt; otherwise three ticks would have used up the retries.
  EXPECT_EQ(waiting->retry_count, 0u);
  EXPECT_TRUE(fs::exists(others_file));
  EXPECT_TRUE(logged("/sessions/" + others_session).empty());

  // Signed out: nothing goes up either. Once its owner signs in, it does.
  stage->auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
  ASSERT_TRUE(stage->tick());
  EXPECT_TRUE(stored_item(others.id));
  auto tokens = service().mint_tokens(other);
  ASSERT_TRUE(tokens) << tokens.error().message();
  stage->sign_in({.access_token = tokens->access_token, .refresh_token = tokens->refresh_token});
  ASSERT_EQ(stage->auth->current_user().value_or(records::ApiUser{}).id, other);
  ASSERT_TRUE(stage->tick());
  EXPECT_FALSE(stored_item(others.id));
  EXPECT_EQ(logged("/storage/upload", "POST").size(), 2u);
}

TEST_F(WorkerTest, AnUnownedItemIsClaimedByTheUserSignedInWhenItIsPicked) {
  // The creation refused: the item stays, failed, and now names its user, so
  // a later sign-in of someone else leaves it alone.
  ASSERT_TRUE(service().script({.method = "POST", .path = "/sessions", .replies = {{.status = 500}}}));
  auto metadata = metadata_for(std::nullopt);
  metadata.offline_id = "offline-00000000-0000-4000-8000-000000000002";
  auto item = stage->add(RecordingSource::consolidated(recording("c.m4a", "x")), metadata);
  ASSERT_TRUE(stage->tick());
  auto claimed = stored_item(item.id);
  ASSERT_TRUE(claimed);
  // The owner is written before the session is created, or the refusal would have left the item
  // unowned.
  EXPECT_EQ(claimed->owner, user_id());
}

TEST_F(WorkerTest, OutOfReachTheTickTouchesNothingButTheQuitActionStillRuns) {
  ServiceAccess closed = access();
  // The probe address has nothing listening, so the connection check fails while the rest of the
  // access still points at the running service; a request sent regardless would be logged.
  closed.probe_url = "http://127.0.0.1:1/generate_204";
  // The old stage has to let go of the data folder before a new one opens it.
  stage.reset();
  stage = std::make_unique<UploadStage>(closed, dir.path() / "data");
  const auto file = recording("t.m4a", "x");
  (void)stage->add(RecordingSource::consolidated(file), metadata_for(new_session()));
  const std::string before = read_file(dir.path() / "data" / "uploads.dat");
  core::testing::EventRecorder updates(stage->app.events(), std::string(kQueueUpdatedEvent));
  ASSERT_TRUE(service().clear_requests());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(stage->tick());
  EXPECT_TRUE(logged("").empty());
  EXPECT_EQ(read_file(dir.path() / "data" / "uploads.dat"), before);
  EXPECT_TRUE(updates.drain().empty());
  EXPECT_TRUE(fs::exists(file));

  // The quit action waits for an empty list, and then runs offline and signed out.
  bool quit = false;
  // The flag is captured by reference and is set when the action runs, so it has to outlive the
  // ticks below.
  stage->run(stage->queue->push_drain_action([&] { quit = true; }));
  ASSERT_TRUE(stage->tick());
  EXPECT_FALSE(quit);
  PersistentUploadQueue::Change clear = [](std::vector<QueueItem>& items) {
    items.clear();
    return true;
  };
  ASSERT_TRUE(stage->run(stage->queue->edit(clear)));
  stage->auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
  ASSERT_TRUE(stage->tick());
  EXPECT_TRUE(quit);
}

TEST_F(WorkerTest, AFailedMergeNeverTouchesAnotherItemsFiles) {
  ASSERT_TRUE(service().keep_object_digests_only(false));
  const std::string session = new_session();
  const auto a1 = recording("a-1.m4a", "A one");
  const auto a2 = recording("a-2.m4a", "A two");
  const auto b1 = recording("b-1.m4a", "B one");
  // A file with the plain name merged.m4a belongs to no item; merge names that carry an item's id
  // keep the items apart.
  const auto plain = recording("merged.m4a", "an old merge of nobody's");
  auto a = stage->add(RecordingSource::segmented({a1, a2}), metadata_for(session));
  auto b = stage->add(RecordingSource::segmented({b1}), metadata_for(new_session()));
  const auto b_merged = recording("merged-" + b.id.to_string() + ".m4a", "B merged earlier");
  stage->concatenator->failure = "[M4aConcatenator] cannot read segments";
  ASSERT_TRUE(stage->tick());  // A: older, picked first

  EXPECT_TRUE(logged_line("[upload_queue] m4a merge failed, uploading last segment only: [M4aConcatenator] cannot read"));
  // B's files, and a merge of nobody's, are as they were.
  for (const auto& path : {b1, plain, b_merged}) EXPECT_TRUE(fs::exists(path)) << path;
  EXPECT_EQ(read_file(b_merged), "B merged earlier");
  EXPECT_EQ(read_file(plain), "an old merge of nobody's");
  const auto b_item = stored_item(b.id);
  ASSERT_TRUE(b_item);
  // The earlier merge lies under the very name B's would get, yet B keeps its segment list: a file
  // on disk alone does not turn an item into a merged one.
  EXPECT_EQ(b_item->source, RecordingSource::segmented({b1}));
  // A's last segment is what went up; its first, which never reached the
  // service, is kept where recordings are kept.
  EXPECT_FALSE(stored_item(a.id));
  auto upload = logged("/storage/upload", "POST");
  ASSERT_EQ(upload.size(), 1u);
  const std::string& body = upload[0].body;
  const std::size_t key_at = body.find("name=\"key\"\r\n\r\n");
  ASSERT_NE(key_at, std::string::npos);
  const std::string key = body.substr(key_at + 14, body.find("\r\n", key_at + 14) - key_at - 14);
  auto object = service().stored_object(key);
  ASSERT_TRUE(object && object->has_value());
  EXPECT_EQ(**object, "A two");
  EXPECT_FALSE(fs::exists(a2));
  EXPECT_EQ(read_file(kept_by_default(a1)), "A one");
}

// The merge joins only the program's own recordings; a segment it could not
// read is kept, never deleted with the merged ones.
TEST_F(WorkerTest, AnUnreadableSegmentIsKeptAndAPathOutsideTheRecordingsFoldersIsLeftAlone) {
  const std::string session = new_session();
  const auto first = recording("s-1.m4a", "one");
  const auto broken = recording("s-2.m4a", "cut off");
  const auto last = recording("s-3.m4a", "three");
  const fs::path elsewhere = dir.path() / "elsewhere" / "notes.m4a";
  write_file(elsewhere, "not a recording of ours");
  stage->concatenator->unreadable = {broken};
  stage->add(RecordingSource::segmented({first, elsewhere, broken, last}), metadata_for(session));
  ASSERT_TRUE(stage->tick());

  ASSERT_EQ(stage->concatenator->calls.size(), 1u);
  // The refused path is dropped before the merge, while the unreadable file is passed on, since
  // reading is what finds it out.
  EXPECT_EQ(stage->concatenator->calls[0], (std::vector<fs::path>{first, broken, last}));
  EXPECT_TRUE(logged_line("[upload_queue] refusing segment " + elsewhere.string()));
  EXPECT_EQ(read_file(elsewhere), "not a recording of ours");
  EXPECT_FALSE(fs::exists(first));
  EXPECT_FALSE(fs::exists(last));
  EXPECT_TRUE(logged_line("[upload_queue] the merge could not read segment " + broken.string()));
  // Its audio is not in the uploaded merge, so this file must not be lost.
  EXPECT_EQ(read_file(kept_by_default(broken)), "cut off");
}

TEST_F(WorkerTest, FiftyConcurrentEditsAgainstARunningTickLoseNothing) {
  const std::string session = new_session();
  // Two segments lead to a merge, and the merge's hook is where the test holds the tick.
  auto uploading = stage->add(RecordingSource::segmented({recording("u-1.m4a", "u1"), recording("u-2.m4a", "u2")}),
                              metadata_for(session));
  std::vector<QueueItem> others;
  // These files are never written: the tick takes one item, the uploading one, so nothing needs to
  // open them.
  for (int i = 0; i < 25; ++i) {
    records::RecordingMetadata m;
    m.start_time = queue_time(runtime::clock().utc_now());
    others.push_back(stage->add(RecordingSource::consolidated(dir.path() / ("o" + std::to_string(i))), m));
  }
  // Make every other item younger than the uploading one, so the tick picks it.
  PersistentUploadQueue::Change older = [&](std::vector<QueueItem>& items) {
    // 1 against 2 is enough, as the smaller value counts as older; times taken from the clock
    // could be equal.
    for (auto& i : items) i.created_at = i.id == uploading.id ? 1 : 2;
    return true;
  };
  ASSERT_TRUE(stage->run(stage->queue->edit(older)));

  std::mutex mutex;
  std::condition_variable cv;
  bool merging = false;
  bool release = false;
  // Reports that the merge has begun, then blocks the tick inside it until release is set. Waiting
  // gives up the mutex, so the test can take it.
  stage->concatenator->during = [&] {
    std::unique_lock lock(mutex);
    merging = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  };
  auto tick = stage->harness.runtime().spawn(stage->worker->process_next_item_in_queue());
  {
    std::unique_lock lock(mutex);
    // The edits start once the tick is inside the merge. The time limit turns a merge that never
    // begins into a failure instead of a hang.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return merging; }));
  }
  std::vector<runtime::Task<bool>> edits;
  // A coroutine lambda's captures live in the lambda object, not in the coroutine, so both lambdas
  // must outlive the tasks, which are waited for below. The number n is a parameter and is copied
  // into the coroutine.
  auto add_one = [&](int n) -> runtime::Awaitable<bool> {
    auto added = co_await stage->queue->add_item(RecordingSource::consolidated(dir.path() / ("n" + std::to_string(n))), {}, std::nullopt);
    co_return added.has_value();
  };
  auto rename_one = [&](int n) -> runtime::Awaitable<bool> {
    auto renamed = co_await stage->queue->rename_item(others[static_cast<std::size_t>(n)].id, "title " + std::to_string(n));
    co_return renamed.has_value();
  };
  for (int n = 0; n < 25; ++n) {
    edits.push_back(stage->harness.runtime().spawn(add_one(n)));
    edits.push_back(stage->harness.runtime().spawn(rename_one(n)));
    // By now 13 pairs, 26 edits, have been started against the held merge; the other 24 follow
    // after the release.
    if (n == 12) {
      std::lock_guard lock(mutex);
      release = true;  // the rest run beside the tick's own writes
      cv.notify_all();
    }
  }
  for (auto& e : edits) {
    auto done = e.wait_blocking();
    ASSERT_TRUE(done && *done);
  }
  auto ticked = tick.wait_blocking();
  ASSERT_TRUE(ticked && *ticked);

  auto items = stage->items();
  EXPECT_EQ(items.size(), 50u);  // 25 others + 25 added; the uploaded item gone
  std::set<std::string> titles;
  std::size_t added = 0;
  for (const auto& i : items) {
    EXPECT_NE(i.id, uploading.id);
    // The 25 titles differ, so the set's size shows that no rename was overwritten by a write of
    // an older list.
    if (i.metadata.user_set_title) titles.insert(*i.metadata.user_set_title);
    if (std::get<fs::path>(i.source.value).filename().string().starts_with("n")) ++added;
  }
  EXPECT_EQ(titles.size(), 25u);
  EXPECT_EQ(added, 25u);
}

// The second process of the crash tests: one tick over the given data folder
// that ends its own process with SIGKILL in the middle (skipped unless
// started by the crash test).
TEST(UploadCrashChild, EndsItsProcessDuringItsTick) {
  // The variable is set by the crash test for its child; in an ordinary run of the binary this
  // test skips itself.
  const char* mode = std::getenv("TOLVEX_UPLOAD_CHILD");
  if (mode == nullptr) GTEST_SKIP() << "only run by the crash tests";
  ServiceAccess access{.base_url = std::getenv("TOLVEX_UPLOAD_CHILD_BASE"),
                       .http_port = static_cast<std::uint16_t>(std::atoi(std::getenv("TOLVEX_UPLOAD_CHILD_HTTP"))),
                       .ca_file = std::getenv("TOLVEX_UPLOAD_CHILD_CA"),
                       .tokens = {.access_token = std::getenv("TOLVEX_UPLOAD_CHILD_ACCESS"),
                                  .refresh_token = std::getenv("TOLVEX_UPLOAD_CHILD_REFRESH")}};
  UploadStage stage(access, std::getenv("TOLVEX_UPLOAD_CHILD_DATA"));
  std::optional<std::uint32_t> listening;
  if (std::string_view(mode) == "merge") {
    // SIGKILL cannot be caught, so no destructor or flush gets a chance to tidy up, as in a real
    // crash.
    stage.concatenator->during = [] { std::raise(SIGKILL); };
  } else {
    // Kills at the first progress of 50 or more, not at exactly 50, since the steps need not land
    // on it. A payload without the number counts as 0.
    auto id = stage.app.events().listen(kItemProgressEvent, [](const host::Event& e) {
      auto payload = json::parse(e.payload);
      if (payload && (*payload)["uploadProgress"].as_u64().value_or(0) >= 50) std::raise(SIGKILL);
    });
    ASSERT_TRUE(id);
  }
  (void)stage.tick();
  // Reached if the signal never came; the child then ends with an ordinary exit status and the
  // parent's comparison fails.
  FAIL() << "the tick was meant to end the process";
}

class CrashTest : public WorkerTest {
 protected:
  // Runs the child's tick over the stage's data folder; its exit status.
  std::optional<int> run_child(std::string_view mode) {
    stage.reset();  // the child is the only process on the store now
    std::vector<std::string> env;
    // The child gets the parent's whole environment, with the settings its test reads appended.
    for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
    env.push_back("TOLVEX_UPLOAD_CHILD=" + std::string(mode));
    env.push_back("TOLVEX_UPLOAD_CHILD_DATA=" + (dir.path() / "data").string());
    env.push_back("TOLVEX_UPLOAD_CHILD_BASE=" + service().https_base_url());
    env.push_back("TOLVEX_UPLOAD_CHILD_HTTP=" + std::to_string(service().http_port()));
    env.push_back("TOLVEX_UPLOAD_CHILD_CA=" + service().ca_file().string());
    env.push_back("TOLVEX_UPLOAD_CHILD_ACCESS=" + tokens_.access_token);
    env.push_back("TOLVEX_UPLOAD_CHILD_REFRESH=" + tokens_.refresh_token);
    // The link /proc/self/exe, a Linux facility, names the running test binary; the filter makes
    // the child run the one crash test.
    tolvex::testing::ChildProcess child({fs::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=UploadCrashChild.EndsItsProcessDuringItsTick"},
                                        env, dir.path() / ("child-" + std::string(mode) + ".txt"));
    return child.wait_exit();
  }
};

TEST_F(CrashTest, KilledDuringTheMergeOrHalfwayThroughTheUploadTheNextProcessUploadsItWhole) {
  ASSERT_TRUE(service().keep_object_digests_only(true));
  for (std::string_view mode : {"merge", "progress"}) {
    SCOPED_TRACE(mode);
    if (!stage) stage = std::make_unique<UploadStage>(access(), dir.path() / "data");
    const std::string session = new_session();
    // Large enough that the upload is far from done at its half.
    const auto first = recording("seg-1.m4a", std::string(24 << 20, 'x'));
    const auto last = recording("seg-2.m4a", std::string(24 << 20, 'y'));
    auto item = stage->add(RecordingSource::segmented({first, last}), metadata_for(session));
    const fs::path merged = dir.path() / "rec" / ("merged-" + item.id.to_string() + ".m4a");
    // 128 plus signal 9 is 137: the child was killed, and did not merely fail an expectation.
    EXPECT_EQ(run_child(mode), 128 + SIGKILL);

    // Opening the same data folder again plays the program's next start.
    stage = std::make_unique<UploadStage>(access(), dir.path() / "data");
    auto kept = stored_item(item.id);
    ASSERT_TRUE(kept);
    // An item interrupted mid-attempt comes back as pending, and the kill does not count as an
    // attempt.
    EXPECT_TRUE(std::holds_alternative<UploadStatus::Pending>(kept->status.value));
    EXPECT_EQ(kept->retry_count, 0u);
    EXPECT_FALSE(kept->recording_uploaded);
    if (mode == "merge") {
      EXPECT_FALSE(fs::exists(merged));  // the half-written merge is not adopted
      EXPECT_TRUE(fs::exists(first));
      EXPECT_TRUE(fs::exists(last));
    } else {
      // The merge was finished and stored before the upload was half done, so the item now names
      // the merged file and needs no second merge.
      EXPECT_EQ(kept->source, RecordingSource::consolidated(merged));
    }
    const fs::path expected = dir.path() / "expected.m4a";
    write_file(expected, std::string(24 << 20, 'x') + std::string(24 << 20, 'y'));
    // The child's half-sent upload must not count among the requests checked below.
    ASSERT_TRUE(service().clear_requests());

    ASSERT_TRUE(stage->tick());
    EXPECT_FALSE(stored_item(item.id));
    auto uploads = logged("/storage/upload", "POST");
    ASSERT_EQ(uploads.size(), 1u);
    const std::string& body = uploads[0].body;
    const std::size_t key_at = body.find("name=\"key\"\r\n\r\n");
    ASSERT_NE(key_at, std::string::npos);
    const std::string key = body.substr(key_at + 14, body.find("\r\n", key_at + 14) - key_at - 14);
    auto digest = service().stored_object_digest(key);
    ASSERT_TRUE(digest && digest->has_value());
    EXPECT_EQ((*digest)->size, std::uint64_t{48} << 20);
    // The digest covers both segments in order, so a shortened or reordered object would not pass.
    EXPECT_EQ((*digest)->sha256, sha256_of(expected));
    fs::remove_all(dir.path() / "rec");
  }
}

}  // namespace
}  // namespace tolvex::uploads::testing
