/*
 * Checks how StartRecordingParams is read from JSON and written back. A table pairs input text
 * with the expected output or error text and runs each row through the shared check_case helper. A
 * second test builds a record in code, because its bad path is given as a raw byte.
 */
#include "records/start_recording_params.h"

#include <gtest/gtest.h>

#include "record_test_util.h"

namespace tolvex::records {
namespace {

using testing::Case;

// Written form when optional members are absent: each appears as null, except
// prior_segment_filepaths, which is left out. Several rows with shorter input expect this same
// text.
constexpr const char* kSeven =
    R"({"video_target":null,"audio_sources":"Microphone","microphone":null,"system_output_id":null,)"
    R"("output_path":"/rec/a.mp4","user_event_group_id":null,"detected_platform":null})";

TEST(StartRecordingParamsTest, ReadingAndWriting) {
  const char* full =
      R"({"video_target":{"Screen":{"id":1}},"audio_sources":"Both",)"
      R"("microphone":{"id":"m1","name":"Mic","isSelected":true,"isDefault":false},"system_output_id":"out",)"
      R"("output_path":"/rec/a.mp4","user_event_group_id":"g","detected_platform":"no-such-platform",)"
      R"("prior_segment_filepaths":["/rec/0.mp4"]})";
  // An empty prior list is accepted and then omitted, while null in its place is refused. Only
  // audio_sources and output_path are required.
  const Case cases[] = {
      {"seven members", kSeven, kSeven},
      {"everything set", full, full},
      {"empty prior list left out",
       R"({"audio_sources":"Microphone","output_path":"/rec/a.mp4","prior_segment_filepaths":[]})", kSeven},
      {"prior list null", R"({"audio_sources":"Both","output_path":"/a","prior_segment_filepaths":null})",
       "error: invalid type: null, expected a sequence"},
      {"without output_path", R"({"audio_sources":"Both"})", "error: missing field `output_path`"},
      {"without audio_sources", R"({"output_path":"/a"})", "error: missing field `audio_sources`"},
      {"unknown member", R"({"audio_sources":"Microphone","output_path":"/rec/a.mp4","zzz":{"a":[]}})", kSeven},
      {"repeated output_path", R"({"audio_sources":"Both","output_path":"/a","output_path":"/b"})",
       "error: duplicate field `output_path`", true},
      {"audio_sources null", R"({"audio_sources":null,"output_path":"/a"})", "error: "},
  };
  for (const Case& c : cases) testing::check_case<StartRecordingParams>(c);
}

TEST(StartRecordingParamsTest, PathThatIsNotUtf8FailsBothWriters) {
  StartRecordingParams p;
  // The byte 0xFF never occurs in UTF-8. The dot after it also ends the hex escape.
  p.output_path = std::filesystem::path("/rec/\xff.mp4");
  // Both the text and the value writer must report the path as an error.
  EXPECT_EQ(json::to_text(p).error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(json::to_value(p).error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
}  // namespace tolvex::records
