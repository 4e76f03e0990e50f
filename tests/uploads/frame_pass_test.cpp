// The frame upload pass and the offline resolution against the local service.
#include <gtest/gtest.h>

#include <set>

#include "base/text.h"
#include "json/writer.h"
#include "pass_fixture.h"
#include "uploads/frame_files.h"
#include "uploads/frame_upload_sink.h"

namespace tolvex::uploads::testing {
namespace {

using tolvex::testing::Script;
using tolvex::testing::ScriptedReply;
using namespace std::chrono_literals;

// Drives the frame store's upload pass against the local service and checks both ends: the
// requests that arrived and the folders that remain. A typical test seeds a session, writes frame
// folders under the user's folder, clears the request log and runs a pass. The audio goes out as a
// PUT, followed by a POST saying who spoke, and the outcome decides whether the frame's folder
// stays. Other tests cover groups stored under "pending", which move to a session once one is
// known, and the conversion of the PCM bytes.
class FramePassTest : public PassFixture {};

TEST_F(FramePassTest, WorkedExampleSendsTheAudioThenWhoSpoke) {
  seed("S");
  // 240,000 stereo frames are 5 seconds at 48 kHz, and at two 16-bit samples a frame they take
  // 960,000 bytes. The five speaker entries below cover one second each.
  const std::string pcm = stereo_ramp(240'000);
  ASSERT_EQ(pcm.size(), 960'000u);
  const fs::path frame = write_frame(
      user_folder() / "S", "F", pcm,
      metadata("F", 7, R"(,"speaker_per_second":["microphone",null,"system_audio","microphone","microphone"])"));
  ASSERT_TRUE(service().clear_requests());
  pass();

  auto sent = api_requests();
  ASSERT_EQ(sent.size(), 2u);
  const auto& put = sent[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/sessions/S/audio/F?sample_rate=16000");
  // A third of the 240,000 frames is 80,000 mono samples, or 160,000 bytes.
  ASSERT_EQ(put.body.size(), 160'000u);
  // 48 kHz to 16 kHz is every third sample of the mix (left + right) / 2.
  for (std::size_t j = 0; j < 80'000; j += 997) {
    SCOPED_TRACE(j);
    // The ramp repeats every 2000 frames, and the stride of 997 shares no factor with that, so the
    // 81 samples checked fall on different points of it. For j = 0 the expected value is -999, and
    // for j = 997 it is 2991 % 2000 - 1000 + 1 = -8.
    EXPECT_EQ(sample_at(put.body, j), static_cast<std::int16_t>(static_cast<int>((3 * j) % 2000) - 1000 + 1));
  }
  // The request's own headers in their order; the middleware puts the
  // authorization and the application headers where it sends them.
  EXPECT_EQ(put.header("x-tolvex-app-info"), "@app/desktop:v1.30.2");
  EXPECT_EQ(put.header("x-tolvex-app-user-id"), tokens_.user_id);
  const std::vector<std::pair<std::string, std::string>> in_order = {
      {"content-type", "application/octet-stream"},
      {"channels", "1"},
      {"encoding", "s16le"},
      {"meeting-platform", "zoom"},
      {"tolvex-stream-metadata", R"({"live_notes_enabled":false})"},
      {"t", "2025-03-04 10:00:05.250000"},
  };
  std::size_t at = 0;
  for (const auto& [name, value] : in_order) {
    SCOPED_TRACE(name);
    // Each search starts just after the previous match. Other headers may stand in between, but a
    // listed one that comes too early is not found.
    auto it = std::find_if(put.headers.begin() + static_cast<std::ptrdiff_t>(at), put.headers.end(),
                           [&](const auto& h) { return ascii_lower(h.name) == name; });
    // The list of headers is put together only if the assertion fails.
    ASSERT_NE(it, put.headers.end()) << "missing or out of order: " << [&] {
      std::string all;
      for (const auto& h : put.headers) all += h.name + ": " + h.value + "\n";
      return all;
    }();
    EXPECT_EQ(it->value, value);
    at = static_cast<std::size_t>(it - put.headers.begin()) + 1;
  }
  EXPECT_EQ(put.header("authorization"), "Bearer " + tokens_.access_token);

  const auto& post = sent[1];
  EXPECT_EQ(post.method, "POST");
  EXPECT_EQ(post.target, "/sessions/S/batch_frames_metadata");
  EXPECT_EQ(post.header("content-type"), "application/json");
  EXPECT_EQ(post.header("meeting-platform"), "zoom");
  EXPECT_EQ(post.header("recording-status"), "recording");
  auto batch = json::parse(post.body);
  ASSERT_TRUE(batch) << post.body;
  const auto* entries = batch->as_array();
  ASSERT_NE(entries, nullptr);
  ASSERT_EQ(entries->size(), 5u);
  const std::string name = auth->current_user()->display_name();
  // Only the microphone counts as the user talking, so both the null second and the system audio
  // second are false.
  const bool active[] = {true, false, false, true, true};
  std::set<std::string> ids;
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    // A copy, because the id is overwritten below.
    json::Value entry = (*entries)[i];
    const auto* id = entry.as_object()->find("frame_id")->as_string();
    ASSERT_NE(id, nullptr);
    EXPECT_EQ(id->size(), 26u);
    ids.insert(*id);
    // The ids differ from run to run. They are checked for length and uniqueness, then replaced by
    // a fixed text so that the rest of the entry can be compared literally.
    entry.as_object()->set("frame_id", "ID");
    const std::string talking = active[i] ? "true" : "false";
    // Comparing the text and not the parsed value also pins the order of the keys. The time moves
    // on by one second per entry, from 10:00:05.25 for the first to 10:00:09.25 for the fifth.
    EXPECT_EQ(json::to_string(entry),
              R"({"frame_id":"ID","time":"2025-03-04 10:00:0)" + std::to_string(5 + i) +
                  R"(.250000","stream_metadata":{"participants":[{"participant_name":)" + json::to_string(json::Value(name)) +
                  R"(,"is_talking":)" + talking +
                  R"(,"is_muted":false,"is_onscreen":null,"camera_on":true,"video_frame_bounding_box":null}],)"
                  R"("participant_names":[)" + json::to_string(json::Value(name)) + R"(],"is_active_speaker":)" +
                  talking + R"(,"is_muted":false}})");
  }
  EXPECT_EQ(ids.size(), 5u);

  EXPECT_FALSE(fs::exists(frame));
  EXPECT_FALSE(fs::exists(user_folder() / "S")) << "a finished session that is not recorded goes";
  EXPECT_EQ(logs.count("uploading_frame: " + service().https_base_url() + "/sessions/S/audio/F?sample_rate=16000"),
            1u);
  EXPECT_EQ(logs.count("batch_metadata_ok: sessions/S/batch_frames_metadata"), 1u);
  EXPECT_TRUE(reports->messages().empty());
}

// Each row scripts one failing answer, runs a single pass over a single frame and compares what is
// left on disk, what was sent, what was logged and what was reported.
TEST_F(FramePassTest, FailedRequestsKeepOrDropTheFrameByTheirKind) {
  struct Case {
    const char* name;
    Script script;
    bool frame_kept;
    bool folder_kept;
    std::size_t metadata_posts;
    // In this table the session is polled exactly when its folder is still there after the pass.
    std::size_t polls;
    std::vector<std::string> lines;  // besides the common ones
    bool reported;
  };
  const std::string url = service().https_base_url() + "/sessions/S/audio/F?sample_rate=16000";
  const std::string meta_url = service().https_base_url() + "/sessions/S/batch_frames_metadata";
  auto put = [](ScriptedReply reply) { return Script{.method = "PUT", .path = "/sessions/S/audio/F", .replies = {reply}}; };
  auto post = [](unsigned status) {
    return Script{.method = "POST", .path = "/sessions/S/batch_frames_metadata", .replies = {{.status = status}}};
  };
  // The detail of a 403 is compared exactly: "Insufficient permissions" removes the session's
  // frames, while the same words in lower case keep them. On the metadata request a 502 keeps the
  // frame although its audio was accepted, whereas a 500 lets it go. Only failures of the metadata
  // request reach the error reporter.
  const Case cases[] = {
      {"403 insufficient permissions",
       put({.status = 403, .body_json = json::Value(json::Object{{"detail", "Insufficient permissions"}})}),
       false, false, 0, 0,
       {"[frame_uploader] removing session S frames due to insufficient permissions",
        "[frame_uploader] upload error: frame upload forbidden: status=403 Forbidden url=" + url +
            " detail=Some(\"Insufficient permissions\") body={\"detail\":\"Insufficient permissions\"}"},
       false},
      {"403 with another detail",
       put({.status = 403, .body_json = json::Value(json::Object{{"detail", "insufficient permissions"}})}),
       true, true, 0, 1,
       {"[frame_uploader] upload error: frame upload forbidden: status=403 Forbidden url=" + url +
        " detail=Some(\"insufficient permissions\") body={\"detail\":\"insufficient permissions\"}"},
       false},
      {"403 not json", put({.status = 403, .body = "nope"}), true, true, 0, 1,
       {"[frame_uploader] upload error: frame upload forbidden: status=403 Forbidden url=" + url +
        " detail=None body=nope"},
       false},
      {"502 on the audio", put({.status = 502}), true, true, 0, 1,
       {"[frame_uploader] upload error: frame upload failed: status=502 Bad Gateway url=" + url}, false},
      {"502 on the metadata", post(502), true, true, 1, 1,
       {"[frame_uploader] batch metadata failed: batch metadata post failed: status=502 Bad Gateway url=" + meta_url,
        "[frame_uploader] retaining frame due to server error: batch metadata post failed: status=502 Bad Gateway url=" +
            meta_url},
       true},
      {"500 on the metadata", post(500), false, false, 1, 0,
       {"[frame_uploader] batch metadata failed: batch metadata post failed: status=500 Internal Server Error url=" +
        meta_url},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rows share one service and one store, so scripts, stored frames and the request log are
    // reset before each. Otherwise a frame kept by one row would be sent again in the next.
    ASSERT_TRUE(service().clear_scripts());
    seed("S");
    fs::remove_all(root());
    const fs::path frame = write_frame(user_folder() / "S", "F", stereo_ramp(30), metadata("F", 1));
    ASSERT_TRUE(service().script(c.script));
    ASSERT_TRUE(service().clear_requests());
    // Reports pile up over the rows, so only the increase is compared.
    const auto reports_before = reports->messages().size();
    pass();

    EXPECT_EQ(fs::exists(frame), c.frame_kept);
    EXPECT_EQ(fs::exists(user_folder() / "S"), c.folder_kept);
    // One PUT in every row, including the failing ones: a refused upload is not tried again within
    // the same pass.
    EXPECT_EQ(uploaded_frames("S").size(), 1u);
    EXPECT_EQ(logged("/sessions/S/batch_frames_metadata", "POST").size(), c.metadata_posts);
    EXPECT_EQ(logged("/sessions/S/bot-poll", "GET").size(), c.polls);
    // The captured log is not cleared between rows, so a count of 1 also means that no earlier row
    // wrote the line. The text of a new row has to differ from all the others.
    for (const auto& line : c.lines) EXPECT_EQ(logs.count(line), 1u) << line;
    EXPECT_EQ(reports->messages().size() - reports_before, c.reported ? 1u : 0u);
  }
  // The refusal's own warning shows the answer's headers and body.
  std::size_t forbidden = 0;
  for (const auto& line : logs.lines()) {
    if (line.find("[tolvex_api] frame upload forbidden: status=403 Forbidden url=" + url + " headers={") ==
        std::string::npos) {
      continue;
    }
    ++forbidden;
    // The plain-text answer has no JSON content type to look for.
    if (line.ends_with("body=nope")) continue;
    EXPECT_NE(line.find("\"content-type\": \"application/json\""), std::string::npos) << line;
  }
  // One warning for each of the three 403 rows.
  EXPECT_EQ(forbidden, 3u);
}

TEST_F(FramePassTest, FramesGoInSequenceOrderAndAFrameWithoutDescriptionUsesTheDefaults) {
  seed("S");
  const fs::path folder = user_folder() / "S";
  // The folder names sort differently from the sequence numbers, so the order of arrival shows
  // which of the two counts. The numbers 1, 2 and 10 also tell numeric order from text order,
  // which would put 10 before 2. The frame without a number goes last.
  write_frame(folder, "a-ten", stereo_ramp(30), metadata("a-ten", 10));
  write_frame(folder, "b-bare", stereo_ramp(30), "");
  write_frame(folder, "c-two", stereo_ramp(30), metadata("c-two", 2));
  write_frame(folder, "d-zero-rate", stereo_ramp(30),
              R"({"frame_id":"d","sample_rate_hz":0,"channels":1,"num_samples":8,"t_start_iso":"2025-03-04T10:00:05Z","created_at_iso":"2025-03-04T10:00:05Z","seq":1})");
  // Two things a pass must not take for frames: a plain file, and a folder whose name starts with
  // a dot.
  ASSERT_TRUE(platform::write_file_atomic(folder / "stray.txt", "not a frame"));
  fs::create_directories(folder / ".being-written");
  ASSERT_TRUE(service().clear_requests());
  pass();
  // The zero-rate frame has a seq but an unusable description: it sorts by
  // its seq and is sent as 48 kHz stereo.
  auto order = uploaded_frames("S");
  ASSERT_EQ(order.size(), 4u);
  EXPECT_EQ(order[0], "d-zero-rate");
  EXPECT_EQ(order[1], "c-two");
  EXPECT_EQ(order[2], "a-ten");
  EXPECT_TRUE(order[3] == "b-bare") << order[3];
  for (const auto& put : logged("/sessions/S/audio/b-bare", "PUT")) {
    EXPECT_EQ(put.body.size(), 20u) << "30 stereo frames at 48 kHz: 10 mono samples at 16 kHz";
    EXPECT_NE(put.header("t"), "2025-03-04 10:00:05.250000") << "the current time, not a description's";
  }
  auto posts = logged("/sessions/S/batch_frames_metadata", "POST");
  ASSERT_EQ(posts.size(), 4u);
  // Posts 0 and 3 belong to the zero-rate frame and the bare one. Neither has a usable
  // description, so both get the default of five entries with the user talking.
  for (std::size_t i : {0u, 3u}) {
    auto batch = json::parse(posts[i].body);
    ASSERT_TRUE(batch);
    ASSERT_EQ(batch->as_array()->size(), 5u);
    for (const auto& entry : *batch->as_array()) {
      EXPECT_EQ(*entry.as_object()->find("stream_metadata")->as_object()->find("is_active_speaker"), json::Value(true));
    }
  }
  EXPECT_FALSE(fs::exists(folder / "stray.txt")) << "the finished session's files go";
  EXPECT_TRUE(fs::exists(folder / ".being-written")) << "a frame being written is never touched, and keeps its group";
}

// A killed run can leave a visible frame folder whose audio is gone (its
// removal cut short after the upload) or cannot be read: no later pass can
// send it, and while it stays the session's recording waits for it.
TEST_F(FramePassTest, AFrameWhoseAudioDoesNotReadIsDroppedSoItsSessionEnds) {
  seed("S");
  const fs::path folder = user_folder() / "S";
  write_frame(folder, "good", stereo_ramp(30), metadata("good", 1));
  fs::create_directories(folder / "removal-cut-short");
  // A description with no audio beside it.
  ASSERT_TRUE(platform::write_file_atomic(folder / "removal-cut-short" / "metadata.json", metadata("cut", 2)));
  // A folder stands where the audio file should be, so the path exists but cannot be read as a
  // file.
  fs::create_directories(folder / "audio-not-a-file" / "audioData.pcm");
  // Makes sure that there is something pending beforehand; without this the final check would hold
  // even if the store had never noticed the folders.
  ASSERT_TRUE(store->has_pending_frames("S"));
  ASSERT_TRUE(service().clear_requests());
  pass();

  EXPECT_EQ(uploaded_frames("S"), std::vector<std::string>{"good"});
  for (const char* name : {"removal-cut-short", "audio-not-a-file"}) {
    SCOPED_TRACE(name);
    bool warned = false;
    for (const auto& line : logs.lines()) {
      // Looks only for the start of the warning, since the reason that follows may depend on the
      // system.
      warned = warned || line.find(std::string("[frame_uploader] dropping frame ") + name +
                                   " of session S: its audio does not read") != std::string::npos;
    }
    EXPECT_TRUE(warned);
  }
  EXPECT_FALSE(store->has_pending_frames("S"));
  EXPECT_FALSE(fs::exists(folder)) << "with nothing left the session's folder goes in the same pass";
}

// Pins the difference between an empty list and none: "[]" gives a single entry with nobody
// talking, while null counts as no list and gives the default five with the user talking. A null
// inside a list is one second in which the user does not talk.
TEST_F(FramePassTest, SpeakerListsGiveOneEntryPerListedSecond) {
  struct Case {
    const char* list;
    std::vector<bool> active;
  };
  const Case cases[] = {
      {R"(["microphone","system_audio","microphone"])", {true, false, true}},
      {"[]", {false}},
      {R"([null,"microphone"])", {false, true}},
      {"null", {true, true, true, true, true}},
  };
  seed("S");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    // Every row writes the same frame id again. The single POST expected below therefore also
    // shows that the pass before left nothing behind to send.
    write_frame(user_folder() / "S", "F", stereo_ramp(30),
                metadata("F", 1, std::string(R"(,"speaker_per_second":)") + c.list));
    ASSERT_TRUE(service().clear_requests());
    pass();
    auto posts = logged("/sessions/S/batch_frames_metadata", "POST");
    ASSERT_EQ(posts.size(), 1u);
    auto batch = json::parse(posts[0].body);
    ASSERT_TRUE(batch);
    std::vector<bool> active;
    for (const auto& entry : *batch->as_array()) {
      active.push_back(*entry.as_object()->find("stream_metadata")->as_object()->find("is_active_speaker")->as_bool());
    }
    EXPECT_EQ(active, c.active);
  }
}

TEST_F(FramePassTest, TheRecordingsPendingFramesComeUnderItsSessionAndItsFolderStays) {
  seed("S");
  run(store->set_current_session("desktop-1"));
  const fs::path group = user_folder() / "pending" / "desktop-1";
  write_frame(group, "f1", stereo_ramp(30), metadata("f1", 1));
  write_frame(group, "f2", stereo_ramp(30), metadata("f2", 2));
  // The group's counter file. It must not keep the group's folder alive once the frames have
  // moved.
  ASSERT_TRUE(platform::write_file_atomic(group / "_seq.txt", "2"));
  // Tells the store which session the recording belongs to. The pass uses that to move the group
  // "desktop-1" under S before sending.
  recording("S");
  ASSERT_TRUE(service().clear_requests());
  pass();
  EXPECT_FALSE(fs::exists(group));
  EXPECT_TRUE(fs::is_directory(user_folder() / "pending"));
  EXPECT_EQ(uploaded_frames("S"), (std::vector<std::string>{"f1", "f2"}));
  EXPECT_EQ(run(store->resolved_session()), "S");
  EXPECT_TRUE(fs::is_directory(user_folder() / "S")) << "the recorded session's folder stays, empty";
  EXPECT_EQ(logged("/sessions/S/bot-poll", "GET").size(), 1u);

  // A chunk that was on its way to the pending group when it moved follows.
  write_frame(group, "f3", stereo_ramp(30), metadata("f3", 3));
  ASSERT_TRUE(service().clear_requests());
  pass();
  EXPECT_EQ(uploaded_frames("S"), (std::vector<std::string>{"f3"}));
  EXPECT_FALSE(fs::exists(group));

  // Chunks now go straight to the session.
  run(store->enqueue_pcm(std::vector<std::int16_t>(60, 5), 48'000, 2, std::nullopt, std::nullopt));
  EXPECT_EQ(frame_folders(user_folder() / "S").size(), 1u);
}

TEST_F(FramePassTest, AnOfflineRecordingIsResolvedByThePass) {
  run(store->set_current_session("offline-1"));
  const fs::path group = user_folder() / "pending" / "offline-1";
  write_frame(group, "f1", stereo_ramp(30), metadata("f1", 1));
  // A recording without a session id: the pass has to create the session itself.
  recording(std::nullopt);
  ASSERT_TRUE(service().clear_requests());
  pass();
  auto created = logged("/sessions", "POST");
  ASSERT_EQ(created.size(), 1u);
  // The offline id is sent as the `meeting_id`, which ties the new session to the recording it
  // came from.
  EXPECT_EQ(created[0].body,
            R"({"title":"Desktop Recording","meeting_id":"offline-1","meeting_platform":"desktop","creation_reason":"desktop_app"})");
  auto session = run(store->resolved_session());
  ASSERT_TRUE(session);
  EXPECT_EQ(uploaded_frames(*session), (std::vector<std::string>{"f1"}));
  EXPECT_FALSE(fs::exists(group));
  EXPECT_EQ(run(store->current_session_id()), "offline-1") << "the current session is left alone";
  // A second pass must find the resolution already done. Creating another session would split one
  // recording in two.
  ASSERT_TRUE(service().clear_requests());
  pass();
  EXPECT_TRUE(logged("/sessions", "POST").empty()) << "resolved once";
}

TEST_F(FramePassTest, ResolutionMovesTheGroupOnceAndFailsQuietlyWithoutIt) {
  const fs::path group = user_folder() / "pending" / "offline-2";
  // All three frames have the same sequence number, which must not make them overwrite each other
  // when they move.
  for (const char* name : {"f1", "f2", "f3"}) write_frame(group, name, stereo_ramp(30), metadata(name, 1));
  ASSERT_TRUE(platform::write_file_atomic(group / "_seq.txt", "3"));
  ASSERT_TRUE(platform::write_file_atomic(group / "notes.txt", "x"));

  // Two callers at once: one session, one answer.
  ASSERT_TRUE(service().script({.method = "POST", .path = "/sessions", .replies = {{.delay = 300ms, .pass_through = true}}}));
  ASSERT_TRUE(service().clear_requests());
  auto first = harness.runtime().spawn(store->resolve_session_for_offline_id("offline-2"));
  // The second caller goes through the free function, which must share the work in progress with
  // the member function.
  auto second = harness.runtime().spawn(resolve_session_for_offline_id(*store, "offline-2"));
  auto a = run(first.join());
  auto b = run(second.join());
  ASSERT_TRUE(a && b);
  // Three layers: `a` is the outcome of the task, *a the optional answer and **a the session id.
  ASSERT_TRUE(*a);
  EXPECT_EQ(*a, *b);
  EXPECT_EQ(logged("/sessions", "POST").size(), 1u);
  const fs::path session = user_folder() / **a;
  EXPECT_EQ(frame_folders(session).size(), 3u);
  EXPECT_EQ(file_text(session / "f1" / "metadata.json"), metadata("f1", 1)) << "moved as they are";
  EXPECT_FALSE(fs::exists(group)) << "its counter and other files go with it";
  EXPECT_EQ(run(store->resolved_session()), **a);

  // Again after the success, for a missing group, for bad ids: nothing sent.
  ASSERT_TRUE(service().clear_requests());
  // In turn: an id already resolved, one with no group on disk, and two that are not plain folder
  // names. Each is answered with nothing, and no request goes out.
  for (const char* id : {"offline-2", "offline-missing", "..", "a\\b"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(run(store->resolve_session_for_offline_id(id)), std::nullopt);
  }
  EXPECT_TRUE(api_requests().empty());
}

TEST_F(FramePassTest, AFailedCreationLeavesEverythingAsItWas) {
  const fs::path group = user_folder() / "pending" / "offline-3";
  write_frame(group, "f1", stereo_ramp(30), metadata("f1", 1));
  run(store->set_current_session("offline-3"));
  // Only the creation fails. The frame, the current session and the unresolved state must all
  // survive, so that a later attempt can still succeed.
  ASSERT_TRUE(service().script({.method = "POST", .path = "/sessions", .replies = {{.status = 500}}}));
  EXPECT_EQ(run(store->resolve_session_for_offline_id("offline-3")), std::nullopt);
  const std::string line = "[resolve_session_for_offline_id] Couldn't create a session for offline SessionID offline-3, "
                           "create_session failed: status=500 Internal Server Error url=" +
                           service().https_base_url() + "/sessions";
  EXPECT_EQ(logs.count(line), 1u);
  // The report has the same text as the log line, and there is just one.
  EXPECT_EQ(reports->messages(), std::vector<std::string>{line});
  EXPECT_TRUE(fs::exists(group / "f1"));
  EXPECT_EQ(run(store->resolved_session()), std::nullopt);
  EXPECT_EQ(run(store->current_session_id()), "offline-3");
}

TEST_F(FramePassTest, WithTheServiceDownPassesTouchNothingAndSendNothing) {
  auto down = std::make_shared<backend::OnlineStatusService>(probe_url(1), [](bool) {});
  // The store is given its connectivity check when it is made, so the test needs a new store to
  // put it offline.
  store = make_store(down);
  seed("S");
  const fs::path frame = write_frame(user_folder() / "S", "F", stereo_ramp(30), metadata("F", 1));
  const fs::path pending = write_frame(user_folder() / "pending" / "offline-4", "f", stereo_ramp(30), metadata("f", 1));
  // One frame of each kind: of a known session, of a pending recording and of no signed-in user.
  // None may be moved, sent or expired while offline.
  const fs::path unclaimed = write_frame(root() / "unknown" / "S", "u", stereo_ramp(30), metadata("u", 1));
  run(store->set_current_session("offline-4"));
  recording(std::nullopt);
  auto listing = [&] {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root()); it != fs::recursive_directory_iterator(); ++it) {
      out.push_back(it->path().string());
    }
    // Directory iteration has no specified order, so the paths are sorted before two listings are
    // compared.
    std::ranges::sort(out);
    return out;
  };
  const auto before = listing();
  ASSERT_TRUE(service().clear_requests());
  for (int i = 0; i < 3; ++i) pass();
  EXPECT_EQ(run(store->resolve_session_for_offline_id("offline-4")), std::nullopt);
  EXPECT_EQ(listing(), before);
  EXPECT_TRUE(fs::exists(frame) && fs::exists(pending) && fs::exists(unclaimed));
  // Takes the complete request log, so a stray request of any kind fails the test.
  auto all = service().requests();
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(run(store->resolved_session()), std::nullopt);
}

TEST_F(FramePassTest, FramesOfNoSignedInUserAreNeverSentAndExpireAfterAWeek) {
  seed("S");
  const fs::path old_frame = write_frame(root() / "unknown" / "S", "old", stereo_ramp(30), metadata("old", 1));
  const fs::path young_frame =
      write_frame(root() / "unknown" / "pending" / "offline-5", "young", stereo_ramp(30), metadata("young", 1));
  // The store's clock reads 8 days after the frames were written; the young
  // frame is made a day younger than that.
  auto later = std::make_shared<runtime::ManualClock>(std::chrono::system_clock::now() + std::chrono::hours(24 * 8),
                                                      runtime::Instant{});
  // A write time 2 days ahead makes this frame 6 days old by the store's clock, just inside the
  // limit.
  fs::last_write_time(young_frame, fs::file_time_type::clock::now() + std::chrono::hours(24 * 2));
  store = make_store(online, later);
  ASSERT_TRUE(service().clear_requests());
  pass();
  EXPECT_TRUE(uploaded_frames("S").empty());
  EXPECT_FALSE(fs::exists(old_frame));
  EXPECT_FALSE(fs::exists(root() / "unknown" / "S"));
  EXPECT_TRUE(fs::exists(young_frame));
  EXPECT_EQ(logs.count("[frame_uploader] removed 1 frames of " + (root() / "unknown" / "S").string() +
                       " stored while no user was signed in, older than 7 days"),
            1u);

  // Signed out: the pass ends before any frame of anyone is sent.
  auth->clear_tokens(records::LogoutReason(records::LogoutReason::Kind::UserLogout));
  // Signing out is waited for, since a pass started too soon could still find the user.
  ASSERT_TRUE(host::testing::eventually([&] { return !auth->is_authenticated(); }));
  write_frame(user_folder() / "S", "F", stereo_ramp(30), metadata("F", 1));
  ASSERT_TRUE(service().clear_requests());
  pass();
  EXPECT_TRUE(uploaded_frames("S").empty());
}

// Runs a writer and back-to-back upload passes at the same time. Each chunk carries a value of its
// own, so the received bodies show whether a chunk was lost, sent twice or sent half written.
TEST_F(FramePassTest, AWriterAgainstThePassLosesDuplicatesAndHalfSendsNothing) {
  seed("S");
  constexpr int kChunks = 40;
  constexpr std::size_t kChunkSamples = 4'800;  // 50 ms stereo: 800 samples at 16 kHz
  ASSERT_TRUE(service().clear_requests());
  // Atomic because the two coroutines may run on different threads.
  std::atomic<bool> writing{true};
  // A coroutine made from a lambda reads its captures from the lambda object, so `writer` and
  // `passes` are named locals that live until both tasks are joined. Calling a temporary lambda
  // here would leave the captures dangling.
  auto writer = [this, &writing]() -> runtime::Awaitable<void> {
    for (int i = 0; i < kChunks; ++i) {
      // Chunk i is filled with 100 * (i + 1), from 100 to 4000. Both channels are equal and
      // constant, so mixing and resampling leave the value as it was.
      co_await store->enqueue_pcm(std::vector<std::int16_t>(kChunkSamples, static_cast<std::int16_t>(100 * (i + 1))),
                                  48'000, 2, std::string("S"), std::nullopt);
    }
    // Cleared only after the last chunk is stored, which lets the loop of passes end.
    writing = false;
  };
  auto passes = [this, &writing]() -> runtime::Awaitable<void> {
    while (writing) co_await store->upload_pass();
  };
  auto w = harness.runtime().spawn(writer());
  auto p = harness.runtime().spawn(passes());
  ASSERT_TRUE(run(w.join()));
  ASSERT_TRUE(run(p.join()));
  // The last chunks may arrive after the final concurrent pass has looked, so up to three more
  // passes collect them.
  for (int i = 0; i < 3 && fs::exists(user_folder() / "S"); ++i) pass();

  auto all = service().requests();
  ASSERT_TRUE(all);
  std::set<std::string> names;
  std::set<int> chunks;
  std::size_t puts = 0;
  for (const auto& r : *all) {
    if (r.method != "PUT") continue;
    ++puts;
    names.insert(r.path());
    // 4,800 samples are 2,400 stereo frames, a third of which is 800 mono samples or 1,600 bytes.
    ASSERT_EQ(r.body.size(), 1'600u) << r.target;
    const std::int16_t value = sample_at(r.body, 0);
    EXPECT_EQ(sample_at(r.body, 799), value) << "the whole chunk";
    // Turns the value back into the chunk's index: 100 gives 0 and 4000 gives 39.
    chunks.insert(value / 100 - 1);
  }
  // The three counts work together: 40 requests, 40 different paths and 40 different chunks leave
  // no room for a loss or a repeat.
  EXPECT_EQ(puts, static_cast<std::size_t>(kChunks)) << "no frame sent twice";
  EXPECT_EQ(names.size(), static_cast<std::size_t>(kChunks));
  EXPECT_EQ(chunks.size(), static_cast<std::size_t>(kChunks)) << "every chunk once";
  EXPECT_FALSE(fs::exists(user_folder() / "S")) << "nothing left behind";
  EXPECT_TRUE(reports->messages().empty());
}

TEST_F(FramePassTest, FramesOfADeletedSessionAreNeverSent) {
  seed("S");
  seed("T");
  // The user deleted S; a frame its recording wrote as it stopped comes after.
  run(store->clear_pending_item(std::string("S"), std::nullopt));
  write_frame(user_folder() / "S", "G", stereo_ramp(8), metadata("G", 1));
  write_frame(user_folder() / "T", "H", stereo_ramp(8), metadata("H", 1));
  ASSERT_TRUE(service().clear_requests());
  pass();
  EXPECT_EQ(uploaded_frames("S"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(user_folder() / "S"));
  EXPECT_EQ(uploaded_frames("T"), std::vector<std::string>{"H"}) << "other sessions go on";
}

TEST(FramePcm, DownmixAndResample) {
  auto bytes = [](std::initializer_list<int> samples) {
    std::string out;
    for (int s : samples) {
      // Little-endian 16-bit samples, built from the unsigned pattern so that the shift works on a
      // non-negative value: -3 is 0xFFFD and gives the bytes FD FF.
      const auto bits = static_cast<std::uint16_t>(static_cast<std::int16_t>(s));
      out.push_back(static_cast<char>(bits & 0xFF));
      out.push_back(static_cast<char>(bits >> 8));
    }
    return out;
  };
  // Halving rounds toward zero: 7 / 2 is 3 and -7 / 2 is -3. The pairs at the limits need a sum
  // wider than 16 bits, since 32767 + 32767 would overflow.
  EXPECT_EQ(downmix_stereo_pcm(bytes({3, 4, -3, -4, 32767, 32767, -32768, -32768})), bytes({3, -3, 32767, -32768}));
  EXPECT_EQ(downmix_stereo_pcm(bytes({1, 2, 3})), bytes({1})) << "a trailing partial pair is dropped";
  // Three bytes are less than one stereo pair of four, so nothing comes out.
  EXPECT_EQ(downmix_stereo_pcm("abc"), "");

  const std::string odd = bytes({1000, -1000}) + "x";
  EXPECT_EQ(resample_frame_pcm(odd, 16'000, 16'000), odd) << "equal rates: unchanged";
  // 16 kHz to 48 kHz: interpolated thirds, the last toward the silence past the end.
  EXPECT_EQ(resample_frame_pcm(bytes({300, 600}), 16'000, 48'000), bytes({300, 400, 500, 600, 400, 200}));
  // Going down by three takes the first of each three samples as it is. An average would give a
  // value near -10923 here.
  EXPECT_EQ(resample_frame_pcm(bytes({32767, -32767, -32768}), 48'000, 16'000), bytes({32767}));
  EXPECT_EQ(resample_frame_pcm(bytes({1, 2}) + "x", 32'000, 16'000), bytes({1})) << "the odd byte is ignored";
  // A rate of zero yields no audio instead of a division by zero.
  EXPECT_EQ(resample_frame_pcm(bytes({1, 2}), 0, 16'000), "");
}

}  // namespace
}  // namespace tolvex::uploads::testing
