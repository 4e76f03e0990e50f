// The upload queue's file operations: deletions, the session-tag search, the
// rename after the title, the tag, what becomes of a recording once its item
// has left the queue, the progress event and the deferred transcription ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/processor.h"
#include "fixture.h"
#include "records/settings.h"

namespace tolvex::uploads::testing {
namespace {

using records::RecordingSource;

// Fixture for the file operations. It works on three places: "rec" for fresh recordings, "saved"
// for the folder the user chose, and the default folder, which depends on the profile replaced in
// SetUp.
class RecordingFilesTest : public ::testing::Test {
 protected:
  // The provider lambda captures nothing, so the path it returns has to be static. It is assigned
  // separately from its declaration because an initializer would run for the first test only, and
  // later tests would get a folder that is gone.
  void SetUp() override {
    static fs::path profile;
    profile = dir.path() / "home";
    records::set_profile_folder_provider([] { return profile; });
    settings.settings.recording_location = dir.path() / "saved";
  }
  // The provider outlives the fixture, so it is taken back here. Otherwise code run later in this
  // process would be sent to a deleted folder.
  void TearDown() override { records::set_profile_folder_provider(nullptr); }

  // Writes a recording under "rec" and returns its path, so a test can build a source from files
  // that exist.
  fs::path file(std::string_view name, std::string_view content = "audio") {
    const fs::path p = dir.path() / "rec" / name;
    write_file(p, content);
    return p;
  }
  // Sorted, because a folder is listed in no fixed order. With the error code a missing folder
  // gives an empty list instead of an exception, so "never created" and "empty" look alike to the
  // tests.
  std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Sets only what decides a recording's fate, the source and whether it was uploaded. The rest
  // keeps its defaults.
  records::QueueItem item_of(RecordingSource source, bool uploaded) {
    records::QueueItem item;
    item.id = records::Uuid::new_v4();
    item.source = std::move(source);
    item.recording_uploaded = uploaded;
    return item;
  }

