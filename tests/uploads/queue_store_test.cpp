// The upload queue's store: the stored form, the migration of older items,
// unreadable elements set aside, the list operations and their events.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fixture.h"
#include "records/legacy_queue_item.h"

namespace tolvex::uploads::testing {
namespace {

using records::QueueItem;
using records::RecordingSource;
using records::UploadStatus;
using Type = records::UploadQueueErrorType;

// Fixture for the queue's stored form. Tests either drive the queue through the stage or put raw
// text on disk with store_raw and look at what a newly opened stage makes of it.
class QueueStoreTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so the stage goes first, while the log capture and the
  // folder that holds its store file still exist. Keep the stage last.
  tolvex::testing::TempDir dir;
  core::testing::LogCapture logs;
  std::unique_ptr<UploadStage> stage = std::make_unique<UploadStage>(ServiceAccess{}, dir.path());

  // Writes "uploads.dat" with `queue` under "upload_queue" and opens a new stage over it.
  void store_raw(std::string_view queue_json) {
    // The open stage is dropped before the file is replaced, so no store is working on
    // "uploads.dat" while the test writes it. The new stage then starts from this text alone.
    stage.reset();
    // The text is spliced in unquoted, so a caller can pass any JSON value, not just a list. The
    // file holds only this one key, so anything set aside earlier in the same folder is lost by
    // calling this.
    write_file(dir.path() / "uploads.dat", R"({"upload_queue": )" + std::string(queue_json) + "}");
    stage = std::make_unique<UploadStage>(ServiceAccess{}, dir.path());
  }
};

// Complete metadata with every key written out, null where there is no value. Only the session id
// is set, so an element built from it can fail or migrate only because of its other fields.
constexpr std::string_view kMeta =
    R"({"user_set_title":null,"calendar_event_id":null,"user_event_group_id":null,"session_id":"s1",)"
    R"("start_time":null,"end_time":null,"offline_id":null,"final_filename":null})";

// Builds one stored element. `rest` lands directly after the 5 of "created_at", so it must be
// empty or start with a comma: `,"file_path":"/x"` gives `"created_at":5,"file_path":"/x"}`. No
// retry count or upload flag is written, so reading such an element also shows that both may be
// absent.
std::string element(std::string_view id, std::string_view rest) {
  return R"({"id":")" + std::string(id) + R"(","status":"Pending","metadata":)" + std::string(kMeta) +
         R"(,"created_at":5)" + std::string(rest) + "}";
}

TEST_F(QueueStoreTest, OpeningCreatesTheEmptyListAndAnItemIsStoredInItsWrittenForm) {
  // Nothing has been added yet, so the "[]" comes from opening the stage, not from a first save.
  EXPECT_EQ(json::to_string(stage->stored()), "[]");
  records::RecordingMetadata metadata;
  metadata.session_id = "s1";
  core::testing::EventRecorder updates(stage->app.events(), std::string(kQueueUpdatedEvent));
  auto item = stage->add(RecordingSource::segmented({"/rec/a.m4a", "/rec/b.m4a"}), metadata);
  EXPECT_EQ(item.retry_count, 0u);
  EXPECT_FALSE(item.recording_uploaded);
  EXPECT_TRUE(std::holds_alternative<UploadStatus::Pending>(item.status.value));

  const std::string written = json::to_string(stage->stored());
  // Comparing the whole text, not single fields, ties the item handed back by the call to the
  // stored one: same fields, same order, nothing extra.
  EXPECT_EQ(written, "[" + json::to_text(item).value() + "]");
  EXPECT_NE(written.find(R"("source":{"Segmented":["/rec/a.m4a","/rec/b.m4a"]})"), std::string::npos) << written;
  // The view adds whether frames of the session still wait.
  stage->frames->pending_frames.insert("s1");
  // The event was sent during the add, before "s1" was put among the pending frames, so its
  // payload still says false. The views asked for below are worked out afterwards and say true for
  // the same item.
  auto events = updates.drain();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_NE(events[0].find(R"("recording_uploaded":false,"frames_pending":false})"), std::string::npos) << events[0];
  auto views = stage->run(stage->queue->views(stage->items()));
  ASSERT_EQ(views.size(), 1u);
  EXPECT_TRUE(views[0].frames_pending);
}

TEST_F(QueueStoreTest, OlderItemsAreMigratedAndUnreadableOnesAreSetAsideNeverDropped) {
  const std::string a = "00000000-0000-4000-8000-00000000000a";
  const std::string b = "00000000-0000-4000-8000-00000000000b";
  const std::string c = "00000000-0000-4000-8000-00000000000c";
  const std::string d = "00000000-0000-4000-8000-00000000000d";
  // Lacks "metadata", without which an element can't be read. The log line checked below names
  // that field.
  const std::string broken = R"({"id":"00000000-0000-4000-8000-0000000000ff","status":"Pending"})";
  // Five elements with the broken one second, so the reading has to go on past it and keep the
  // order of the other four. They cover each older shape: a single path, a segment list beside a
  // path, a current source beside a stale path, and no path at all.
  store_raw("[" + element(a, R"(,"file_path":"/old/a.m4a")") + "," + broken + "," +
            element(b, R"(,"segment_paths":["/s/1.m4a","/s/2.m4a"],"file_path":"/old/b.m4a")") + "," +
            element(c, R"(,"source":{"Consolidated":"/new/c.m4a"},"file_path":"/ignored")") + "," +
            R"({"id":")" + d + R"(","status":"Uploading","metadata":{},"created_at":1})" + "]");
  auto items = stage->items();
  ASSERT_EQ(items.size(), 4u);
  // The choice of source runs from newest to oldest form: "source" wins over "segment_paths",
  // which wins over "file_path". So b keeps its two segments and loses "/old/b.m4a", and c ignores
  // "/ignored".
  EXPECT_EQ(items[0].source, RecordingSource::consolidated("/old/a.m4a"));
  EXPECT_EQ(items[1].source, RecordingSource::segmented({"/s/1.m4a", "/s/2.m4a"}));
  EXPECT_EQ(items[2].source, RecordingSource::consolidated("/new/c.m4a"));
  // With no path of any kind the item still reads, with an empty consolidated path. Its metadata
  // is an empty object, which is accepted, while the broken element has no metadata key and is
  // not.
  EXPECT_EQ(items[3].source, RecordingSource::consolidated(""));
  // An attempt another version left "Uploading" waits again.
  EXPECT_TRUE(std::holds_alternative<UploadStatus::Pending>(items[3].status.value));

  // The reading wrote the migrated list and kept the unreadable element aside.
  auto stored = stage->stored();
  ASSERT_EQ(stored.as_array()->size(), 4u);
  EXPECT_EQ(stored[0]["source"]["Consolidated"], json::Value("/old/a.m4a"));
  // The old key has to go from the stored form, or the item would carry two paths that could
  // disagree.
  EXPECT_FALSE(stored[0].as_object()->contains("file_path"));
  // The set-aside element is compared as text: it is kept as it was found, with no defaults filled
  // in, so nothing of it is lost.
  EXPECT_EQ(json::to_string(stage->stored(kUnreadableItemsKey)), "[" + broken + "]");
  EXPECT_EQ(logs.count("[get_all_items]: Set aside an unreadable item of the Upload Queue under "
                       "\"upload_queue_unreadable\": missing field `metadata`"),
            1u)
      << ::testing::PrintToString(logs.lines());

  // A later broken element joins the first; nothing already set aside is lost.
  stage.reset();
  // The file is edited in place here because store_raw would write only the queue key and so wipe
  // the list of set-aside elements that this step is about.
  auto file = json::parse(read_file(dir.path() / "uploads.dat")).value();
  file.as_object()->find("upload_queue")->as_array()->push_back(json::Value(json::Object{{"id", "nope"}}));
  write_file(dir.path() / "uploads.dat", json::to_string(file));
  stage = std::make_unique<UploadStage>(ServiceAccess{}, dir.path());
  // The four migrated items read back unchanged in number, so a second reading of the new form
  // neither loses nor repeats them. The set-aside list grows from one to two.
  EXPECT_EQ(stage->items().size(), 4u);
  EXPECT_EQ(stage->stored(kUnreadableItemsKey).as_array()->size(), 2u);
}

TEST_F(QueueStoreTest, AValueThatIsNoListReadsEmptyAndIsKeptAside) {
  // Valid JSON of the wrong shape: the file parses, so this takes the path for a bad value, not
  // the one for a corrupt file.
  store_raw(R"({"not":"a list"})");
  EXPECT_TRUE(stage->items().empty());
  EXPECT_EQ(json::to_string(stage->stored()), "[]");
  // The whole value becomes one element of the set-aside list, in the same place as single
  // unreadable items.
  EXPECT_EQ(json::to_string(stage->stored(kUnreadableItemsKey)), R"([{"not":"a list"}])");
  (void)stage->add(RecordingSource::consolidated("/r.m4a"));
  // The queue is usable again after the repair. The set-aside count stays at one because the
  // stored value is a list by now and is not set aside a second time.
  EXPECT_EQ(stage->stored().as_array()->size(), 1u);
  EXPECT_EQ(stage->stored(kUnreadableItemsKey).as_array()->size(), 1u);
}

TEST_F(QueueStoreTest, ACorruptStoreFileIsSetAsideAndTheRecordingsStay) {
  stage.reset();
  write_file(dir.path() / "rec" / "a.m4a", "audio");
  // The text breaks off inside the list, so the file as a whole can't be parsed and no single
  // element can be rescued from it.
  write_file(dir.path() / "uploads.dat", "{\"upload_queue\": [ trunc");
  stage = std::make_unique<UploadStage>(ServiceAccess{}, dir.path());
  EXPECT_TRUE(stage->items().empty());
  // Only the start of the name is compared, since the rest of it is not fixed here. The flag
  // collects over all entries because a folder is listed in no particular order.
  bool set_aside = false;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    set_aside |= e.path().filename().string().starts_with("uploads.dat.corrupt-");
  }
  EXPECT_TRUE(set_aside);
  bool logged = false;
  for (const auto& line : logs.lines()) logged |= line.find("[ERROR] [store] ") != std::string::npos;
  EXPECT_TRUE(logged) << ::testing::PrintToString(logs.lines());
  // Losing the queue must not cost the user audio: the recording beside the corrupt file is
  // untouched even though no item refers to it now.
  EXPECT_EQ(read_file(dir.path() / "rec" / "a.m4a"), "audio");
}

