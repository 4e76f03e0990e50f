/*
 * Checks the reading of ticket fields and custom fields from JSON and the text they are written
 * back as. Good input is compared by its rewritten text, and bad input by the full message
 * including line and column. Custom fields can come from a value pointer or from text, and only
 * the pointer route is tested with absent input.
 */
#include "records/support_ticket.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

TEST(SupportTicketTest, TicketFieldsReachTheWebUiWithoutExtras) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The output is the bare list, without the "fields" wrapper, and unknown members such as "x",
  // "y" and "z" are dropped. In [[]] the outer array stands for the response by position and the
  // inner one is its empty list. The id 18446744073709551615 is 2^64-1, the largest u64, so it
  // must not pass through a double or a signed integer.
  const Case cases[] = {
      {R"({"fields":[]})", "[]"},
      {R"([[]])", "[]"},
      {R"({"x":1,"fields":[{"id":7,"title":"Kind","options":[],"y":null}]})", R"([{"id":7,"title":"Kind","options":[]}])"},
      {R"({"fields":[{"id":18446744073709551615,"title":"T","options":[{"name":"A","value":"a","z":[]},)"
       R"({"name":"B","value":"b"}]}]})",
       R"([{"id":18446744073709551615,"title":"T","options":[{"name":"A","value":"a"},{"name":"B","value":"b"}]}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = TicketFieldsResponse::from_json_text(c.in);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(ticket_fields_to_json_text(r->fields), c.out);
  }
}

TEST(SupportTicketTest, TicketFieldFailures) {
  struct Case {
    const char* in;
    const char* message;
  };
  // Columns count from 1 and point at the last character read when the error is found. A string id
  // "1" starts at column 18 and is reported at 20, its closing quote. The repeated "fields" is
  // reported at 21, the end of the second key, before its value is read.
  const Case cases[] = {
      {R"({})", "missing field `fields` at line 1 column 2"},
      {R"({"fields":[{"id":1,"title":"T"}]})", "missing field `options` at line 1 column 31"},
      {R"({"fields":[{"id":1,"title":"T","options":null}]})", "invalid type: null, expected a sequence at line 1 column 45"},
      {R"({"fields":[{"id":"1","title":"T","options":[]}]})", "invalid type: string \"1\", expected u64 at line 1 column 20"},
      {R"({"fields":[{"id":1.5,"title":"T","options":[]}]})", "invalid type: floating point `1.5`, expected u64 at line 1 column 20"},
      {R"({"fields":[{"id":-1,"title":"T","options":[]}]})", "invalid value: integer `-1`, expected u64 at line 1 column 19"},
      {R"({"fields":[{"id":1,"title":"T","options":[{"name":"a","value":1}]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 63"},
      {R"({"fields":[],"fields":[]})", "duplicate field `fields` at line 1 column 21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(fails_with(TicketFieldsResponse::from_json_text(c.in), c.message));
  }
}

TEST(SupportTicketTest, CustomFields) {
  // A null pointer and a default-constructed value both succeed with an empty optional; neither is
  // an error.
  EXPECT_FALSE(custom_fields_from_value(nullptr).value().has_value());
  const json::Value null_value;
  EXPECT_FALSE(custom_fields_from_value(&null_value).value().has_value());
  const json::Value empty = json::Array{};
  // An empty array is different from absent: the optional is set and holds an empty list. The
  // first value() opens the result, the second the optional.
  EXPECT_EQ(custom_fields_to_json_text(custom_fields_from_value(&empty).value().value()), "[]");

  // An entry may be an object or an [id, value] array. Input order is kept, so id 2 stays ahead of
  // id 1, and both are written as objects.
  auto two = custom_fields_from_json_text(R"([{"id":2,"value":"b"},[1,"a"]])");
  ASSERT_TRUE(two) << two.error().message();
  EXPECT_EQ(custom_fields_to_json_text(*two), R"([{"id":2,"value":"b"},{"id":1,"value":"a"}])");

  const json::Value text = "x";
  EXPECT_FALSE(custom_fields_from_value(&text));
  // Values must already be strings; numbers and booleans are not converted to text.
  EXPECT_TRUE(fails_with(custom_fields_from_json_text(R"([{"id":1,"value":5}])"),
                         "invalid type: integer `5`, expected a string at line 1 column 18"));
  EXPECT_TRUE(fails_with(custom_fields_from_json_text(R"([{"id":1,"value":true}])"),
                         "invalid type: boolean `true`, expected a string at line 1 column 21"));
  EXPECT_TRUE(fails_with(custom_fields_from_json_text(R"([{"id":-1,"value":"5"}])"),
                         "invalid value: integer `-1`, expected u64 at line 1 column 9"));
  EXPECT_TRUE(fails_with(custom_fields_from_json_text(R"([{"value":"5"}])"), "missing field `id` at line 1 column 14"));
}

}  // namespace
}  // namespace tolvex::records
