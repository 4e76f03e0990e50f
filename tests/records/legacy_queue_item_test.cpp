/*
 * Covers the path a stored queue element takes: parsed text is read as a `LegacyQueueItem`, and
 * `QueueItem::from_legacy` turns that into the current record. The table test runs the path from
 * text to text and pins how older file members become a source. The later tests start from current
 * items and show that they come through the same path unchanged, with owner and registration id
 * intact.
 */
#include "records/legacy_queue_item.h"

#include <gtest/gtest.h>

#include "record_test_util.h"
#include "records/date_time.h"

namespace tolvex::records {
namespace {

using testing::Case;

constexpr const char* kMeta =
    R"({"user_set_title":null,"calendar_event_id":null,"user_event_group_id":null,"session_id":null,)"
    R"("start_time":null,"end_time":null,"offline_id":null,"final_filename":null})";

// A stored element: `members` between the status and the metadata.
std::string element(const std::string& id, const std::string& members, const std::string& tail = R"(,"created_at":5)") {
  // `members` and `tail` are pasted in directly, so each must be empty or start with a comma. The
  // default tail supplies the required `created_at`; passing an empty tail leaves it out.
  return R"({"id":")" + id + R"(","status":"Pending")" + members + R"(,"metadata":)" + kMeta + tail + "}";
}

// The converted item's written form with the given source.
std::string converted(const std::string& source, const std::string& tail = R"(,"created_at":5,"retry_count":0,"recording_uploaded":false)") {
  // The id is fixed in lower case with hyphens, whatever spelling the input used. The default tail
  // shows the counters an element without them receives: zero retries and not uploaded.
  return R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":"Pending","source":)" + source +
         R"(,"metadata":)" + kMeta + tail + "}";
}

// Takes the steps in the order a stored element needs: parse, read as legacy, convert, write. The
// two error prefixes differ, so malformed JSON in a row cannot pass for a record the reader
// refused. The legacy item is moved into the conversion and must not be used afterwards.
std::string read_and_convert(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse error: " + v.error().message();
  auto legacy = json::from_value<LegacyQueueItem>(*v);
  if (!legacy) return "error: " + legacy.error().message();
  return json::to_text(QueueItem::from_legacy(std::move(*legacy))).value();
}

TEST(LegacyQueueItemTest, ReadingAndConversion) {
  const std::string id = "67e55044-10b1-426f-9247-bb680e5fe0c8";
  struct Row {
    const char* label;
    std::string input;
    std::string expected;
  };
  // The source is chosen in a fixed order: a non-null `source`, then a non-empty `segment_paths`,
  // then `file_path`, and finally a consolidated source with an empty path. With `segment_paths`
  // as `[]` and `file_path` as `/f.mp4`, for example, the empty list is passed over and the result
  // is `{"Consolidated":"/f.mp4"}`. A null `source` counts as absent, but a null `segment_paths`
  // is an error. `retry_count` is kept up to 4294967295, which is 2^32 - 1; one more is refused,
  // as is -1.
  const Row rows[] = {
      {"source wins over file_path", element(id, R"(,"source":{"Consolidated":"/c.mp4"},"file_path":"/f.mp4")"),
       converted(R"({"Consolidated":"/c.mp4"})")},
      {"null source, segments", element(id, R"(,"source":null,"segment_paths":["/1.mp4","/2.mp4"])"),
       converted(R"({"Segmented":["/1.mp4","/2.mp4"]})")},
      {"empty segments, file path", element(id, R"(,"segment_paths":[],"file_path":"/f.mp4")"),
       converted(R"({"Consolidated":"/f.mp4"})")},
      {"segments beat file path", element(id, R"(,"segment_paths":["/1.mp4"],"file_path":"/f.mp4")"),
       converted(R"({"Segmented":["/1.mp4"]})")},
      {"no file information", element(id, ""), converted(R"({"Consolidated":""})")},
      {"segment_paths null", element(id, R"(,"segment_paths":null)"), "error: invalid type: null, expected a sequence"},
      {"metadata null", R"({"id":")" + id + R"(","status":"Pending","metadata":null,"created_at":5})",
       "error: invalid type: null, expected struct RecordingMetadata"},
      {"without created_at", element(id, "", ""), "error: missing field `created_at`"},
      {"created_at negative", element(id, "", R"(,"created_at":-5)"),
       converted(R"({"Consolidated":""})", R"(,"created_at":-5,"retry_count":0,"recording_uploaded":false)")},
      {"retry_count -1", element(id, "", R"(,"created_at":5,"retry_count":-1)"),
       "error: invalid value: integer `-1`, expected u32"},
      {"retry_count beyond u32", element(id, "", R"(,"created_at":5,"retry_count":4294967296)"),
       "error: invalid value: integer `4294967296`, expected u32"},
      {"counters kept", element(id, "", R"(,"created_at":5,"retry_count":4294967295,"recording_uploaded":true)"),
       converted(R"({"Consolidated":""})", R"(,"created_at":5,"retry_count":4294967295,"recording_uploaded":true)")},
      {"id in braces", element("{67E55044-10B1-426F-9247-BB680E5FE0C8}", ""), converted(R"({"Consolidated":""})")},
      {"id with urn prefix", element("urn:uuid:" + id, ""), converted(R"({"Consolidated":""})")},
      {"id without hyphens", element("67e5504410b1426f9247bb680e5fe0c8", ""), converted(R"({"Consolidated":""})")},
      {"id malformed", element("67e55044", ""), R"(error: invalid value: string "67e55044", expected a UUID)"},
      {"not an object", "[]", "error: "},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    const std::string got = read_and_convert(r.input);
    EXPECT_TRUE(testing::matches(got, r.expected)) << got;
  }
}

TEST(LegacyQueueItemTest, PlainTextErrorBecomesGeneralError) {
  // A plain-text error has no time of its own and is given the current one, so the clock is pinned
  // to 100 seconds after the epoch. It must be set before the item is read and converted.
  set_utc_now_source([] { return std::chrono::system_clock::time_point{std::chrono::seconds{100}}; });
  auto v = json::parse(R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":{"Failed":{"error":"gone"}},)"
                       R"("metadata":{},"created_at":1})")
               .value();
  auto item = QueueItem::from_legacy(json::from_value<LegacyQueueItem>(v).value());
  // Withdrawn once the item has been converted, so that later tests do not run on the fixed time.
  set_utc_now_source(nullptr);
  const auto& failed = std::get<UploadStatus::Failed>(item.status.value);
  // The old text becomes the reason of a general error, 100 is the pinned time, and there is no
  // resolved session.
  EXPECT_EQ(failed.error, (UploadQueueError{UploadQueueErrorType::GeneralError, "gone", 100, std::nullopt}));
}

TEST(LegacyQueueItemTest, CurrentItemPassesThroughUnchanged) {
  QueueItem item;
  item.id = Uuid::new_v4();
  // The error is already structured here, so its own time, 3, must be kept rather than replaced by
  // the current one.
  item.status.value = UploadStatus::Failed{{UploadQueueErrorType::GeneralError, "x", 3, "s"}};
  item.source = RecordingSource::segmented({"/a.mp4"});
  item.metadata.session_id = "s";
  item.created_at = 77;
  item.retry_count = 2;
  item.recording_uploaded = true;
  auto stored = json::to_value(item).value();
  auto back = QueueItem::from_legacy(json::from_value<LegacyQueueItem>(stored).value());
  EXPECT_EQ(back, item);
  // Comparing the stored form as well shows that nothing is added to or lost from the written
  // members.
  EXPECT_EQ(json::to_value(back).value(), stored);
  // The registration id travels with the item once it has one.
  item.recording_id = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
  stored = json::to_value(item).value();
  EXPECT_EQ(stored["recording_id"], json::Value("01ARZ3NDEKTSV4RRFFQ69G5FAV"));
  EXPECT_EQ(QueueItem::from_legacy(json::from_value<LegacyQueueItem>(stored).value()), item);
}

TEST(LegacyQueueItemTest, TheOwnerIsKeptAndAnItemWithoutOneReadsAsUnowned) {
  QueueItem item;
  item.id = Uuid::new_v4();
  item.source = RecordingSource::consolidated("/a.m4a");
  const auto unowned = json::to_value(item).value();
  // The member is absent altogether, not present as null.
  EXPECT_EQ(unowned.as_object()->find("owner"), nullptr);
  EXPECT_EQ(QueueItem::from_legacy(json::from_value<LegacyQueueItem>(unowned).value()).owner, std::nullopt);

  item.owner = "1001";
  const auto owned = json::to_value(item).value();
  EXPECT_EQ(owned["owner"], json::Value("1001"));
  EXPECT_EQ(QueueItem::from_legacy(json::from_value<LegacyQueueItem>(owned).value()), item);
  // Written by a version that knew no owners, with null: unowned.
  auto nulled = owned;
  // Null must read the same as a missing member, not as an error or an empty owner.
  nulled.as_object()->set("owner", json::Value());
  EXPECT_EQ(QueueItem::from_legacy(json::from_value<LegacyQueueItem>(nulled).value()).owner, std::nullopt);
}

}  // namespace
}  // namespace tolvex::records