  tolvex::testing::TempDir dir;
  core::testing::LogCapture logs;
  core::testing::RecordingErrorReporter reporter;
  // Holds the address of the reporter above, which therefore has to be declared before it and so
  // is destroyed after it.
  FileReports reports{&reporter};
  FakeSettings settings;
  tolvex::testing::FakeTags tags;
};

// The missing file comes first in the list, so a loop that stopped at the first failure would
// leave both others behind.
TEST_F(RecordingFilesTest, DeletingAnItemsFilesGoesOnPastOneThatIsGone) {
  const auto gone = dir.path() / "rec" / "gone.m4a";
  const auto b = file("b.m4a");
  const auto c = file("c.m4a");
  delete_recording_files(RecordingSource::segmented({gone, b, c}));
  EXPECT_FALSE(fs::exists(b));
  EXPECT_FALSE(fs::exists(c));
  // Exactly one line for the missing file, which ends in the system's text for the error.
  EXPECT_EQ(logs.count("[upload_queue] failed to delete recording file " + gone.string() + ": No such file or directory"),
            1u);
}

TEST_F(RecordingFilesTest, ASessionsLocalCopyIsFoundByItsTag) {
  settings.settings.save_recordings_to_computer = true;
  const fs::path saved = settings.settings.recording_location;
  // The assertion inside returns from this lambda only, which is why the lambda returns nothing.
  // Without a tag the file is just written.
  auto put = [&](std::string_view name, std::optional<std::string> tag, std::string_view content = "audio") {
    write_file(saved / name, content);
    if (tag) {
      ASSERT_TRUE(tags.write_freeform(saved / name, media::kSessionTagMean, media::kSessionTagName, *tag));
    }
  };
  // Two files carry the wanted tag, so the search must not stop at the first hit. The others are
  // each left for a different reason: another session, no tag, unreadable content, and a match
  // that lies in a subfolder.
  put("one.m4a", "s1");
  put("two.m4a", "s1");
  put("other.m4a", "s2");
  put("plain.m4a", std::nullopt);
  put("broken.m4a", std::nullopt, "not mp4");
  put("sub/deep.m4a", "s1");
  delete_recording_file_by_session_id("s1", settings.reader(), tags, reports);
  // The unreadable file neither ends the search nor is deleted. The subfolder is not searched, so
  // "deep.m4a" stays despite its matching tag.
  EXPECT_EQ(names_in(saved), (std::vector<std::string>{"broken.m4a", "other.m4a", "plain.m4a", "sub"}));
  EXPECT_TRUE(fs::exists(saved / "sub" / "deep.m4a"));
  EXPECT_EQ(logs.count("deleted recording file: " + (saved / "one.m4a").string()), 1u);

  // "other.m4a" does carry "s2", so it survives only because the setting is off, which is checked
  // before any file is looked at.
  settings.settings.save_recordings_to_computer = false;
  delete_recording_file_by_session_id("s2", settings.reader(), tags, reports);
  EXPECT_TRUE(fs::exists(saved / "other.m4a"));
  EXPECT_EQ(logs.count("Skipping local file deletion - save_recordings_to_computer is disabled"), 1u);

  settings.settings.save_recordings_to_computer = true;
  // A folder that doesn't exist ends the search with a log line; the caller gets no error.
  settings.settings.recording_location = dir.path() / "missing";
  delete_recording_file_by_session_id("s2", settings.reader(), tags, reports);
  EXPECT_EQ(logs.count("Recording folder does not exist. Skipping file deletion: No such file or directory"), 1u);
}

TEST_F(RecordingFilesTest, RenamingKeepsFolderAndExtensionAndNeverReplacesAFile) {
  const auto original = file("rec_2024.m4a", "mine");
  const auto taken = file("Team_ sync_.m4a", "someone else's");
  const auto renamed = rename_recording_file(original, "Team: sync?", reports);
  // The colon and the question mark each become an underscore, giving "Team_ sync_.m4a". That name
  // is taken, so a number goes in before the extension.
  EXPECT_EQ(renamed, dir.path() / "rec" / "Team_ sync_ (2).m4a");
  EXPECT_EQ(read_file(renamed), "mine");
  EXPECT_EQ(read_file(taken), "someone else's");
  EXPECT_FALSE(fs::exists(original));
  // Already so named: nothing moves.
  EXPECT_EQ(rename_recording_file(taken, "Team: sync?", reports), taken);
  // A title that sanitizes to nothing.
  EXPECT_EQ(rename_recording_file(renamed, "", reports), dir.path() / "rec" / "recording.m4a");
  // A failed rename keeps the old path.
  const auto gone = dir.path() / "rec" / "gone.m4a";
  // The caller stores the returned path, so after a failure it must still be the one it passed in.
  EXPECT_EQ(rename_recording_file(gone, "Title", reports), gone);
  // One message in all: the collision, the unchanged name and the empty title before it are
  // ordinary results and report nothing.
  ASSERT_EQ(reporter.messages().size(), 1u);
  EXPECT_THAT(reporter.messages()[0], ::testing::StartsWith("failed to rename recording file: failed to move "));
}

TEST_F(RecordingFilesTest, TaggingReportsAFileItCannotReadOrWrite) {
  const auto good = file("good.m4a");
  ASSERT_TRUE(tag_recording_session_id(good, "s1", tags));
  EXPECT_EQ(tags.session_tag(good), std::optional<std::string>("s1"));
  // Tagging again replaces the earlier session; the file doesn't end up with two.
  ASSERT_TRUE(tag_recording_session_id(good, "s2", tags));
  EXPECT_EQ(tags.session_tag(good), std::optional<std::string>("s2"));
  // This file fails when its tags are read, the locked one below only when they are written. The
  // two messages keep those steps apart.
  const auto text = file("notes.txt", "not mp4 at all");
  EXPECT_EQ(tag_recording_session_id(text, "s1", tags).error().message(), "failed to read tags from file: " + text.string());
  const auto locked = file("locked.m4a");
  tags.read_only.insert(locked.string());
  EXPECT_EQ(tag_recording_session_id(locked, "s1", tags).error().message(),
            "failed to write tags to file: " + locked.string());
}

TEST_F(RecordingFilesTest, ARecordingThatLeavesTheQueueIsKeptOrDeletedByItsFate) {
  const fs::path saved = settings.settings.recording_location;
  // The loop below removes this folder whole for each case, so it must be resolved while the
  // temporary profile is in force and never point at the user's own recordings.
  const fs::path fallback = records::default_recording_location();
  // One row sets the inputs and the files expected in each of the three places. The last segment,
  // "c.m4a", is the main file. With `save` off and `uploaded` on it alone is deleted, while
  // "a.m4a" and "b.m4a" move to the default folder. With `uploaded` off all three move there. With
  // `save` on all three go to the chosen folder, uploaded or not.
  struct Case {
    const char* name;
    bool save;
    bool unreadable;
    bool uploaded;
    std::vector<std::string> in_saved;
    std::vector<std::string> in_default;
    std::vector<std::string> left;  // in the recording folder
  };
  // A segment list's earlier segments never reached the service (no merge
  // joined them): they are kept in every case.
  const std::vector<Case> cases{
      {"kept by the user", true, false, true, {"a.m4a", "b.m4a", "c.m4a"}, {}, {}},
      {"uploaded, not kept: the main file is deleted", false, false, true, {}, {"a.m4a", "b.m4a"}, {}},
      {"never reached the service: every file kept", false, false, false, {}, {"a.m4a", "b.m4a", "c.m4a"}, {}},
      {"unreadable settings, never reached the service: kept", false, true, false, {}, {"a.m4a", "b.m4a", "c.m4a"}, {}},
      {"unreadable settings, uploaded: the main file is deleted", false, true, true, {}, {"a.m4a", "b.m4a"}, {}},
      {"kept by the user, never reached the service", true, false, false, {"a.m4a", "b.m4a", "c.m4a"}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from empty folders; files left by the one before would force numbered names
    // and spoil the comparison.
    fs::remove_all(saved);
    fs::remove_all(fallback);
    fs::remove_all(dir.path() / "rec");
    settings.settings.save_recordings_to_computer = c.save;
    // Settings that can't be read count as "not kept" for the choice of folder, so these rows
    // match the ones with the setting off.
    settings.unreadable = c.unreadable;
    const auto source = RecordingSource::segmented({file("a.m4a"), file("b.m4a"), file("c.m4a")});
    finalize_local_recording(item_of(source, c.uploaded), settings.reader(), reports);
    EXPECT_EQ(names_in(saved), c.in_saved);
    EXPECT_EQ(names_in(fallback), c.in_default);
    // In no case does a file stay behind in the recording folder.
    EXPECT_EQ(names_in(dir.path() / "rec"), c.left);
  }
  // The log gathers over the whole loop, so 2 stands for the two uploaded rows that aren't kept,
  // one with readable settings and one without.
  EXPECT_EQ(logs.count("recording deleted"), 2u);
  EXPECT_TRUE(reporter.messages().empty()) << ::testing::PrintToString(reporter.messages());
}

TEST_F(RecordingFilesTest, KeepingNeverReplacesAFileAndAFolderInTheWayLeavesTheFile) {
  settings.settings.save_recordings_to_computer = true;
  const fs::path saved = settings.settings.recording_location;
  write_file(saved / "take.m4a", "older");
  const auto main = file("take.m4a", "newer");
  finalize_local_recording(item_of(RecordingSource::consolidated(main), true), settings.reader(), reports);
  // The older file keeps its content and its name; the new recording takes the numbered one.
  EXPECT_EQ(read_file(saved / "take.m4a"), "older");
  EXPECT_EQ(read_file(saved / "take (2).m4a"), "newer");
  EXPECT_EQ(logs.count("recording saved to: " + (saved / "take (2).m4a").string()), 1u);

  // A file where the folder should be: the files stay where they are.
  settings.settings.recording_location = dir.path() / "blocked";
  // A plain file already has the folder's name, so the folder can't be created.
  write_file(dir.path() / "blocked", "a file");
  const auto first = file("1.m4a");
  const auto last = file("2.m4a");
  // The item counts as uploaded, yet neither file is deleted: the user asked to keep them, and a
  // folder that can't be made doesn't change that.
  finalize_local_recording(item_of(RecordingSource::segmented({first, last}), true), settings.reader(), reports);
  EXPECT_TRUE(fs::exists(first));
  EXPECT_TRUE(fs::exists(last));
  // Two files but one message, since the failure concerns the folder and not each file.
  ASSERT_EQ(reporter.messages().size(), 1u);
  EXPECT_THAT(reporter.messages()[0], ::testing::StartsWith("failed to create recording location directory: "));
}

TEST_F(RecordingFilesTest, TheProgressEventCarriesTheItemAsHandedIn) {
  host::testing::HostHarness harness;
  core::testing::EventRecorder progress(harness.app().events(), std::string(kItemProgressEvent));
  auto item = item_of(RecordingSource::consolidated("/r.m4a"), false);
  item.status.value = records::UploadStatus::Uploading{};
  // The item isn't marked as uploaded, yet 100 goes through: the value is passed on without being
  // checked against the item.
  emit_item_progress(harness.app().events(), item, 100);
  auto events = progress.drain();
  ASSERT_EQ(events.size(), 1u);
  // The item is embedded in its stored form, without the pending-frames field that the queue's
  // views add. Note the mixed key styles, which listeners depend on.
  EXPECT_EQ(events[0], R"({"item":)" + json::to_text(item).value() + R"(,"uploadProgress":100})");
}

// A consumer that notes its close in a shared order.
class ClosingConsumer final : public audio::AudioConsumer {
 public:
  ClosingConsumer(std::string name, std::shared_ptr<std::vector<std::string>> closed)
      : name_(std::move(name)), closed_(std::move(closed)) {}
  runtime::Awaitable<Result<void>> process(const audio::ProcessedFrame&) override { co_return Result<void>{}; }
  std::string name() const override { return name_; }
  runtime::Awaitable<Result<void>> flush() override { co_return Result<void>{}; }
  // The sleep makes the close really suspend, so the name is noted only if the caller waits for
  // the close to finish.
  runtime::Awaitable<Result<void>> close() override {
    co_await runtime::sleep(std::chrono::milliseconds(5));
    closed_->push_back(name_);
    co_return Result<void>{};
  }

 private:
  std::string name_;
  // Shared with the test, which reads the list after the scenario and its processor are gone.
  std::shared_ptr<std::vector<std::string>> closed_;
};

TEST_F(RecordingFilesTest, TheDeferredTranscriptionEndsOfASessionAreClosedOnceInOrder) {
  runtime::Runtime rt;
  audio::PendingTranscriptionEnds ends;
  auto closed = std::make_shared<std::vector<std::string>>();
  auto scenario = [&]() -> runtime::Awaitable<void> {
    auto processor = audio::SharedAudioProcessor::create(rt, {});
    // EXPECT is used because ASSERT contains a plain return, which a coroutine can't have.
    EXPECT_TRUE(processor);
    // The order of adding is the order in which the closes are expected.
    for (const char* name : {"network", "monitor", "frames"}) {
      co_await (*processor)->add_consumer(std::make_shared<ClosingConsumer>(name, closed), 10);
    }
    co_await ends.register_end("s1", *processor);
    // Only this first call closes anything. The second finds the session's end already taken,
    // "other" was never registered, and a null registry is accepted as having nothing to close.
    co_await close_pending_transcription_consumers(&ends, "s1");
    co_await close_pending_transcription_consumers(&ends, "s1");
    co_await close_pending_transcription_consumers(&ends, "other");
    co_await close_pending_transcription_consumers(nullptr, "s1");
  };
  ASSERT_TRUE(rt.block_on(scenario()));
  EXPECT_EQ(*closed, (std::vector<std::string>{"network", "monitor", "frames"}));
  // One line for four calls shows that the repeated, unknown and null ones didn't start a close.
  EXPECT_EQ(logs.count("[PendingTranscriptionEnds] Closing consumers for session s1"), 1u);
  EXPECT_EQ(logs.count("[SharedAudioProcessor] All consumers closed"), 1u);
}

}  // namespace
}  // namespace tolvex::uploads::testing