TEST_F(QueueStoreTest, ListOperationsChangeOnlyWhatTheySayAndAnnounceTheList) {
  core::testing::EventRecorder updates(stage->app.events(), std::string(kQueueUpdatedEvent));
  auto pending = stage->add(RecordingSource::consolidated("/p.m4a"));
  auto failed = stage->add(RecordingSource::consolidated("/f.m4a"));
  const records::UploadQueueError error{Type::GeneralError, "boom", 7, std::nullopt};
  // Puts the second item into the failed state by hand, since no upload runs in this test. Items
  // are appended, so index 1 is `failed`. The events up to here are drained next, so that later
  // counts start from zero.
  auto made_failed = stage->run(stage->queue->edit([&](std::vector<QueueItem>& items) {
    items[1].status.value = UploadStatus::Failed{error};
    items[1].retry_count = 2;
    return true;
  }));
  ASSERT_TRUE(made_failed);
  (void)updates.drain();

  // Retry resets only a failed item; the retry count stays.
  ASSERT_TRUE(stage->run(stage->queue->retry_failed_item(failed.id)));
  ASSERT_TRUE(stage->run(stage->queue->retry_failed_item(pending.id)));
  auto items = stage->items();
  EXPECT_TRUE(std::holds_alternative<UploadStatus::Pending>(items[1].status.value));
  EXPECT_EQ(items[1].retry_count, 2u);
  // Two calls, two events: the retry of the item that was already pending changes nothing in it
  // but is still announced.
  EXPECT_EQ(updates.drain().size(), 2u);

  // Rename: a missing id neither saves nor announces.
  ASSERT_TRUE(stage->run(stage->queue->rename_item(records::Uuid::new_v4(), "x")));
  EXPECT_TRUE(updates.drain().empty());
  ASSERT_TRUE(stage->run(stage->queue->rename_item(pending.id, "")));
  // An empty title is stored as an empty string, not turned into "no title". Code that reads the
  // field has to tell the two apart.
  EXPECT_EQ(stage->items()[0].metadata.user_set_title, std::optional<std::string>(""));
  EXPECT_EQ(updates.drain().size(), 1u);

  // Remove announces even when nothing matched.
  ASSERT_TRUE(stage->run(stage->queue->remove_item(records::Uuid::new_v4())));
  ASSERT_TRUE(stage->run(stage->queue->remove_item(pending.id)));
  EXPECT_EQ(updates.drain().size(), 2u);
  // Of the two items only `failed` is left, so it is at index 0 for the checks that follow.
  EXPECT_EQ(stage->items().size(), 1u);

  // The item upload's changes; a missing id is no error.
  ASSERT_TRUE(stage->run(stage->queue->update_item_source(failed.id, "/merged.m4a")));
  ASSERT_TRUE(stage->run(stage->queue->set_session_id(failed.id, "s9")));
  ASSERT_TRUE(stage->run(stage->queue->mark_recording_uploaded(failed.id)));
  ASSERT_TRUE(stage->run(stage->queue->set_recording_id(failed.id, "01ARZ3NDEKTSV4RRFFQ69G5FAV")));
  ASSERT_TRUE(stage->run(stage->queue->mark_recording_uploaded(records::Uuid::new_v4())));
  const auto after = stage->items().at(0);
  EXPECT_EQ(after.source, RecordingSource::consolidated("/merged.m4a"));
  EXPECT_EQ(after.metadata.session_id, std::optional<std::string>("s9"));
  EXPECT_TRUE(after.recording_uploaded);
  EXPECT_EQ(after.recording_id, std::optional<std::string>("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_TRUE(updates.drain().empty());  // those are not announced
}

// The item without a session sits between the two that match, so the removal has to pick by
// session and not take a run of neighbours. The removed items come back in queue order, which lets
// the caller deal with their files.
TEST_F(QueueStoreTest, RemovingASessionTakesEveryItemOfItAndAnswersThem) {
  records::RecordingMetadata of_s;
  of_s.session_id = "s";
  auto first = stage->add(RecordingSource::consolidated("/1.m4a"), of_s);
  auto other = stage->add(RecordingSource::consolidated("/2.m4a"));
  auto second = stage->add(RecordingSource::consolidated("/3.m4a"), of_s);
  auto removed = stage->run(stage->queue->remove_session_items("s"));
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 2u);
  EXPECT_EQ((*removed)[0].id, first.id);
  EXPECT_EQ((*removed)[1].id, second.id);
  auto left = stage->items();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, other.id);
}

