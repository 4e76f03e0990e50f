// Seeded random mutation of valid record texts: whatever the input, each
// record reader answers with a whole record or an error and never crashes or
// hangs; a record read from text reads the same from the parsed value, and
// what it writes reads back to the same record. Runs under the sanitizers.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "json/json.h"
#include "records/api_user.h"
#include "records/capture_state.h"
#include "records/legacy_queue_item.h"
#include "records/queue_item.h"
#include "records/settings.h"

namespace tolvex::records {
namespace {

constexpr const char* kParams =
    R"({"video_target":{"Window":{"id":18446744073709551615}},"audio_sources":"Both",)"
    R"("microphone":{"id":"m","name":"Mic \u00e9","isSelected":true,"isDefault":false},"system_output_id":"o",)"
    R"("output_path":"C:\\rec\\a.mp4","user_event_group_id":null,"detected_platform":"zoom",)"
    R"("prior_segment_filepaths":["/a/1.mp4"]})";
constexpr const char* kMeta =
    R"({"user_set_title":"T","calendar_event_id":null,"user_event_group_id":"g","session_id":"s",)"
    R"("start_time":"2024-01-02T03:04:05Z","end_time":null,"offline_id":null,"final_filename":"f.mp4"})";

const std::vector<std::string>& seeds() {
  static const std::vector<std::string> texts = {
      R"({"Recording":{"started_at_unix_ms":-5,"session_id":"s","recording_filepath":"/r/a.mp4","params":)" +
          std::string(kParams) + "}}",
      R"({"Stopped":{"recording_filepaths":["/a","/b"],"metadata":)" + std::string(kMeta) +
          R"(,"started_at_unix_ms":7,"params":)" + kParams + R"(,"stop_reason":{"SystemSleep":null}}})",
      R"({"Cancelled":{"reason":"Aborted"}})",
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":{"Failed":{"error":{"error_type":"Defer",)"
      R"("error_reason":"r","occurred_at":-1,"resolved_session_id":null}}},"source":{"Segmented":["/a","/b"]},)"
      R"("metadata":)" + std::string(kMeta) + R"(,"created_at":5,"retry_count":4294967295,"recording_uploaded":true})",
      R"({"id":"67e55044-10b1-426f-9247-bb680e5fe0c8","status":{"Failed":{"error":"plain text"}},)"
      R"("file_path":"/old.mp4","segment_paths":[],"metadata":)" + std::string(kMeta) + R"(,"created_at":5})",
      R"({"id":12345,"billing_account":{"plan":"enterprise_plus"},"email":"a@b.c","first_name":" A ",)"
      R"("gdpr":true,"stale":null,"recording_quota":-3,"workspace":{"k":[1,2.5,{"z":null}]},"alerts":[]})",
      R"({"theme":"dark","recording_location":"","meeting_detected_disabled_apps":["zoom","teams"],)"
      R"("mixpanel_enabled":false,"toolbar":{"x":-5,"y":[true]},"intended_autostart":false})",
  };
  return texts;
}

std::string mutate(std::string text, std::mt19937& rng) {
  static const std::string alphabet = "{}[]\":,\\-+.eE0123456789 \n\tnultrfasx\x01\x7f\xc3\xa9\xff";
  auto pick = [&](std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng); };
  const int edits = 1 + static_cast<int>(pick(3));
  for (int e = 0; e < edits; ++e) {
    const std::size_t at = text.empty() ? 0 : pick(text.size() + 1);
    switch (pick(6)) {
      case 0:
        if (at < text.size()) text[at] = alphabet[pick(alphabet.size())];
        break;
      case 1: text.insert(text.begin() + static_cast<std::ptrdiff_t>(at), alphabet[pick(alphabet.size())]); break;
      case 2:
        if (at < text.size()) text.erase(at, 1 + pick(8));
        break;
      case 3: {
        // Repeat a stretch: repeated keys, deeper nesting.
        const std::size_t from = at < text.size() ? at : 0;
        text.insert(at, text.substr(from, pick(24) + 1));
        break;
      }
      case 4: {
        // Swap in a key or name the records know.
        static const char* const words[] = {"\"Idle\"", "\"Stopped\"", "\"status\"", "\"source\"", "\"id\"",
                                            "\"params\"", "\"theme\"", "null", "[]", "{}", "\"Failed\""};
        text.insert(at, words[pick(std::size(words))]);
        break;
      }
      default: text.resize(at); break;
    }
  }
  return text;
}

// Text and value paths agree; a record read writes and reads back the same.
template <class T>
void check_reader(const std::string& text, bool written_reads_back, int& accepted) {
  auto from_text = json::from_text<T>(text);
  if (!from_text) {
    ASSERT_NE(from_text.error().message().find(" at line "), std::string::npos) << from_text.error().message();
    return;
  }
  ++accepted;
  auto value = json::parse(text);
  ASSERT_TRUE(value) << text;
  auto from_value = json::from_value<T>(*value);
  ASSERT_TRUE(from_value) << text << "\n" << from_value.error().message();
  EXPECT_EQ(*from_value, *from_text) << text;
  (void)json::debug_text(*from_text);
  auto written = json::to_text(*from_text);
  ASSERT_TRUE(written) << text;
  if (written_reads_back) {
    auto again = json::from_text<T>(*written);
    ASSERT_TRUE(again) << *written << "\n" << again.error().message();
    EXPECT_EQ(*again, *from_text) << *written;
  }
}

TEST(RecordMutation, ReadersGiveWholeRecordsOrErrors) {
  std::mt19937 rng(0x5eed02);
  int accepted = 0;
  for (int i = 0; i < 6000; ++i) {
    const auto& seed = seeds()[static_cast<std::size_t>(i) % seeds().size()];
    const std::string text = i < static_cast<int>(seeds().size()) ? seed : mutate(seed, rng);
    SCOPED_TRACE(text);
    check_reader<CaptureState>(text, true, accepted);
    check_reader<QueueItem>(text, true, accepted);
    check_reader<LegacyQueueItem>(text, true, accepted);
    check_reader<ApiUser>(text, false, accepted);  // written in other keys than it reads
    check_reader<PersistedAppSettings>(text, true, accepted);
    if (::testing::Test::HasFatalFailure()) return;
    // Each seed is read by its own reader and, as an object, as settings
    // with extra keys.
    if (i == 2) {
      EXPECT_EQ(accepted, 6);
    }
    if (i == static_cast<int>(seeds().size()) - 1) {
      EXPECT_EQ(accepted, 14);
    }
  }
  // Every seed reads, and a good share of the mutants too.
  EXPECT_GT(accepted, 600);
}

}  // namespace
}  // namespace tolvex::records
