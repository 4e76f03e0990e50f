/*
 * Checks how stop reasons, video targets and audio sources are read from JSON and written back.
 * The two table tests hand each row to the shared `check_case` helper with the record type as
 * template argument; a row pairs an input text with either the written form expected or a text
 * beginning with `error: `. The last test compares single results directly, including the debug
 * text.
 */
#include "records/capture_options.h"

#include <gtest/gtest.h>

#include "record_test_util.h"

namespace tolvex::records {
namespace {

using testing::Case;

TEST(CaptureOptionsTest, StopReasonReading) {
  // A variant without content may arrive as a plain string or as an object whose single member is
  // null, and both are written as the plain string. Names are matched by exact case.
  const Case cases[] = {
      {"string", R"("UserLogOut")", R"("UserLogOut")"},
      {"object with null", R"({"RecordingOptedOutOf":null})", R"("RecordingOptedOutOf")"},
      {"object with true", R"({"RecordingOptedOutOf":true})", "error: invalid type: boolean `true`, expected unit"},
      {"other case", R"("userLogOut")",
       "error: unknown variant `userLogOut`, expected one of `SystemSleep`, `MaxRecordingMinutesExceeded`, "
       "`UserLogOut`, `RecordingOptedOutOf`"},
      {"two members", R"({"SystemSleep":null,"UserLogOut":null})", "error: "},
      {"number", "1", "error: ", },
  };
  for (const Case& c : cases) testing::check_case<StopReason>(c);
  EXPECT_EQ(stop_reason_name(StopReason::MaxRecordingMinutesExceeded), "MaxRecordingMinutesExceeded");
}

TEST(CaptureOptionsTest, VideoTargetReading) {
  // The id widths differ by variant: 4294967296 is 2^32, one too many for a screen's u32 but fine
  // for a window, whose limit is 2^64 - 1. A fraction is refused even when its value is whole, as
  // with 1.0.
  const Case cases[] = {
      {"screen", R"({"Screen":{"id":1}})", R"({"Screen":{"id":1}})"},
      {"screen beyond 32 bits", R"({"Screen":{"id":4294967296}})",
       "error: invalid value: integer `4294967296`, expected u32"},
      {"window with 64-bit id", R"({"Window":{"id":4294967296}})", R"({"Window":{"id":4294967296}})"},
      {"window max", R"({"Window":{"id":18446744073709551615}})", R"({"Window":{"id":18446744073709551615}})"},
      {"window negative", R"({"Window":{"id":-1}})", "error: invalid value: integer `-1`, expected u64"},
      {"window fraction", R"({"Window":{"id":1.0}})", "error: invalid type: floating point `1.0`, expected u64"},
      {"extra member", R"({"Window":{"id":42,"title":"x"}})", R"({"Window":{"id":42}})"},
      {"missing id", R"({"Window":{}})", "error: missing field `id`"},
      {"repeated id", R"({"Window":{"id":1,"id":2}})", "error: duplicate field `id`", true},
      {"bare name", R"("Screen")", "error: invalid type: unit variant, expected struct variant"},
      {"two members", R"({"Screen":{"id":1},"Window":{"id":2}})", "error: "},
  };
  for (const Case& c : cases) testing::check_case<VideoTarget>(c);
}

TEST(CaptureOptionsTest, AudioSourcesNullRefused) {
  EXPECT_EQ(testing::via_value<AudioSources>(R"("Both")"), R"("Both")");
  // Null does not stand for a default source.
  EXPECT_EQ(testing::via_value<AudioSources>("null"), "error: invalid type: null, expected string or map");
  EXPECT_EQ(json::debug_text(AudioSources::Microphone), "Microphone");
  EXPECT_EQ(json::debug_text(VideoTarget{VideoTarget::Window{.id = 42}}), "Window { id: 42 }");
}

}  // namespace
}  // namespace tolvex::records
