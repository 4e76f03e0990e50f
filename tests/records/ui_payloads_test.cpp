/*
 * Checks the JSON payloads exchanged with the UI and two small text helpers. Payload rows go
 * through the shared check_case helper and compare the rewritten text or the error. Trailing text
 * is tested separately through the text route, because it has no counterpart in an already parsed
 * value.
 */
#include "records/ui_payloads.h"

#include <gtest/gtest.h>

#include "record_test_util.h"

namespace tolvex::records {
namespace {

using testing::Case;

TEST(UiPayloadsTest, ReadyAndResize) {
  // Only id is required; an absent or null size is written as null. Repeats are detected by key,
  // not by stored value, so a second width is refused even when the first was null. The array form
  // assigns id, width and height by position.
  const Case ready[] = {
      {"only id", R"({"id":"n1"})", R"({"id":"n1","width":null,"height":null})"},
      {"width null", R"({"id":"n1","width":null})", R"({"id":"n1","width":null,"height":null})"},
      {"without id", R"({"width":3})", "error: missing field `id`"},
      {"id null", R"({"id":null})", "error: invalid type: null, expected a string"},
      {"width twice, first null", R"({"id":"n","width":null,"width":2})", "error: duplicate field `width`", true},
      {"array form", R"(["n1",1,2])", R"({"id":"n1","width":1,"height":2})"},
  };
  for (const Case& c : ready) testing::check_case<UiReadyEventPayload>(c);

  // Here both sizes are required and must be written as integers. 384.0 and 1e2 are whole numbers
  // but count as floating point, so they are refused. 4294967296 is 2^32, one more than a u32 can
  // hold.
  const Case resize[] = {
      {"integer", R"({"id":"n","width":384,"height":10})", R"({"id":"n","width":384,"height":10})"},
      {"without height", R"({"id":"n","width":384})", "error: missing field `height`"},
      {"384.0", R"({"id":"n","width":384.0,"height":1})", "error: invalid type: floating point `384.0`, expected u32"},
      {"1e2", R"({"id":"n","width":1e2,"height":1})", "error: invalid type: floating point"},
      {"beyond u32", R"({"id":"n","width":4294967296,"height":1})", "error: invalid value: integer `4294967296`, expected u32"},
      {"negative", R"({"id":"n","width":-1,"height":1})", "error: invalid value: integer `-1`, expected u32"},
      {"width twice", R"({"id":"n","width":1,"width":2,"height":1})", "error: duplicate field `width`", true},
  };
  for (const Case& c : resize) testing::check_case<ResizePayload>(c);
}

TEST(UiPayloadsTest, TextMustHoldExactlyOneValue) {
  // Whitespace after the value is allowed, anything else is not. The object is 31 characters long,
  // so an x right behind it is at column 32, and after one blank the second value starts at column
  // 33.
  const Case cases[] = {
      {"trailing line feeds", "{\"id\":\"n\",\"width\":1,\"height\":2}\n\n", R"({"id":"n","width":1,"height":2})"},
      {"second value", R"({"id":"n","width":1,"height":2} {})", "error: trailing characters at line 1 column 33"},
      {"other character", R"({"id":"n","width":1,"height":2}x)", "error: trailing characters at line 1 column 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = testing::via_text<ResizePayload>(c.input);
    EXPECT_TRUE(testing::matches(got, c.expected)) << got;
  }
}

TEST(UiPayloadsTest, SessionTitleAndWindowSize) {
  // This helper has no error result: text that is not JSON and a null title both give an empty
  // string, so callers cannot tell them apart from an empty title.
  EXPECT_EQ(session_title_or_empty(R"({"title":"Weekly sync"})"), "Weekly sync");
  EXPECT_EQ(session_title_or_empty("hello"), "");
  EXPECT_EQ(session_title_or_empty(R"({"title":null})"), "");

  // The unknown member dpr is read past and not written back.
  const Case sizes[] = {
      {"extra member", R"({"width":800,"height":60,"dpr":2})", R"({"width":800,"height":60})"},
      {"without height", R"({"width":800})", "error: missing field `height`"},
  };
  for (const Case& c : sizes) testing::check_case<WindowSize>(c);
}

TEST(UiPayloadsTest, AnalyticsTags) {
  // Pins both the spelling and the order of the tags, so renaming or reordering them fails here.
  EXPECT_EQ(json::to_string(tags_to_value(kNativeEventTags)), R"(["Automation","TolvexHost"])");
  EXPECT_EQ(json::debug_text(AnalyticsEventTag::DesktopFramework), "DesktopFramework");
}

}  // namespace
}  // namespace tolvex::records