// JSON text is UTF-8, and the byte 0xff can't occur in it, so this path has no stored form. The
// add has to fail as a whole and leave the list as it was.
TEST_F(QueueStoreTest, APathThatIsNotUtf8CannotBeStoredAndTheListStays) {
  (void)stage->add(RecordingSource::consolidated("/ok.m4a"));
  // Calls the queue directly because the stage's own add hands back a plain item, and here the
  // error is what matters.
  auto added = stage->run(stage->queue->add_item(RecordingSource::consolidated(fs::path("/bad\xff.m4a")), {}, std::nullopt));
  ASSERT_FALSE(added);
  EXPECT_THAT(added.error().message(), ::testing::StartsWith("serialize queue failed: "));
  // Only "/ok.m4a" remains: the refused item doesn't linger in the list after the failed save.
  EXPECT_EQ(stage->items().size(), 1u);
}

TEST_F(QueueStoreTest, ReportsCarryTheirOwnTagsAndTheDrainActionsRunOldestFirst) {
  const auto id = records::Uuid::new_v4();
  // The three reports are plain calls that need no runtime, and the reporter keeps them in the
  // order they were made.
  stage->queue->report_item_expired(id, Type::Expired);
  stage->queue->report_item_discarded("s1", Type::Discard);
  stage->queue->report_session_association_failed("s1", "g1", "no");
  auto messages = stage->reporter->tagged();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].level, core::ReportLevel::warning);
  EXPECT_EQ(messages[0].text, "[process_next_item_in_queue]: Upload item expired");
  // Tags are compared as a list, so their order counts as well as their names. The discard report
  // uses other tag names than the expiry one, although both carry the same error type.
  EXPECT_EQ(messages[0].tags, (std::vector<core::ReportTag>{{"item_id", id.to_string()}, {"error_type", "Expired"}}));
  EXPECT_EQ(messages[1].tags, (std::vector<core::ReportTag>{{"session_id", "s1"}, {"discard_reason", "Discard"}}));
  EXPECT_EQ(messages[2].level, core::ReportLevel::error);
  EXPECT_EQ(messages[2].text, "upload_queue: session association failed: no");
  EXPECT_EQ(logs.count("upload_queue: session association failed: no"), 1u);

  std::vector<int> ran;
  stage->run(stage->queue->push_drain_action([&] { ran.push_back(1); }));
  stage->run(stage->queue->push_drain_action([&] { ran.push_back(2); }));
  // Taking an action needs the held processing lock as proof. `held` lives until the coroutine
  // ends, so the action also runs under the lock. The lambda captures by reference and must
  // outlive its coroutine, which it does as each run finishes before the next statement.
  auto take = [&]() -> runtime::Awaitable<bool> {
    auto held = co_await stage->queue->processing_lock();
    auto action = stage->queue->take_drain_action(held);
    if (action) (*action)();
    co_return action.has_value();
  };
  EXPECT_TRUE(stage->run(take()));
  EXPECT_TRUE(stage->run(take()));
  // With both actions taken the queue answers with nothing, and does so without waiting for a new
  // one.
  EXPECT_FALSE(stage->run(take()));
  EXPECT_EQ(ran, (std::vector<int>{1, 2}));
}

}  // namespace
}  // namespace tolvex::uploads::testing
