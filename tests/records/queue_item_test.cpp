/*
 * Checks the JSON forms of upload queue items and of the parts they hold: status, error, source
 * and metadata. Tables of inputs go through check_case, which reads by the text path and the value
 * path and compares what is written back. Error texts in the older plain form carry no time and
 * are stamped from the clock while being read, so the fixture replaces the clock for the length of
 * a test. The remaining tests cover paths that cannot be written as JSON and the debug texts.
 */
#include "records/queue_item.h"

#include <gtest/gtest.h>

#include "record_test_util.h"
#include "records/date_time.h"

namespace tolvex::records {
namespace {

using testing::Case;

// Seconds since the Unix epoch, equal to 2024-05-01 09:30:00 UTC. Expected texts are built from
// this constant, so changing it does not break them.
constexpr std::int64_t kNow = 1714555800;

// Holds the process-wide time source at kNow during a test. Tests that read plain-text errors need
// this fixture, or their occurred_at would depend on the moment they run.
class QueueItemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_utc_now_source([] { return std::chrono::system_clock::time_point{std::chrono::seconds{kNow}}; });
  }
  // Runs after a failed assertion as well, so the fixed clock does not leak into the next test.
  void TearDown() override { set_utc_now_source(nullptr); }
};

TEST_F(QueueItemTest, NewItemWrittenForm) {
  QueueItem item;
  // Parsed from capitals on purpose: the written id below is in lower case, so the text of the
  // input is not what is stored.
  item.id = Uuid::parse("67E55044-10B1-426F-9247-BB680E5FE0C8").value();
  item.source = RecordingSource::segmented({"/rec/a.mp4", "/rec/b.mp4"});
  item.metadata.start_time = "2024-05-01T09:30:00.250000+00:00";
  // A negative time must be written as it is, which needs a signed field.
  item.created_at = -5;
  EXPECT_EQ(json::to_text(item).value(),
            R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"Pending",)"
            R"("source":{"Segmented":["/rec/a.mp4","/rec/b.mp4"]},)"
            R"("metadata":{"user_set_title":null,"calendar_event_id":null,"user_event_group_id":null,)"
            R"("session_id":null,"start_time":"2024-05-01T09:30:00.250000+00:00","end_time":null,"offline_id":null,)"
            R"("final_filename":null},"created_at":-5,"retry_count":0,"recording_uploaded":false})");
  auto v = json::to_value(item).value();
  // Going through a value has to give the very same text as direct writing, so the value must keep
  // the members in their written order.
  EXPECT_EQ(json::to_string(v), json::to_text(item).value());
}

TEST_F(QueueItemTest, FailedStatusWrittenForm) {
  // The status wraps a struct that wraps the error, which gives the two nested objects, Failed and
  // then error, in the text below.
  UploadStatus s{UploadStatus::Failed{{UploadQueueErrorType::UploadRecordingRequestFailed, "timeout", 12, std::nullopt}}};
  EXPECT_EQ(json::to_text(s).value(),
            R"({"Failed":{"error":{"error_type":"UploadRecordingRequestFailed","error_reason":"timeout",)"
            R"("occurred_at":12,"resolved_session_id":null}}})");
}

TEST_F(QueueItemTest, UploadStatusReading) {
  const std::string now = std::to_string(kNow);
  // A bare string as the error is read as a GeneralError with that string as its reason, the
  // current time as occurred_at and no session id. With the fixed clock the time is 1714555800.
  const std::string plain_written = R"({"Failed":{"error":{"error_type":"GeneralError","error_reason":"disk gone",)"
                                    R"("occurred_at":)" + now + R"(,"resolved_session_id":null}}})";
  // An error may be a string or an object. If neither form fits, as with occurred_at 1.5 or the
  // lower-case type "discard", the message names the wrapper and not the member at fault. Unknown
  // members beside or inside the error are dropped, and a missing resolved_session_id is written
  // as null.
  const Case cases[] = {
      {"pending", R"("Pending")", R"("Pending")"},
      {"pending null content", R"({"Pending":null})", R"("Pending")"},
      {"pending with content", R"({"Pending":1})", "error: invalid type: integer `1`, expected unit"},
      {"failed bare", R"("Failed")", "error: invalid type: unit variant, expected struct variant"},
      {"empty object", "{}", "error: "},
      {"two members", R"({"Pending":null,"Uploading":null})", "error: "},
      {"unknown", R"("pending")",
       "error: unknown variant `pending`, expected one of `Pending`, `Uploading`, `Failed`, `Completed`"},
      {"plain text error", R"({"Failed":{"error":"disk gone"}})", plain_written},
      {"fractional occurred_at", R"({"Failed":{"error":{"error_type":"Defer","error_reason":"r","occurred_at":1.5}}})",
       "error: data did not match any variant of untagged enum UploadQueueErrorWrapper"},
      {"error without resolved id, extra members",
       R"({"Failed":{"error":{"error_type":"Defer","error_reason":"r","occurred_at":3,"x":[]},"note":1}})",
       R"({"Failed":{"error":{"error_type":"Defer","error_reason":"r","occurred_at":3,"resolved_session_id":null}}})"},
      {"error type as object",
       R"({"Failed":{"error":{"error_type":{"Discard":null},"error_reason":"r","occurred_at":3,"resolved_session_id":"s"}}})",
       R"({"Failed":{"error":{"error_type":"Discard","error_reason":"r","occurred_at":3,"resolved_session_id":"s"}}})"},
      {"error type in lower case",
       R"({"Failed":{"error":{"error_type":"discard","error_reason":"r","occurred_at":3}}})",
       "error: data did not match any variant of untagged enum UploadQueueErrorWrapper"},
      {"failed without error", R"({"Failed":{}})", "error: missing field `error`"},
      {"failed with error twice", R"({"Failed":{"error":"a","error":"b"}})", "error: duplicate field `error`", true},
  };
  for (const Case& c : cases) testing::check_case<UploadStatus>(c);
}

