// The frame store's writer side: chunks through the sink to frame folders on
// disk, the groups they land in, the counter, the description's bytes, and
// the store's queries and clean-up.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "store_fixture.h"
#include "uploads/frame_files.h"
#include "uploads/frame_upload_sink.h"

namespace tolvex::uploads::testing {
namespace {

using audio::ProcessedFrame;
using audio::SpeakerFlag;

// Drives processed frames and single chunks into a frame store and checks what lands on disk. A
// chunk goes from the sink's buffer to a group folder chosen by session, then into its own frame
// folder with samples and description, while the group's counter file gives it its number. Tests
// share the store, the clock, the captured logs and the error reports, so session state set in one
// step still steers later chunks of the same test. The feed helper gives each frame a constant
// level and a speaker, and puts special sample values only at the very start.
class FrameStoreTest : public StoreFixture {
 protected:
  // Feeds `frames` processed frames; frame k has speaker `flag(k)` and, in
  // its first samples, `lead` when given.
  void feed(audio::AudioConsumer& sink, std::size_t frames, SpeakerFlag (*flag)(std::size_t),
            const std::vector<float>& lead = {}) {
    for (std::size_t k = 0; k < frames; ++k) {
      ProcessedFrame frame;
      frame.samples.fill(0.25F);
      // Only frame 0 carries the lead, so it must fit into one frame's samples; the copy itself
      // checks no bound.
      if (k == 0) std::ranges::copy(lead, frame.samples.begin());
      frame.speaker = flag(k);
      // ASSERT_TRUE returns from the enclosing function, so this helper has to stay void.
      ASSERT_TRUE(run(sink.process(frame)));
    }
  }
};

// Follows 501 frames through one automatic chunk and one flush, then compares samples, counter,
// logs and descriptions exactly.
TEST_F(FrameStoreTest, SinkHandsOverFullChunksAndTheFlushedRest) {
  auto sink = store->make_frame_upload_sink("sess-1", true);
  // Seconds of the first chunk: microphone, system audio, silence, then a
  // microphone-heavy and a system-heavy second; the rest is one frame.
  auto flag = [](std::size_t k) {
    // One entry per second: a frame holds 960 interleaved stereo samples, 10 ms at 48 kHz, so k /
    // 100 is the second. Frame 499 gives index 4, the last one; frame 500 would give 5, past the
    // end, hence the test on k below.
    constexpr SpeakerFlag kSeconds[] = {SpeakerFlag::Microphone, SpeakerFlag::SystemAudio, SpeakerFlag::None,
                                        SpeakerFlag::Microphone, SpeakerFlag::SystemAudio};
    return k < 500 ? kSeconds[k / 100] : SpeakerFlag::Microphone;
  };
  feed(*sink, 501, flag, {1.0F, -1.0F, 2.0F, -2.0F, 0.5F, -0.5F, std::nanf(""), 1e-6F});
  const fs::path group = root() / "1001" / "sess-1";
  // The 501st frame is still in the sink's buffer here, so a second folder would mean that a chunk
  // was cut too early.
  ASSERT_EQ(frame_folders(group).size(), 1u) << "one full chunk after 500 frames";
  EXPECT_EQ(file_text(group / "_seq.txt"), "1");

  // The clock stands still during the feed. Moving it before the flush gives the second chunk a
  // creation time of its own, 06.250 instead of 05.250.
  clock->advance(1s);
  ASSERT_TRUE(run(sink->flush()));
  EXPECT_EQ(logs.count("[FrameUploadSink] Flushed remaining buffer"), 1u);
  // 480000 samples / (48000 Hz * 2 channels) = 5.0 s. The 960 samples of the rest are 0.01 s,
  // which one decimal shows as 0.0.
  EXPECT_EQ(logs.count("[FrameUploadSink] Enqueueing chunk: 480000 i16 samples (~5.0s) session=Some(\"sess-1\")"), 1u);
  EXPECT_EQ(logs.count("[FrameUploadSink] Enqueueing chunk: 960 i16 samples (~0.0s) session=Some(\"sess-1\")"), 1u);

  auto frames = frame_folders(group);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(file_text(group / "_seq.txt"), "2");
  // The folder list is sorted by name, which says nothing about the order of writing, so the
  // chunks are looked up by their sequence number.
  std::map<std::uint64_t, fs::path> by_seq;
  for (const auto& f : frames) {
    auto meta = json::from_text<FrameMetadataJson>(file_text(f / "metadata.json"));
    ASSERT_TRUE(meta) << meta.error().message();
    by_seq[meta->seq.value()] = f;
  }
  // Two folders with the same number would overwrite each other in the map and leave one entry.
  ASSERT_EQ(by_seq.size(), 2u);

  // The full chunk: 960,000 bytes; the first samples clamped and truncated.
  const std::string pcm = file_text(by_seq[1] / "audioData.pcm");
  // Two bytes per sample: 480000 * 2. This has to be an ASSERT, because the loop below indexes
  // into the text.
  ASSERT_EQ(pcm.size(), 960'000u);
  // Values are clamped to -1..1, multiplied by 32767 and cut towards zero: 2.0 gives 32767, 0.5
  // gives 16383 from 16383.5, and 1e-6 gives 0. NaN becomes 0 as well. The ninth value is the 0.25
  // fill after the lead, 8191 from 8191.75.
  const std::int16_t expected_lead[] = {32767, -32767, 32767, -32767, 16383, -16383, 0, 0, 8191};
  for (std::size_t i = 0; i < std::size(expected_lead); ++i) {
    SCOPED_TRACE(i);
    const auto low = static_cast<unsigned char>(pcm[2 * i]);
    const auto high = static_cast<unsigned char>(pcm[2 * i + 1]);
    // Samples are stored low byte first: 8191 is 0x1FFF, so FF then 1F. The unsigned casts above
    // keep a byte such as 0x80 from spreading its sign over the other half.
    EXPECT_EQ(static_cast<std::int16_t>(low | high << 8), expected_lead[i]);
  }

  const std::string id1 = by_seq[1].filename().string();
  // Comparing the whole text also pins key order, indentation, the null for the silent second and
  // the missing final newline. The start time is the creation time minus the chunk's length:
  // 05.250 - 5 s = 00.250.
  EXPECT_EQ(file_text(by_seq[1] / "metadata.json"),
            "{\n"
            "  \"session_id\": \"sess-1\",\n"
            "  \"frame_id\": \"" + id1 + "\",\n"
            "  \"sample_rate_hz\": 48000,\n"
            "  \"channels\": 2,\n"
            "  \"num_samples\": 480000,\n"
            "  \"t_start_iso\": \"2025-03-04T10:00:00.250Z\",\n"
            "  \"created_at_iso\": \"2025-03-04T10:00:05.250Z\",\n"
            "  \"seq\": 1,\n"
            "  \"speaker_per_second\": [\n"
            "    \"microphone\",\n"
            "    \"system_audio\",\n"
            "    null,\n"
            "    \"microphone\",\n"
            "    \"system_audio\"\n"
            "  ]\n"
            "}");
  const std::string id2 = by_seq[2].filename().string();
  // 960 samples are 10 ms, so the start is 06.250 - 0.010 = 06.240. The begun second still gets
  // its speaker entry.
  EXPECT_EQ(file_text(by_seq[2] / "metadata.json"),
            "{\n"
            "  \"session_id\": \"sess-1\",\n"
            "  \"frame_id\": \"" + id2 + "\",\n"
            "  \"sample_rate_hz\": 48000,\n"
            "  \"channels\": 2,\n"
            "  \"num_samples\": 960,\n"
            "  \"t_start_iso\": \"2025-03-04T10:00:06.240Z\",\n"
            "  \"created_at_iso\": \"2025-03-04T10:00:06.250Z\",\n"
            "  \"seq\": 2,\n"
            "  \"speaker_per_second\": [\n"
            "    \"microphone\"\n"
            "  ]\n"
            "}");
  EXPECT_EQ(id1.size(), 36u);
  EXPECT_TRUE(reports->messages().empty());
}

TEST_F(FrameStoreTest, SplitSwitchOffLeavesTheSpeakersOutAndAnEmptyFlushSendsNothing) {
  auto sink = store->make_frame_upload_sink(std::nullopt, false);
  // Nothing is buffered yet: the flush must succeed without creating a group.
  ASSERT_TRUE(run(sink->flush()));
  EXPECT_FALSE(fs::exists(root() / "1001" / "pending"));
  feed(*sink, 3, [](std::size_t) { return SpeakerFlag::Microphone; });
  ASSERT_TRUE(run(sink->flush()));
  // Used one level higher here, the helper lists the groups inside the pending folder rather than
  // frames.
  auto pending = frame_folders(root() / "1001" / "pending");
  ASSERT_EQ(pending.size(), 1u);
  auto frames = frame_folders(pending[0]);
  ASSERT_EQ(frames.size(), 1u);
  const std::string text = file_text(frames[0] / "metadata.json");
  EXPECT_EQ(text.find("speaker_per_second"), std::string::npos) << text;
  EXPECT_NE(text.find("\"session_id\": null"), std::string::npos) << text;
  EXPECT_NE(text.find("\"recording_id\": \"" + pending[0].filename().string() + "\""), std::string::npos) << text;

  // With the switch on and no flags the list is empty, not absent.
  FrameUploadSink on(store, "sess-2", true);
  // Calling send_chunk directly bypasses the buffer, which allows a chunk with samples but no
  // speaker flags.
  run(on.send_chunk(std::vector<float>(10, 0.0F), {}));
  auto described = frame_folders(root() / "1001" / "sess-2");
  ASSERT_EQ(described.size(), 1u);
  auto meta = json::from_text<FrameMetadataJson>(file_text(described[0] / "metadata.json"));
  ASSERT_TRUE(meta);
  ASSERT_TRUE(meta->speaker_per_second);
  EXPECT_TRUE(meta->speaker_per_second->empty());
}

// Runs one chunk per row through the choice of group: the sink's own session first, then the
// resolved one, then the current one, which leads to a pending group. An unusable id drops the
// chunk even when a lower-ranking id is valid, as the row with "../x" and "cur-s" shows.
TEST_F(FrameStoreTest, EachChunkFindsItsGroup) {
  struct Case {
    const char* name;
    std::optional<std::string> sink_session;
    std::optional<std::string> resolved;
    std::optional<std::string> current;
    bool signed_in;
    std::string group;  // below the frames root; empty: the chunk is dropped
  };
  const Case cases[] = {
      {"sink session wins", "sink-s", "res-s", "cur-s", true, "1001/sink-s"},
      {"resolved wins over current", std::nullopt, "res-s", "cur-s", true, "1001/res-s"},
      {"current pending group", std::nullopt, std::nullopt, "desktop-1", true, "1001/pending/desktop-1"},
      {"no user: unknown", "sink-s", std::nullopt, std::nullopt, false, "unknown/sink-s"},
      {"dot-dot refused", "..", std::nullopt, std::nullopt, true, ""},
      {"slash refused", "a/b", std::nullopt, std::nullopt, true, ""},
      {"backslash refused", "a\\b", std::nullopt, std::nullopt, true, ""},
      {"colon refused", "c:d", std::nullopt, std::nullopt, true, ""},
      {"hidden refused", ".x", std::nullopt, std::nullopt, true, ""},
      {"bad resolved refused", std::nullopt, "../x", "cur-s", true, ""},
      {"bad current refused", std::nullopt, std::nullopt, "..", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from an empty root, so a file found below can only come from its own chunk.
    fs::remove_all(root());
    fs::create_directories(root());
    if (c.signed_in) {
      user->sign_in("1001");
    } else {
      user->sign_out();
    }
    // Both are set in every row, also to nullopt, since the store keeps them from one row to the
    // next.
    run(store->set_resolved_session(c.resolved));
    run(store->set_current_session(c.current));
    enqueue(c.sink_session);
    std::vector<fs::path> written;
    // The walk starts at the temporary folder, above the frames root, so that a chunk which an id
    // like ".." led out of its user's folder would be found too.
    for (auto it = fs::recursive_directory_iterator(dir.path()); it != fs::recursive_directory_iterator(); ++it) {
      if (it->path().filename() == "audioData.pcm") written.push_back(it->path());
    }
    if (c.group.empty()) {
      EXPECT_TRUE(written.empty());
      continue;
    }
    ASSERT_EQ(written.size(), 1u);
    // Two steps up from the sample file: first the frame folder, then its group.
    EXPECT_EQ(fs::relative(written[0].parent_path().parent_path(), root()), fs::path(c.group));
    auto meta = json::from_text<FrameMetadataJson>(file_text(written[0].parent_path() / "metadata.json"));
    ASSERT_TRUE(meta);
    // A pending group's description names a recording_id and no session_id; a session group's is
    // the reverse.
    const bool pending = c.group.find("/pending/") != std::string::npos;
    EXPECT_EQ(meta->session_id.has_value(), !pending);
    EXPECT_EQ(meta->recording_id.has_value(), pending);
  }
  // Refusing an id is not reported as an error.
  EXPECT_TRUE(reports->messages().empty());
}

TEST_F(FrameStoreTest, FirstChunkWithoutAnySessionMakesOneOfflineIdForTheRecording) {
  // The first chunk creates the id and stores it as the current session; the second finds it
  // there, hence a single log line and one shared counter.
  enqueue(std::nullopt);
  enqueue(std::nullopt);
  auto current = run(store->current_session_id());
  ASSERT_TRUE(current);
  EXPECT_TRUE(current->starts_with("offline-"));
  // "offline-" has 8 characters and the id after it 36.
  EXPECT_EQ(current->size(), 44u);
  EXPECT_EQ(logs.count("[enqueue_pcm] Created offline session with ID " + *current), 1u);
  const fs::path group = root() / "1001" / "pending" / *current;
  EXPECT_EQ(frame_folders(group).size(), 2u);
  EXPECT_EQ(file_text(group / "_seq.txt"), "2");
}

TEST_F(FrameStoreTest, ARecordingThatTakesItsOfflineIdLeavesTheNextOneItsOwn) {
  enqueue(std::nullopt);
  // Taking the session returns the id and empties it in one call, so the next chunk has to make a
  // new one.
  const auto first = run(store->take_current_session());
  ASSERT_TRUE(first);
  EXPECT_EQ(run(store->current_session_id()), std::nullopt);
  enqueue(std::nullopt);
  enqueue(std::nullopt);
  const auto second = run(store->current_session_id());
  ASSERT_TRUE(second);
  EXPECT_NE(*second, *first);
  EXPECT_EQ(frame_folders(root() / "1001" / "pending" / *first).size(), 1u);
  EXPECT_EQ(frame_folders(root() / "1001" / "pending" / *second).size(), 2u);
}

TEST_F(FrameStoreTest, CounterOnDiskIsBumpedAndWrittenBack) {
  // Through the disk: the counter is bumped and written back in decimal.
  const fs::path group = root() / "1001" / "sess-c";
  fs::create_directories(group);
  // The space and newline around the number must not hinder parsing. The result is written back
  // bare, as "42".
  ASSERT_TRUE(platform::write_file_atomic(group / "_seq.txt", " 41\n"));
  enqueue("sess-c");
  EXPECT_EQ(file_text(group / "_seq.txt"), "42");
  auto frames = frame_folders(group);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_NE(file_text(frames[0] / "metadata.json").find("\"seq\": 42"), std::string::npos);
}

// Only a visible folder directly inside the session's group counts, even an empty one; a counter
// file, a hidden folder or a pending group does not.
TEST_F(FrameStoreTest, PendingFramesAreSessionFrameFoldersOnly) {
  const fs::path user_folder = root() / "1001";
  fs::create_directories(user_folder / "only-seq");
  ASSERT_TRUE(platform::write_file_atomic(user_folder / "only-seq" / "_seq.txt", "3"));
  fs::create_directories(user_folder / "hidden-only" / ".f1");
  fs::create_directories(user_folder / "with-frame" / "f1");
  fs::create_directories(user_folder / "pending" / "offline-1" / "f1");
  EXPECT_FALSE(store->has_pending_frames("only-seq"));
  EXPECT_FALSE(store->has_pending_frames("hidden-only"));
  EXPECT_TRUE(store->has_pending_frames("with-frame"));
  EXPECT_FALSE(store->has_pending_frames("offline-1"));
  EXPECT_FALSE(store->has_pending_frames("missing"));
  // Followed as a path, ".." would lead to the folder of all users, where "1001" would pass for a
  // frame.
  EXPECT_FALSE(store->has_pending_frames(".."));
  user->sign_out();
  EXPECT_FALSE(store->has_pending_frames("with-frame")) << "another user's folder";
}

TEST_F(FrameStoreTest, ClearingAnItemRemovesOnlyItsGroupsInsideTheStore) {
  enqueue("sess-1");
  enqueue("sess-2");
  run(store->set_current_session("desktop-9"));
  enqueue(std::nullopt);
  // Set only after the chunks are stored: a resolved session outranks the current one and would
  // have drawn the third chunk away from the pending group.
  run(store->set_resolved_session("sess-2"));

  // Ids that are not one folder name remove nothing.
  run(store->clear_pending_item("..", "a\\b"));
  EXPECT_TRUE(fs::exists(root() / "1001" / "sess-1"));
  EXPECT_TRUE(fs::exists(root() / "1001" / "pending" / "desktop-9"));
  EXPECT_EQ(run(store->resolved_session()), "sess-2");
  EXPECT_EQ(run(store->current_session_id()), std::nullopt) << "the current session is always emptied";

  // The pending group is found by the id passed in; the current session was already emptied by the
  // call before.
  run(store->clear_pending_item("sess-1", "desktop-9"));
  EXPECT_FALSE(fs::exists(root() / "1001" / "sess-1"));
  EXPECT_FALSE(fs::exists(root() / "1001" / "pending" / "desktop-9"));
  EXPECT_TRUE(fs::exists(root() / "1001" / "sess-2"));
  EXPECT_EQ(run(store->resolved_session()), "sess-2") << "another session stays resolved";

  // This id equals the resolved session, so that is reset together with the folder.
  run(store->clear_pending_item("sess-2", std::nullopt));
  EXPECT_FALSE(fs::exists(root() / "1001" / "sess-2"));
  EXPECT_EQ(run(store->resolved_session()), std::nullopt);
  EXPECT_TRUE(fs::is_directory(root() / "1001"));
}

// A hidden frame folder that already holds audioData.pcm is kept and loses its dot; one with only
// a temporary file is deleted.
TEST_F(FrameStoreTest, FramesAKilledWriteLeftHiddenAreSettledAtStart) {
  const fs::path group = root() / "1001" / "sess-1";
  fs::create_directories(group / ".complete");
  ASSERT_TRUE(platform::write_file_atomic(group / ".complete" / "audioData.pcm", "abcd"));
  fs::create_directories(group / ".partial");
  ASSERT_TRUE(platform::write_file_atomic(group / ".partial" / "audioData.pcm.tmp-abc123", "ab"));
  // Pending groups lie one level deeper than session groups and must be settled as well.
  const fs::path pending = root() / "1001" / "pending" / "offline-1";
  fs::create_directories(pending / ".waiting");
  ASSERT_TRUE(platform::write_file_atomic(pending / ".waiting" / "audioData.pcm", "ef"));
  // Settling happens while a store is being created, so a second one is made over the same folder
  // once the leftovers are in place.
  auto again = make_store(dir.path());
  EXPECT_EQ(file_text(group / "complete" / "audioData.pcm"), "abcd");
  EXPECT_EQ(file_text(pending / "waiting" / "audioData.pcm"), "ef");
  EXPECT_FALSE(fs::exists(group / ".complete"));
  EXPECT_FALSE(fs::exists(group / ".partial"));
}

TEST_F(FrameStoreTest, AStoreWhoseRootCannotBeMadeReportsAndDropsChunks) {
  // A regular file where a folder is needed makes creating anything below it fail.
  ASSERT_TRUE(platform::write_file_atomic(dir.path() / "blocked", "a file"));
  store = make_store(dir.path() / "blocked");
  auto messages = reports->messages();
  ASSERT_EQ(messages.size(), 1u);
  // Only the beginning is compared, because the system's error text follows.
  EXPECT_TRUE(messages[0].starts_with("[frame_uploader] failed to create users dir " +
                                      (dir.path() / "blocked" / "AudioFrames" / "users").string() + ": "))
      << messages[0];
  // The store stays usable after the failed start: the chunk leads to a second report rather than
  // a crash.
  enqueue("sess-1");
  messages = reports->messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1].starts_with("[frame_uploader] create group dir failed: ")) << messages[1];
}

}  // namespace
}  // namespace tolvex::uploads::testing
