/*
 * Checks the recording state, the backup that wraps it with a step, a time and an attempt count,
 * and the text for the current recording. The two tables read JSON through check_case, by the text
 * path and the value path, and compare the text written back. The backup rows embed the written
 * state text, so they depend on the state's own form being right. The last two tests build records
 * in C++ and look at JSON, debug text and a round trip through a value.
 */
#include "records/recording_state.h"

#include <gtest/gtest.h>

#include "record_test_util.h"

namespace tolvex::records {
namespace {

using testing::Case;

// What a state reads back as when just the platform is given: null for the optional members and an
// empty list for the file paths.
constexpr const char* kFresh =
    R"({"session":null,"microphone_input_device":null,"recording_start_time":null,"associated_event":null,)"
    R"("recording_file_paths":[],"detected_platform":"zoom"})";

// Inserts the session as raw JSON, so callers bring their own quotes or braces. The platform is
// null here, unlike in kFresh.
std::string state_with(const std::string& session) {
  return R"({"session":)" + session +
         R"(,"microphone_input_device":null,"recording_start_time":null,"associated_event":null,)"
         R"("recording_file_paths":[],"detected_platform":null})";
}

TEST(RecordingStateTest, StateReading) {
  const std::string offline = state_with(R"("Offline")");
  const std::string online = state_with(R"({"Online":"s-1"})");
  // Offline has no content, so the string and the object with null are the same and are written as
  // the string. Online needs a string, so the bare name and null both fail. File paths may be
  // missing but not null, and a start time of 1.0 is refused although it has no fraction.
  const Case cases[] = {
      {"fresh state", R"({"detected_platform":"zoom"})", kFresh},
      {"offline string", offline, offline},
      {"offline null content", state_with(R"({"Offline":null})"), offline},
      {"offline content 1", state_with(R"({"Offline":1})"), "error: invalid type: integer `1`, expected unit"},
      {"online", online, online},
      {"online bare", state_with(R"("Online")"), "error: invalid type: unit variant, expected newtype variant"},
      {"online null", state_with(R"({"Online":null})"), "error: invalid type: null, expected a string"},
      {"file paths null", R"({"recording_file_paths":null})", "error: invalid type: null, expected a sequence"},
      {"start -5", R"({"recording_start_time":-5,"detected_platform":"zoom"})",
       R"({"session":null,"microphone_input_device":null,"recording_start_time":-5,"associated_event":null,)"
       R"("recording_file_paths":[],"detected_platform":"zoom"})"},
      {"start 1.0", R"({"recording_start_time":1.0})", "error: invalid type: floating point `1.0`, expected i64"},
      {"array form", R"([null,null,null,null,[],"zoom"])", kFresh},
  };
  for (const Case& c : cases) testing::check_case<RecordingState>(c);
}

TEST(RecordingStateTest, BackupReading) {
  const std::string state = kFresh;
  // Doubles as the expected output, so its members stand in written order. A negative saved_at is
  // allowed, while the attempt count below is unsigned and refuses -1.
  const std::string good = R"({"current_step":"Recording","saved_at":-3,"recovery_attempts_count":0,"recording_state":)" + state + "}";
  // 18446744073709551615 is the largest 64-bit unsigned number and must come back digit for digit,
  // which a detour through a double would not manage. The count has no default, so leaving it out
  // is an error. The row with saved_at twice runs on the text path alone, since parsing into a
  // value would already have merged the two.
  const Case cases[] = {
      {"backup", good, good},
      {"lower-case step",
       (R"({"current_step":"recording","saved_at":1,"recovery_attempts_count":0,"recording_state":)" + state + "}"),
       "error: unknown variant `recording`, expected one of `RequestPermissions`, `SessionCreation`, "
       "`StartRecording`, `Recording`, `SaveRecording`"},
      {"attempts -1",
       (R"({"current_step":"Recording","saved_at":1,"recovery_attempts_count":-1,"recording_state":)" + state + "}"),
       "error: invalid value: integer `-1`, expected u64"},
      {"attempts max",
       (R"({"current_step":{"SaveRecording":null},"saved_at":1,"recovery_attempts_count":18446744073709551615,"recording_state":)" + state + "}"),
       (R"({"current_step":"SaveRecording","saved_at":1,"recovery_attempts_count":18446744073709551615,"recording_state":)" + state + "}")},
      {"without attempts", (R"({"current_step":"Recording","saved_at":1,"recording_state":)" + state + "}"),
       "error: missing field `recovery_attempts_count`"},
      {"extra member",
       (R"({"current_step":"Recording","saved_at":-3,"x":true,"recovery_attempts_count":0,"recording_state":)" + state + "}"),
       good},
      {"saved_at twice",
       (R"({"current_step":"Recording","saved_at":1,"saved_at":2,"recovery_attempts_count":0,"recording_state":)" + state + "}"),
       "error: duplicate field `saved_at`", true},
      {"array form", ("[\"Recording\",-3,0," + state + "]"), good},
  };
  for (const Case& c : cases) testing::check_case<RecordingStateBackup>(c);
}

TEST(RecordingStateTest, CurrentRecordingAndTexts) {
  CurrentRecording c{RecordingStepKey::SessionCreation, {}};
  // The quote in the id has to be escaped in the JSON text and in the debug text further down.
  c.recording_state.session = Session::online("s\"1");
  c.recording_state.recording_file_paths = {"/a.mp4"};
  EXPECT_EQ(current_recording_to_json_text(c).value(),
            R"({"current_step":"SessionCreation","recording_state":{"session":{"Online":"s\"1"},)"
            R"("microphone_input_device":null,"recording_start_time":null,"associated_event":null,)"
            R"("recording_file_paths":["/a.mp4"],"detected_platform":null}})");
  // No current recording is written as the JSON word null, not as an empty text or an error.
  EXPECT_EQ(current_recording_to_json_text(std::nullopt).value(), "null");
  EXPECT_EQ(display_text(RecordingStepKey::SessionCreation), "SessionCreation");