TEST_F(QueueItemTest, PlainTextErrorTakesTheTimeOfEachReading) {
  // Parsed once and read twice, so any difference between the two results comes from the clock and
  // not from the input.
  const auto stored = json::parse(R"({"Failed":{"error":"disk gone"}})").value();
  auto first = json::from_value<UploadStatus>(stored).value();
  // Moves the clock on by one minute. The second reading must then give 1714555860 while the first
  // result keeps 1714555800, which shows that the stamp is taken at reading time and is not kept
  // in the stored value.
  set_utc_now_source([] { return std::chrono::system_clock::time_point{std::chrono::seconds{kNow + 60}}; });
  auto second = json::from_value<UploadStatus>(stored).value();
  EXPECT_EQ(std::get<UploadStatus::Failed>(first.value).error.occurred_at, kNow);
  EXPECT_EQ(std::get<UploadStatus::Failed>(second.value).error.occurred_at, kNow + 60);
}

TEST_F(QueueItemTest, RecordingSourceAndMetadataReading) {
  // Both variants carry content, so a bare name is refused, unlike "Pending" in the status table.
  // An empty segment list is valid and stays a list.
  const Case sources[] = {
      {"empty segments", R"({"Segmented":[]})", R"({"Segmented":[]})"},
      {"consolidated", R"({"Consolidated":"/rec/a.mp4"})", R"({"Consolidated":"/rec/a.mp4"})"},
      {"consolidated array", R"({"Consolidated":["/a"]})", "error: invalid type: sequence, expected path string"},
      {"bare name", R"("Segmented")", "error: invalid type: unit variant, expected newtype variant"},
      {"unknown", R"({"Merged":"/a"})", "error: unknown variant `Merged`, expected `Segmented` or `Consolidated`"},
  };
  for (const Case& c : sources) testing::check_case<RecordingSource>(c);

  const char* all_null =
      R"({"user_set_title":null,"calendar_event_id":null,"user_event_group_id":null,"session_id":null,)"
      R"("start_time":null,"end_time":null,"offline_id":null,"final_filename":null})";
  // The array form gives the members by position, so its eight nulls stand for the eight members
  // of all_null in that order. A missing member and a null one end up the same.
  const Case metadata[] = {
      {"empty object", "{}", all_null},
      {"number title", R"({"user_set_title":1})", "error: invalid type: integer `1`, expected a string"},
      {"array form", "[null,null,null,null,null,null,null,null]", all_null},
  };
  for (const Case& c : metadata) testing::check_case<RecordingMetadata>(c);
}

TEST_F(QueueItemTest, PathThatIsNotUtf8FailsTheItem) {
  QueueItem item;
  // The bytes ed a0 80 would encode the surrogate U+D800, which UTF-8 does not allow. The valid
  // path before it shows that one bad segment fails the whole item, with no partial text, on both
  // ways of writing.
  item.source = RecordingSource::segmented({"/ok.mp4", std::filesystem::path("/bad\xed\xa0\x80.mp4")});
  EXPECT_EQ(json::to_text(item).error().message(), "path contains invalid UTF-8 characters");
  EXPECT_EQ(json::to_value(item).error().message(), "path contains invalid UTF-8 characters");
}

TEST_F(QueueItemTest, DebugTexts) {
  // The quotes inside the reason must come out escaped, whereas the enumerator is printed without
  // quotes and the present session id is wrapped in Some.
  UploadQueueError e{UploadQueueErrorType::Expired, R"(too "old")", 9, "s1"};
  EXPECT_EQ(json::debug_text(e),
            R"(UploadQueueError { error_type: Expired, error_reason: "too \"old\"", occurred_at: 9, )"
            R"(resolved_session_id: Some("s1") })");
  EXPECT_EQ(json::debug_text(UploadQueueErrorType::FailedToReadRecordingFile), "FailedToReadRecordingFile");
}

}  // namespace
}  // namespace tolvex::records
