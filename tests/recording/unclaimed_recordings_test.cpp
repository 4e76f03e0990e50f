// The start-up look for recordings nobody claims, over a real data folder, the
// real upload queue and step backup: only a file that no queue item, backup
// or held recording names is queued, and only once.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/fakes.h"
#include "platform/files.h"
#include "records/capture_state.h"
#include "records/recording_state.h"
#include "recording/backup_store.h"
#include "recording/unclaimed_recordings.h"
#include "support/scripted_recording_service.h"
#include "uploads/queue_store.h"

namespace tolvex::recording {
namespace {

namespace fs = std::filesystem;
using records::CaptureState;

struct UnclaimedRecordingsTest : core::testing::CoreFixture {
  std::shared_ptr<uploads::PersistentUploadQueue> queue;
  std::shared_ptr<BackupStore> backup;
  std::shared_ptr<testing::ScriptedRecordingService> recordings = std::make_shared<testing::ScriptedRecordingService>();

  void SetUp() override {
    auto opened = uploads::PersistentUploadQueue::open(
        *stores, {.events = app.events(), .runtime = harness.runtime(), .online_status = nullptr, .reporter = nullptr});
    ASSERT_TRUE(opened) << opened.error().message();
    queue = *opened;
    auto backups = BackupStore::open(*stores);
    ASSERT_TRUE(backups) << backups.error().message();
    backup = *backups;
  }

