/*
 * Checks the recording preferences kept in one stored file, namely the microphone ranking and the
 * capture state left by a stop that has a reason, and then the rules that choose the selected
 * audio input. The storage tests put a file in place, call the preference functions and read back
 * the file or the loaded value, so that bad forms, clearing and failures to open are covered. The
 * selection rules are tested as plain input and output, without a store.
 */
#include "recording/prefs.h"

#include <gtest/gtest.h>

#include "core/fakes.h"
#include "json/record.h"
#include "platform/linux/files.h"

namespace tolvex::recording {
namespace {

using core::testing::CoreFixture;
using core::testing::text_of;
using records::AudioDevice;
using records::CaptureState;

struct PrefsTest : CoreFixture {
  const RecordingPrefs prefs{stores, reporter};
  std::string stored_prefs() const { return text_of(stored(kPrefsFile)); }
  // Only the reason varies between the states built here, so whether one is kept or cleared turns
  // on the reason alone.
  static CaptureState stopped(std::optional<records::StopReason> reason) {
    CaptureState::Stopped s;
    s.recording_filepaths = {"/data/a.m4a"};
    s.started_at_unix_ms = 1735787045678;
    s.session_id = "s-1";
    s.params.output_path = "/data/a.m4a";
    s.stop_reason = reason;
    return CaptureState{s};
  }
};

TEST_F(PrefsTest, PromotionMovesTheIdToTheFrontOnce) {
  struct Case {
    const char* seeded;  // the stored "audio_mic_rank", or null for none
    const char* promoted;
    const char* expected;
  };
  // Promoting "A" in ["B","A","B"] gives ["A","B"]: the promoted id leads and the repeated "B"
  // collapses into one. A stored value that is not a list of strings counts as empty, so ["A",1]
  // loses "A" as well and ends as ["X"].
  const Case cases[] = {
      {R"(["A","B","C"])", "B", R"(["B","A","C"])"},
      {R"(["B","A","B"])", "A", R"(["A","B"])"},
      {nullptr, "X", R"(["X"])"},
      {R"("not a list")", "X", R"(["X"])"},
      {R"(["A",1])", "X", R"(["X"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.promoted);
    auto store = open_prefs_store(prefs);
    ASSERT_NE(store, nullptr);
    (void)store->remove(kAudioMicRankKey);
    // The previous case's ranking was removed above, so a null seed leaves the key truly absent.
    if (c.seeded != nullptr) store->set(std::string(kAudioMicRankKey), json::parse(c.seeded).value());
    ASSERT_TRUE(store->save());
    promote_audio_input(prefs, c.promoted);
    const auto entries = stored(kPrefsFile);
    const auto* rank = entries.as_object()->find(kAudioMicRankKey);
    ASSERT_NE(rank, nullptr);
    EXPECT_EQ(text_of(*rank), c.expected);
  }
  EXPECT_EQ(load_audio_mic_rank(prefs), (std::vector<std::string>{"X"}));
}

TEST_F(PrefsTest, RankingReadsFromDiskAndWrongFormsReadEmpty) {
  seed(kPrefsFile, R"({"audio_mic_rank":["m-2","m-1"]})");
  EXPECT_EQ(load_audio_mic_rank(prefs), (std::vector<std::string>{"m-2", "m-1"}));
  // Another writer changed the file: the next read reloads it.
  ASSERT_TRUE(platform::write_file_atomic(file(kPrefsFile), R"({"audio_mic_rank":{"a":1}})"));
  // An object where the list belongs reads as an empty ranking, not as an error.
  EXPECT_TRUE(load_audio_mic_rank(prefs).empty());
}

TEST_F(PrefsTest, OnlyAStoppedStateWithAReasonIsKept) {
  persist_sleep_stopped_state(prefs, stopped(records::StopReason::SystemSleep), std::nullopt);
  const auto entries = stored(kPrefsFile);
  const auto* kept = entries.as_object()->find(kSleepStoppedStateKey);
  ASSERT_NE(kept, nullptr);
  // Compares the whole state, so the paths, start time and session id must survive the trip
  // through JSON along with the reason.
  EXPECT_EQ(json::from_value<CaptureState>(*kept).value(), stopped(records::StopReason::SystemSleep));
  EXPECT_EQ(load_sleep_stopped_state(prefs), stopped(records::StopReason::SystemSleep));

  const CaptureState cleared_by[] = {stopped(std::nullopt), CaptureState{CaptureState::Error{"boom"}},
                                     CaptureState{CaptureState::Cancelled{"Aborted"}}, CaptureState{}};
  for (const auto& state : cleared_by) {
    SCOPED_TRACE(json::debug_text(state));
    // A state with a reason is stored first in each pass, so "{}" afterwards shows that the second
    // call removed it, not that it was never there.
    persist_sleep_stopped_state(prefs, stopped(records::StopReason::MaxRecordingMinutesExceeded), std::nullopt);
    persist_sleep_stopped_state(prefs, state, std::nullopt);
    EXPECT_EQ(stored_prefs(), "{}");
  }
}

TEST_F(PrefsTest, ClearingAnAbsentKeyWritesNothing) {
  seed(kPrefsFile, R"({"audio_mic_rank": ["m"]})");
  clear_sleep_stopped_state(prefs);
  // Compares the raw file text, not the parsed entries, so even a rewrite that changed only the
  // space after the colon would fail.
  EXPECT_EQ(platform::read_file(file(kPrefsFile)).value(), R"({"audio_mic_rank": ["m"]})");
}

TEST_F(PrefsTest, StartingStateIsIdleUnlessAStoppedStateWithAReasonIsStored) {
  // Covers a value of the wrong type, an unknown name, and well-formed states other than Stopped.
  // All of them load as the default state.
  const char* values[] = {R"("Idle")", "42", R"("Bogus")", R"({"Error":{"message":"x"}})",
                          R"({"Cancelled":{"reason":"Aborted"}})"};
  for (const char* value : values) {
    SCOPED_TRACE(value);
    // A directory and Stores of its own for each value, so no case sees another's entries.
    tolvex::testing::TempDir other;
    ASSERT_TRUE(platform::write_file_atomic(other.path() / kPrefsFile,
                                            std::string(R"({"sleep_stopped_state":)") + value + "}"));
    EXPECT_EQ(load_sleep_stopped_state({std::make_shared<host::Stores>(platform::linux_impl::posix_files(), other.path()), reporter}),
              CaptureState{});
  }
  // A complete Stopped state that lacks only its reason is still not restored.
  auto without_reason = json::to_text(stopped(std::nullopt)).value();
  seed(kPrefsFile, R"({"sleep_stopped_state":)" + without_reason + "}");
  EXPECT_EQ(load_sleep_stopped_state(prefs), CaptureState{});
}

TEST_F(PrefsTest, UnopenableStoreIsSilentAtStartAndReportedOnAccess) {
  std::filesystem::create_directories(file(kPrefsFile));  // cannot be read as a file
  EXPECT_EQ(load_sleep_stopped_state(prefs), CaptureState{});
  // Must be checked before the ranking calls below, which do log and report the same failure to
  // open.
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_TRUE(reporter->messages().empty());

  EXPECT_TRUE(load_audio_mic_rank(prefs).empty());
  promote_audio_input(prefs, "m");
  // The read, and the promotion's read and write, each open the store anew.
  ASSERT_EQ(reporter->messages().size(), 3u);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // cause after it open.
  EXPECT_EQ(reporter->messages()[0].rfind("failed to open recording prefs store: ", 0), 0u);
  EXPECT_EQ(logs.lines().size(), 3u);
  EXPECT_NE(logs.lines()[0].find("[recording::manager][ERROR] failed to open recording prefs store: "),
            std::string::npos);
}

TEST(ComposeAudioInputs, SelectionRules) {
  // The recorder's own selection is on a and the default flag on b, so the result shows which rule
  // decided.
  const AudioDevice a{.id = "a", .name = "A", .is_selected = true, .is_default = false};
  const AudioDevice b{.id = "b", .name = "B", .is_selected = false, .is_default = true};
  const AudioDevice c{.id = "c", .name = "C", .is_selected = false, .is_default = false};
  struct Case {
    const char* name;
    std::vector<AudioDevice> devices;
    std::optional<AudioDevice> recording;
    std::optional<std::string> settings_default;
    std::vector<std::string> rank;
    std::vector<bool> selected;  // "DEFAULT" first, then the devices
  };
  // The order is the recording microphone, the settings default, the ranking's first entry, the
  // first device flagged default, then the recorder's flags. A recording microphone that is not
  // listed ends the search with nothing selected, while an unlisted settings default passes on to
  // the next rule. With the ranking {"zz","c"}, "zz" is not listed and "c" is not tried, so b wins
  // by its default flag. When no rule applies, "DEFAULT" is selected and a keeps its flag too.
  const Case cases[] = {
      {"recording microphone wins", {a, b, c}, c, "a", {"b"}, {false, false, false, true}},
      {"recording microphone not listed", {a, b}, AudioDevice{.id = "gone"}, std::nullopt, {}, {false, false, false}},
      {"settings default", {a, b, c}, std::nullopt, "c", {"a"}, {false, false, false, true}},
      {"unlisted settings default falls to the ranking", {a, b, c}, std::nullopt, "zz", {"a"}, {false, true, false, false}},
      {"ranking's first entry only", {a, b, c}, std::nullopt, std::nullopt, {"zz", "c"}, {false, false, true, false}},
      {"first device flagged default", {a, c, b}, std::nullopt, std::nullopt, {}, {false, false, false, true}},
      {"nothing chosen keeps the recorder's flags", {a, c}, std::nullopt, std::nullopt, {}, {true, true, false}},
      {"empty list", {}, std::nullopt, std::nullopt, {"a"}, {true}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    auto list = compose_audio_inputs(t.devices, t.recording, t.settings_default, t.rank);
    // One more than the devices, for the "DEFAULT" entry in front. Stopping here on a mismatch
    // keeps the indexing below within bounds.
    ASSERT_EQ(list.size(), t.devices.size() + 1);
    EXPECT_EQ(list[0].id, "DEFAULT");
    EXPECT_EQ(list[0].name, "Default");
    EXPECT_FALSE(list[0].is_default);
    for (std::size_t i = 0; i < list.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(list[i].is_selected, t.selected[i]);
      if (i > 0) {
        EXPECT_EQ(list[i].id, t.devices[i - 1].id);  // never reordered
      }
    }
  }
}

}  // namespace
}  // namespace tolvex::recording
