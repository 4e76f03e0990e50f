/*
 * Pins the JSON and debug forms of `CaptureState`, which holds one of six variants. Texts are
 * assembled from shared parameter and metadata fragments, and the table test passes them to
 * `check_case` as input, as expected output or as both. Where both are the same string, the row
 * demands an exact round trip, so member order and the choice between null and absent count. The
 * remaining tests build states in code and check the stored value, the refusal of a path that
 * cannot be written, and the debug text.
 */
#include "records/capture_state.h"

#include <gtest/gtest.h>

#include "record_test_util.h"

namespace tolvex::records {
namespace {

using testing::Case;

// Parameters whose written form is short: no video, no microphone, no ids.
constexpr const char* kParams =
    R"({"video_target":null,"audio_sources":"Both","microphone":null,"system_output_id":null,)"
    R"("output_path":"/rec/a.mp4","user_event_group_id":null,"detected_platform":null})";

// Members are listed as null rather than left out, because unset metadata is written that way. The
// `stopped` row expects its own input back, so dropping or reordering a member here would make it
// fail.
constexpr const char* kMetadata =
    R"({"user_set_title":null,"calendar_event_id":null,"user_event_group_id":null,"session_id":null,)"
    R"("start_time":null,"end_time":null,"offline_id":null,"final_filename":null})";

// Adds the braces for the variant's content and for the outer object. `members` must therefore be
// a complete member list without a trailing comma, ending here with the whole `params` object.
std::string recording(const std::string& members) {
  return R"({"Recording":{)" + members + "}}";
}

TEST(CaptureStateTest, ReadingAndWriting) {
  const std::string p = kParams;
  const std::string m = kMetadata;
  // Has neither `session_id` nor `offline_id`, and the written form must leave them out too
  // instead of adding nulls. It also serves as the expected output for `with_unknown`.
  const std::string minimal = recording(R"("started_at_unix_ms":5,"recording_filepath":"/rec/a.mp4","params":)" + p);
  const std::string with_ids =
      recording(R"("started_at_unix_ms":5,"session_id":"s1","offline_id":"o1","recording_filepath":"/rec/a.mp4","params":)" + p);
  // Two paths and a start before the epoch (-1) must survive the round trip. There is no
  // `stop_reason`, and none may appear in the output.
  const std::string stopped = R"({"Stopped":{"recording_filepaths":["/rec/a.mp4","/rec/b.mp4"],"metadata":)" + m +
                              R"(,"started_at_unix_ms":-1,"params":)" + p + "}}";
  const std::string stopped_sleep = R"({"Stopped":{"recording_filepaths":[],"metadata":)" + m +
                                    R"(,"started_at_unix_ms":7,"params":)" + p + R"(,"stop_reason":"SystemSleep"}})";
  const std::string stopped_null_reason = R"({"Stopped":{"recording_filepaths":[],"metadata":)" + m +
                                          R"(,"started_at_unix_ms":7,"params":)" + p + R"(,"stop_reason":null}})";
  // What `stopped_null_reason` is written as: a null reason reads as unset, and an unset reason is
  // omitted, so the round trip drops the member.
  const std::string stopped_written = R"({"Stopped":{"recording_filepaths":[],"metadata":)" + m +
                                      R"(,"started_at_unix_ms":7,"params":)" + p + "}}";
  // Unlike `stop_reason`, the metadata is required even though its own members may all be null.
  const std::string stopped_no_metadata =
      R"({"Stopped":{"recording_filepaths":[],"started_at_unix_ms":7,"params":)" + p + "}}";
  // The unknown member holds an array inside an object, so the reader has to skip a whole nested
  // value and still find the members that follow it.
  const std::string with_unknown =
      recording(R"("started_at_unix_ms":5,"extra":{"deep":[1,2]},"recording_filepath":"/rec/a.mp4","params":)" + p);
  const std::string repeated_session =
      recording(R"("started_at_unix_ms":5,"session_id":"a","session_id":"b","recording_filepath":"x","params":)" + p);
  // 9223372036854775808 is 2^63, one more than the largest signed 64-bit value.
  const std::string too_big = recording(R"("started_at_unix_ms":9223372036854775808,"recording_filepath":"x","params":)" + p);
  const std::string fraction = recording(R"("started_at_unix_ms":1.5,"recording_filepath":"x","params":)" + p);

  // `Idle` and `Stopping` carry no content, so the bare name is enough and any content other than
  // null is refused. `Recording` is the opposite case: its bare name or a string as content is an
  // error. An object must name exactly one variant, which rules out both `{}` and two members.
  const Case cases[] = {
      {"idle string", R"("Idle")", R"("Idle")"},
      {"idle null content", R"({"Idle":null})", R"("Idle")"},
      {"idle with content", R"({"Idle":1})", "error: invalid type: integer `1`, expected unit"},
      {"stopping", R"("Stopping")", R"("Stopping")"},
      {"recording bare name", R"("Recording")", "error: invalid type: unit variant, expected struct variant"},
      {"recording with string content", R"({"Recording":"x"})",
       R"(error: invalid type: string "x", expected struct variant CaptureState::Recording)"},
      {"recording without ids", minimal, minimal},
      {"recording with ids", with_ids, with_ids},
      {"unknown member skipped", with_unknown, minimal},
      {"repeated session_id", repeated_session, "error: duplicate field `session_id`", true},
      {"stopped", stopped, stopped},
      {"stopped with reason", stopped_sleep, stopped_sleep},
      {"stop_reason null", stopped_null_reason, stopped_written},
      {"stopped without metadata", stopped_no_metadata, "error: missing field `metadata`"},
      {"start beyond i64", too_big, "error: invalid value: integer `9223372036854775808`, expected i64"},
      {"start with fraction", fraction, "error: invalid type: floating point `1.5`, expected i64"},
      {"error", R"({"Error":{"message":"disk full"}})", R"({"Error":{"message":"disk full"}})"},
      {"cancelled", R"({"Cancelled":{"reason":"Aborted","x":1}})", R"({"Cancelled":{"reason":"Aborted"}})"},
      {"two members", R"({"Idle":null,"Stopping":null})", "error: "},
      {"empty object", "{}", "error: "},
      {"unknown variant", R"("Paused")",
       "error: unknown variant `Paused`, expected one of `Idle`, `Recording`, `Stopping`, `Stopped`, `Error`, "
       "`Cancelled`"},
      {"null", "null", "error: "},
  };
  for (const Case& c : cases) testing::check_case<CaptureState>(c);
}

TEST(CaptureStateTest, StoredValueHasTheTextShape) {
  CaptureState s{CaptureState::Error{"boom"}};
  auto v = json::to_value(s);
  ASSERT_TRUE(v.has_value());
  ASSERT_TRUE(v->is_object());
  EXPECT_EQ(json::to_string(*v), R"({"Error":{"message":"boom"}})");
  EXPECT_EQ(json::from_value<CaptureState>(*v).value(), s);
  // A default-constructed state is `Idle`, and it is stored as a plain string, not as an object.
  EXPECT_EQ(json::to_value(CaptureState{}).value(), json::Value("Idle"));
}

TEST(CaptureStateTest, PathThatIsNotUtf8FailsTheWholeWrite) {
  CaptureState::Recording r;
  // The bytes ED A0 80 would encode the surrogate U+D800, which UTF-8 forbids. The other path in
  // the record is valid, so the failure can only come from this one.
  r.recording_filepath = std::filesystem::path("/rec/\xed\xa0\x80.mp4");
  r.params.output_path = "/rec/a.mp4";
  const CaptureState s{r};
  auto text = json::to_text(s);
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error().message(), "path contains invalid UTF-8 characters");
  // Writing to a value must fail as well, rather than give an object with the path missing or
  // altered.
  EXPECT_FALSE(json::to_value(s).has_value());
}

TEST(CaptureStateTest, DebugText) {
  CaptureState::Stopped st;
  st.recording_filepaths = {"/rec/a \"1\".mp4"};
  st.started_at_unix_ms = 42;
  st.session_id = "s1";
  st.params.output_path = "C:\\rec\\a.mp4";
  st.params.audio_sources = AudioSources::System;
  st.stop_reason = StopReason::SystemSleep;
  // Debug text shows what the JSON form leaves out: the unset `offline_id` appears as `None` and
  // the empty `prior_segment_filepaths` as `[]`. Set optionals are wrapped in `Some(...)`, and
  // strings and paths are quoted with escapes, so the single backslashes in `C:\rec\a.mp4` come
  // out doubled.
  EXPECT_EQ(json::debug_text(CaptureState{st}),
            R"(Stopped { recording_filepaths: ["/rec/a \"1\".mp4"], metadata: RecordingMetadata { user_set_title: None, )"
            R"(calendar_event_id: None, user_event_group_id: None, session_id: None, start_time: None, end_time: None, )"
            R"(offline_id: None, final_filename: None }, started_at_unix_ms: 42, session_id: Some("s1"), )"
            R"(offline_id: None, params: StartRecordingParams { video_target: None, audio_sources: System, )"
            R"(microphone: None, system_output_id: None, output_path: "C:\\rec\\a.mp4", user_event_group_id: None, )"
            R"(detected_platform: None, prior_segment_filepaths: [] }, stop_reason: Some(SystemSleep) })");
  EXPECT_EQ(json::debug_text(CaptureState{}), "Idle");
  EXPECT_EQ(json::debug_text(CaptureState{CaptureState::Cancelled{"Aborted"}}), R"(Cancelled { reason: "Aborted" })");
}

}  // namespace
}  // namespace tolvex::records
