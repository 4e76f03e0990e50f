/*
 * Feeds literal titles to two sanitizers and compares the whole result. The file name form reduces
 * a path to the stem of its last component; the title form keeps the full text and takes its
 * length limit as an argument. Both replace forbidden characters with underscores and return
 * "recording" when nothing usable is left.
 */
#include "media/filename.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex::media {
namespace {

TEST(SanitizeRecordingFilename, Table) {
  struct Case {
    std::string title;
    std::string expected;
  };
  const std::string long_a(130, 'a');
  std::string accents;
  // The limit counts characters, not bytes: 130 two-byte letters are cut to 120, which is 240
  // bytes, and no letter is split.
  for (int i = 0; i < 130; ++i) accents += "\xC3\xA9";  // é
  std::string accents_120;
  for (int i = 0; i < 120; ++i) accents_120 += "\xC3\xA9";
  const Case cases[] = {
      {"", "recording"},
      {"Team sync_Jan_02_2025_14_30_05_123", "Team sync_Jan_02_2025_14_30_05_123"},
      {"Team: sync?", "Team_ sync_"},
      {"a<b>c|d*e\"f", "a_b_c_d_e_f"},
      {std::string("tab\there\x01"), "tab_here_"},
      {"x\xC2\x85y", "x_y"},                    // C1 control
      {"folder/sub\\name.m4a", "name"},         // last component, extension dropped
      {"notes.txt", "notes"},
      {".hidden", ".hidden"},
      {"CON", "_"},
      {"lpt1.txt", "_"},
      {"console", "console"},
      {"...", "recording"},                   // dots and white space alone name nothing
      {"..", "recording"},
      {".", "recording"},
      {"   ", "recording"},
      {" \t. ", "recording"},
      {"  padded  ", "padded_"},                // trailing run replaced, then trimmed
      {"   lead", "lead"},
      {long_a, std::string(120, 'a')},
      {std::string(119, 'a') + std::string(11, '_'), std::string(119, 'a')},
      {std::string(118, 'a') + "._" + "bbbbbbbbbbbb", std::string(118, 'a')},  // stem cut at the dot
      {accents, accents_120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    EXPECT_EQ(sanitize_recording_filename(c.title), c.expected);
  }
}

TEST(SanitizeRecordingTitle, TheSameRuleWithoutTheStemStep) {
  // Separators become underscores and the extension stays, where the file name form gives just
  // "name" for the same input.
  EXPECT_EQ(sanitize_recording_title("folder/sub\\name.m4a", 120), "folder_sub_name.m4a");
  EXPECT_EQ(sanitize_recording_title("Team: sync?", 120), "Team_ sync_");
  EXPECT_EQ(sanitize_recording_title("abc.def", 4), "abc");  // cut, then the trailing "." stripped
  EXPECT_EQ(sanitize_recording_title("", 10), "recording");
  EXPECT_EQ(sanitize_recording_title("  ", 10), "recording");
}

}  // namespace
}  // namespace tolvex::media