  fs::path recording(std::string_view name, std::size_t bytes = 100) {
    const auto path = file(name);
    EXPECT_TRUE(platform::write_file_atomic(path, std::string(bytes, 'a')).has_value());
    return path;
  }
  std::size_t look(std::optional<records::RecordingState> ended_flow = std::nullopt,
                   std::optional<RunningRecording> unsaved = std::nullopt) {
    auto queued = harness.runtime().block_on(queue_unclaimed_recordings({.folder = dir.path(),
                                                                         .queue = queue,
                                                                         .backup = backup,
                                                                         .recordings = recordings,
                                                                         .ended_flow = std::move(ended_flow),
                                                                         .unsaved = std::move(unsaved)}));
    EXPECT_TRUE(queued.has_value());
    return queued.value_or(0);
  }
  std::vector<records::QueueItem> items() {
    auto all = harness.runtime().block_on(queue->get_all_items());
    EXPECT_TRUE(all.has_value() && all->has_value());
    return all.has_value() && all->has_value() ? **all : std::vector<records::QueueItem>{};
  }
};

TEST_F(UnclaimedRecordingsTest, OnlyARecordingNothingClaimsIsQueuedAndOnlyOnce) {
  const auto queued_segment = recording("queued.m4a");
  auto item = harness.runtime().block_on(
      queue->add_item(records::RecordingSource::segmented({queued_segment}), records::RecordingMetadata{}, std::nullopt));
  ASSERT_TRUE(item.has_value() && item->has_value());
  // The merge of that item, written before its source was updated.
  recording("merged-" + (*item)->id.to_string() + ".m4a");

  records::RecordingStateBackup flow;
  flow.current_step = records::RecordingStepKey::Recording;
  flow.recording_state.recording_file_paths = {recording("flow segment.m4a")};
  ASSERT_TRUE(backup->save(flow).has_value());

  CaptureState::Recording running;
  running.recording_filepath = recording("running.m4a");
  running.params.prior_segment_filepaths = {recording("running earlier.m4a")};
  recordings->set_state(CaptureState{running});

  // Not recordings: hidden, empty, another kind of file, a folder.
  recording(".merged-x.m4a.partial");
  recording(".hidden.m4a");
  recording("empty.m4a", 0);
  recording("notes.txt");
  fs::create_directories(file("folder.m4a"));

  // Named another way than the claim names it.
  const auto cut_off = recording("Standup.m4a");
  recording("screen.mp4");

  EXPECT_EQ(look(), 2u);
  auto all = items();
  ASSERT_EQ(all.size(), 3u);
  std::vector<std::string> names;
  for (std::size_t i = 1; i < all.size(); ++i) {
    const auto& segments = std::get<std::vector<fs::path>>(all[i].source.value);
    ASSERT_EQ(segments.size(), 1u);
    names.push_back(segments[0].filename().string());
    EXPECT_EQ(all[i].metadata.final_filename, segments[0].stem().string());
    EXPECT_TRUE(all[i].metadata.start_time.has_value());
    EXPECT_FALSE(all[i].metadata.session_id.has_value());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Standup.m4a", "screen.mp4"}));
  EXPECT_EQ(logs.count("Queued a recording nobody claimed: " + cut_off.string()), 1u);

  // Queued now: a second look finds nothing more.
  EXPECT_EQ(look(), 0u);
  EXPECT_EQ(items().size(), 3u);

  // A stopped recording not yet saved claims its files too.
  CaptureState::Stopped stopped;
  stopped.recording_filepaths = {recording("stopped.m4a")};
  recordings->set_state(CaptureState{stopped});
  ASSERT_TRUE(backup->clear().has_value());
  EXPECT_EQ(look(), 3u);  // the flow's and the running recording's files, free now
  EXPECT_EQ(items().size(), 6u);
}

// The flow of a backup that a clean exit left behind (a full disk kept it)
// names its session: its segments go up together, to that session, from the
// flow's start; a file of its own beside them stays an item of its own.
TEST_F(UnclaimedRecordingsTest, TheSegmentsOfAFlowACleanExitLeftAreOneRecordingOfItsSession) {
  records::RecordingState flow;
  flow.session = records::Session::online("S");
  flow.recording_start_time = 1735787045000;  // 2025-01-02T03:04:05Z
  flow.recording_file_paths = {recording("first.m4a"), recording("missing.m4a", 0), recording("second.m4a")};
  const auto lone = recording("lone.m4a");

  EXPECT_EQ(look(flow), 2u);
  auto all = items();
  ASSERT_EQ(all.size(), 2u);
  auto flow_item = std::find_if(all.begin(), all.end(), [](const auto& i) { return i.metadata.session_id == "S"; });
  ASSERT_NE(flow_item, all.end());
  EXPECT_EQ(std::get<std::vector<fs::path>>(flow_item->source.value),
            (std::vector<fs::path>{file("first.m4a"), file("second.m4a")}));
  EXPECT_EQ(flow_item->metadata.final_filename, "second");
  EXPECT_EQ(flow_item->metadata.start_time, "2025-01-02T03:04:05.000000+00:00");
  const auto& other = all[flow_item == all.begin() ? 1 : 0];
  EXPECT_EQ(std::get<std::vector<fs::path>>(other.source.value), (std::vector<fs::path>{lone}));
  EXPECT_FALSE(other.metadata.session_id.has_value());

  // An offline flow has no session to give.
  flow.session = records::Session::offline();
  flow.recording_file_paths = {recording("offline.m4a")};
  EXPECT_EQ(look(flow), 1u);
  all = items();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_FALSE(all[2].metadata.session_id.has_value());
  EXPECT_EQ(all[2].metadata.start_time, "2025-01-02T03:04:05.000000+00:00");
}

// A file of the recording the last run held unsaved (a kill cut it off) is
// queued with what that run knew of it: its session, start and owner.
TEST_F(UnclaimedRecordingsTest, ACutOffFileOfTheLastRunsUnsavedRecordingKeepsItsSessionStartAndOwner) {
  RunningRecording unsaved;
  unsaved.recording.recording_filepath = recording("Standup.m4a");
  unsaved.recording.session_id = "S";
  unsaved.recording.started_at_unix_ms = 1735787045000;  // 2025-01-02T03:04:05Z
  unsaved.owner = "u-1";
  const auto other = recording("other.m4a");

  EXPECT_EQ(look(std::nullopt, unsaved), 2u);
  const auto all = items();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& item : all) {
    const auto& segments = std::get<std::vector<fs::path>>(item.source.value);
    ASSERT_EQ(segments.size(), 1u);
    SCOPED_TRACE(segments[0].string());
    if (segments[0] == other) {
      EXPECT_FALSE(item.metadata.session_id.has_value());
      EXPECT_FALSE(item.owner.has_value());
    } else {
      EXPECT_EQ(item.metadata.session_id, "S");
      EXPECT_EQ(item.metadata.start_time, "2025-01-02T03:04:05.000000+00:00");
      EXPECT_EQ(item.owner, "u-1");
    }
  }
}

}  // namespace
}  // namespace tolvex::recording