  UserEventGroup g;
  g.id = "g1";
  g.title = "Secret meeting";
  c.recording_state.associated_event = g;
  c.recording_state.recording_start_time = 5;
  // The debug text shows an associated event by its id alone: Some("g1"), with "Secret meeting"
  // left out. Switching to the event's full debug form would break this.
  EXPECT_EQ(json::debug_text(c.recording_state),
            R"(RecordingState { session: Some(Online("s\"1")), microphone_input_device: None, )"
            R"(recording_start_time: Some(5), associated_event: Some("g1"), recording_file_paths: ["/a.mp4"], )"
            R"(detected_platform: None })");
}

TEST(RecordingStateTest, BackupValueRoundTrip) {
  RecordingStateBackup b;
  b.current_step = RecordingStepKey::StartRecording;
  b.saved_at = 1714555800;
  b.recording_state.session = Session::offline();
  // Fills members that the tables above leave null, so that nested records take part in the round
  // trip too.
  b.recording_state.microphone_input_device = AudioDevice{"m", "Mic", true, true};
  UserEventGroup g;
  g.id = "g1";
  // The empty slot comes first here, so dropping it would shift the link and make the comparison
  // fail.
  g.meeting_links = {std::nullopt, "https://x"};
  b.recording_state.associated_event = g;
  auto v = json::to_value(b).value();
  auto back = json::from_value<RecordingStateBackup>(v).value();
  EXPECT_EQ(back, b);
  // Also compares the values, which catches a member that reads back equal but is written
  // differently the second time.
  EXPECT_EQ(json::to_value(back).value(), v);
  // Checks the start of the text for the member order, which comparing the records cannot show.
  EXPECT_TRUE(json::to_string(v).starts_with(R"({"current_step":"StartRecording","saved_at":1714555800,)"));
}

}  // namespace
}  // namespace tolvex::records
