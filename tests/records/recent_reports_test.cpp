/*
 * Checks the reading of the recent reports list and the debug text made from it. Readings that
 * should agree are compared as whole lists, whichever JSON form they came from. Failing inputs are
 * matched against the exact message, including its line and column.
 */
#include "records/recent_reports.h"

#include <gtest/gtest.h>

#include <string>

#include "records/records_b_test_util.h"

namespace tolvex::records {
namespace {

using testing::fails_with;

// Leaves out the three optional members: end_time, processing_status and live_link.
constexpr const char* kMinimal =
    R"({"session_id":"s1","title":"Secret plans","start_time":"t0","meeting_platform":"zoom","state":"ended"})";

TEST(RecentReportsTest, ReadsLists) {
  EXPECT_TRUE(read_recent_reports(" [ ] ").value().empty());

  auto absent = read_recent_reports(std::string("[") + kMinimal + "]");
  // The same record with its optional members given as null and with unknown members of several
  // shapes, nested ones included. It must equal the short form, so null means absent and unknown
  // members are skipped.
  auto nulls = read_recent_reports(
      R"([{"session_id":"s1","title":"Secret plans","start_time":"t0","end_time":null,"meeting_platform":"zoom",)"
      R"("state":"ended","processing_status":null,"live_link":null,"x":{"a":[1,2]},"y":[{}],"z":-1.5}])");
  ASSERT_TRUE(absent) << absent.error().message();
  ASSERT_TRUE(nulls) << nulls.error().message();
  EXPECT_EQ(*absent, *nulls);
  EXPECT_FALSE((*absent)[0].end_time);

  // An empty title is a valid title, unlike the null one that fails in the next test.
  auto empty_title = read_recent_reports(
      R"([{"session_id":"s","title":"","start_time":"t","meeting_platform":"m","state":"x","live_link":"l"}])");
  ASSERT_TRUE(empty_title);
  EXPECT_EQ((*empty_title)[0].title, "");
  EXPECT_EQ((*empty_title)[0].live_link, "l");

  // The array form needs all eight slots in member order, so the optional ones are spelled out as
  // null: end_time is the fourth, the last two are the seventh and eighth.
  auto positional = read_recent_reports(R"([["s1","Secret plans","t0",null,"zoom","ended",null,null]])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(*positional, *absent);
}

TEST(RecentReportsTest, FailuresFailTheWholeList) {
  struct Case {
    std::string in;
    const char* message;
  };
  // The column counts from 1 and marks where the reader stopped: 31 is the last letter of null, 89
  // the closing quote of the second "state". In the second row the first record is valid, yet the
  // list fails at column 174, the brace that closes the record without a title.
  const Case cases[] = {
      {R"([{"session_id":"s","title":null,"start_time":"t","meeting_platform":"m","state":"x"}])",
       "invalid type: null, expected a string at line 1 column 31"},
      {std::string("[") + kMinimal + R"(,{"session_id":"s","start_time":"t","meeting_platform":"m","state":"x"}])",
       "missing field `title` at line 1 column 174"},
      {R"([{"session_id":"s","title":"","start_time":"t","meeting_platform":"m","state":"x","state":"y"}])",
       "duplicate field `state` at line 1 column 89"},
      {R"([{"session_id":5}])", "invalid type: integer `5`, expected a string at line 1 column 16"},
      {R"([["s1","Secret","t0",null,"zoom","ended",null]])",
       "invalid length 7, expected struct ApiRecentReportsListEntity with 8 elements at line 1 column 46"},
      {R"([] x)", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_TRUE(fails_with(read_recent_reports(c.in), c.message));
  }
}

TEST(RecentReportsTest, DebugTextLeavesTheTitleOut) {
  auto list = read_recent_reports(
      R"([{"session_id":"s\"1","title":"Secret plans","start_time":"t0","meeting_platform":"zoom",)"
      R"("state":"ended","live_link":"https://x"}])");
  ASSERT_TRUE(list);
  // The title is read and stored but must not reach the debug text, which may be logged more
  // freely than the record itself.
  const std::string text = recent_reports_debug_text(*list);
  EXPECT_EQ(text,
            R"([ApiRecentReportsListEntity { session_id: "s\"1", start_time: "t0", end_time: None, )"
            R"(meeting_platform: "zoom", state: "ended", processing_status: None, live_link: Some("https://x") }])");
  // Repeats the rule by itself, so it still holds if someone updates the exact text above.
  EXPECT_EQ(text.find("Secret"), std::string::npos);
}

}  // namespace
}  // namespace tolvex::records
