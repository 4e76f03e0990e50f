/*
 * Joins short recordings into one file and checks the result by decoding it again: its length, and
 * which sine tone is heard at which second. Segments carry different frequencies, so a level
 * measured at a given time tells which segment lies there and whether the order held. The fixture
 * gives a test its own temporary folder, and comparing that folder's contents before and after a
 * merge shows leftovers or changed segments. Tests cover skipped segments, copied packets, a
 * foreign format, a truncated segment and failed merges.
 */
#include "media/m4a_concatenator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "media/media_files.h"
#include "support/child_process.h"
#include "support/decoded_audio.h"
#include "support/file_size_limit.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tolvex::media {
namespace {

using tolvex::testing::FileSizeLimit;
using testing::read_bytes;
using testing::top_level_boxes;
using testing::write_bytes;
using testing::write_tone;
using tolvex::testing::decode_mono_48k;
using tolvex::testing::LogCapture;
using tolvex::testing::tone_level;

constexpr double kRate = kRecordingSampleRateHz;
// At 48000 samples a second this allows 2400 samples for one join and 4800 for two.
constexpr double kJoinTolerance = 0.050;  // seconds per join

std::size_t decoded_length(const std::filesystem::path& file) {
  auto samples = decode_mono_48k(file);
  EXPECT_TRUE(samples.has_value()) << file << ": " << samples.error().message();
  return samples ? samples->size() : 0;
}

// The level of a tone over 200 ms around `at_seconds` of the decoded file.
double level_at(const std::vector<float>& samples, double at_seconds, double frequency_hz) {
  // A window of 9600 samples starts 0.1 s before the asked time: 0.5 s reads samples 19200 to
  // 28799. The time must be at least 0.1, as a negative value cannot be converted to an unsigned
  // index.
  const auto start = static_cast<std::size_t>((at_seconds - 0.1) * kRate);
  // A window past the end yields 0.0: a check that a tone is present fails, while a check that one
  // is absent passes, so absence needs a presence check at the same time beside it.
  if (start + 9600 > samples.size()) return 0.0;
  return tone_level(std::span(samples).subspan(start, 9600), frequency_hz);
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> folder_contents(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    files[entry.path().filename().string()] = read_bytes(entry.path());
  }
  return files;
}

class M4aConcatenatorTest : public ::testing::Test {
 protected:
  std::filesystem::path file(const std::string& name) const { return dir_.path() / name; }

  std::filesystem::path tone(const std::string& name, double frequency_hz, double seconds) const {
    write_tone(file(name), frequency_hz, seconds);
    return file(name);
  }

  // A segment of another rate and layout: AAC at 44.1 kHz, two channels.
  std::filesystem::path foreign_tone(const std::string& name, double frequency_hz, double seconds) const {
    // ffmpeg's output goes to a file in the folder so that a failure can show it; the file is
    // removed afterwards to keep it out of later folder contents.
    tolvex::testing::ChildProcess ffmpeg(
        {"/usr/bin/ffmpeg", "-v", "error", "-f", "lavfi", "-i",
         "sine=frequency=" + std::to_string(frequency_hz) + ":sample_rate=44100:duration=" + std::to_string(seconds),
         "-ac", "2", "-c:a", "aac", "-b:a", "96k", file(name).string()},
        {}, file("ffmpeg.txt"));
    EXPECT_EQ(ffmpeg.wait_exit(), 0) << read_bytes(file("ffmpeg.txt"));
    std::filesystem::remove(file("ffmpeg.txt"));
    return file(name);
  }

  tolvex::testing::TempDir dir_;
  std::unique_ptr<M4aConcatenator> concatenator_ = make_m4a_concatenator();
};

TEST_F(M4aConcatenatorTest, JoinsTheReadableSegmentsAndSkipsTheOthers) {
  const auto first = tone("first.m4a", 440.0, 1.0);
  const auto second = tone("second.m4a", 880.0, 1.5);
  struct Case {
    std::string name;
    std::string bytes;  // none: the path does not exist
    bool exists = true;
  };
  std::string noise(20'000, '\0');
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 7919 + 13) % 251);
  // The second box starts where the first one ends, so cutting at its offset keeps the first box
  // alone.
  const auto header_only = read_bytes(first).substr(0, top_level_boxes(read_bytes(first))[1].offset);
  const Case garbage[] = {
      {"noise.m4a", noise},
      {"empty.m4a", ""},
      {"text.m4a", "not a recording\n"},
      {"header-only.m4a", header_only},  // ftyp without its moov
      {"missing.m4a", "", false},
  };
  const auto expected = decoded_length(first) + decoded_length(second);
  for (const auto& bad : garbage) {
    SCOPED_TRACE(bad.name);
    if (bad.exists) write_bytes(file(bad.name), bad.bytes);
    // Taken after the bad segment is written and before the merge, so the comparison below sees
    // just what the merge did.
    const auto before = folder_contents(dir_.path());
    LogCapture logs;

    const auto merged = file("merged.m4a");
    auto r = concatenator_->concatenate({first, file(bad.name), second}, merged);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, std::vector<std::filesystem::path>{file(bad.name)}) << "the skipped segment is named";

    EXPECT_EQ(logs.count("[M4aConcatenator] skipping unreadable segment " + file(bad.name).string()), 1u);
    auto samples = decode_mono_48k(merged);
    ASSERT_TRUE(samples.has_value());
    EXPECT_NEAR(static_cast<double>(samples->size()), static_cast<double>(expected), kJoinTolerance * kRate);
    EXPECT_GT(level_at(*samples, 0.5, 440.0), 0.4);
    EXPECT_LT(level_at(*samples, 0.5, 880.0), 0.02);
    // 1.8 s lies 0.8 s into the second segment, which starts near 1.0 s because the bad one in
    // between takes no time.
    EXPECT_GT(level_at(*samples, 1.8, 880.0), 0.4);
    EXPECT_LT(level_at(*samples, 1.8, 440.0), 0.02);
    // The segments are untouched and only the output was added.
    auto after = folder_contents(dir_.path());
    after.erase("merged.m4a");
    EXPECT_EQ(after, before);
    std::filesystem::remove(merged);
    std::filesystem::remove(file(bad.name));
  }
}

TEST_F(M4aConcatenatorTest, CopiesMatchingSegmentsIntoTheSameFragmentedForm) {
  const auto first = tone("first.m4a", 440.0, 2.0);
  const auto second = tone("second.m4a", 880.0, 1.0);
  ASSERT_TRUE(concatenator_->concatenate({first, second}, file("merged.m4a")).has_value());

  const auto boxes = top_level_boxes(read_bytes(file("merged.m4a")));
  ASSERT_GE(boxes.size(), 4u);
  EXPECT_EQ(boxes[0].type, "ftyp");
  EXPECT_EQ(boxes[1].type, "moov");
  EXPECT_EQ(boxes[2].type, "moof");
  // Packets copied, not encoded again: the media data is the segments' own.
  std::size_t media_bytes = 0;
  // The merged file comes last in the list, so the sum of the two segments is complete when it is
  // compared.
  for (const auto& path : {first, second, file("merged.m4a")}) {
    std::size_t bytes = 0;
    for (const auto& box : top_level_boxes(read_bytes(path))) {
      // 8 bytes are the box's size and type. Leaving them out makes the sums comparable even when
      // the merge splits the data into a different number of boxes.
      if (box.type == "mdat") bytes += box.size - 8;
    }
    if (path == file("merged.m4a")) {
      EXPECT_EQ(bytes, media_bytes);
    } else {
      media_bytes += bytes;
    }
  }
  // Exact, with no tolerance for the join: the same packets decode to the same number of samples
  // wherever they stand.
  EXPECT_EQ(decoded_length(file("merged.m4a")), decoded_length(first) + decoded_length(second));
}

TEST_F(M4aConcatenatorTest, EncodesASegmentOfAnotherRateAndLayoutAfresh) {
  const auto first = tone("first.m4a", 440.0, 1.0);
  const auto foreign = foreign_tone("foreign.m4a", 660.0, 1.0);
  const auto last = tone("last.m4a", 880.0, 1.0);
  const auto foreign_bytes = read_bytes(foreign);
  ASSERT_TRUE(concatenator_->concatenate({first, foreign, last}, file("merged.m4a")).has_value());

  auto samples = decode_mono_48k(file("merged.m4a"));
  ASSERT_TRUE(samples.has_value());
  const auto expected = decoded_length(first) + decoded_length(foreign) + decoded_length(last);
  EXPECT_NEAR(static_cast<double>(samples->size()), static_cast<double>(expected), 2 * kJoinTolerance * kRate);
  // The middle second holds the 660 Hz tone (amplitude 1/8) at its pitch.
  EXPECT_NEAR(level_at(*samples, 1.5, 660.0), 0.125, 0.02);
  // Playing the tone too slowly by 44.1/48 would move it to about 606 Hz, close to the 610 Hz
  // measured here.
  EXPECT_LT(level_at(*samples, 1.5, 610.0), 0.01);
  EXPECT_LT(level_at(*samples, 1.5, 440.0), 0.02);
  EXPECT_LT(level_at(*samples, 1.5, 880.0), 0.02);
  EXPECT_GT(level_at(*samples, 2.5, 880.0), 0.4);
  EXPECT_EQ(read_bytes(foreign), foreign_bytes);
}

TEST_F(M4aConcatenatorTest, ReadsASegmentCutByACrashToItsLastWholeFragment) {
  const auto whole = tone("whole.m4a", 440.0, 3.0);
  const auto bytes = read_bytes(whole);
  const auto boxes = top_level_boxes(bytes);
  // Two whole fragments, then the third one's box headers and half its data.
  std::size_t fragments = 0;
  std::size_t cut_at = 0;
  for (const auto& box : boxes) {
    // The count goes up at media boxes alone, as && skips the increment for others. At the third
    // one the cut falls halfway through the box.
    if (box.type == "mdat" && ++fragments == 3) cut_at = box.offset + box.size / 2;
  }
  // Stays 0 if the recording has fewer than three fragments; the test would then cut the file to
  // nothing.
  ASSERT_GT(cut_at, 0u);
  write_bytes(file("crashed.m4a"), bytes.substr(0, cut_at));
  const auto next = tone("next.m4a", 880.0, 1.0);

  ASSERT_TRUE(concatenator_->concatenate({file("crashed.m4a"), next}, file("merged.m4a")).has_value());
  auto samples = decode_mono_48k(file("merged.m4a"));
  ASSERT_TRUE(samples.has_value());
  // 2 s of the crashed segment (its first fragment holds the encoder's priming), then the next one.
  EXPECT_NEAR(static_cast<double>(samples->size()), 2.0 * kRate + static_cast<double>(decoded_length(next)),
              kJoinTolerance * kRate);
  EXPECT_GT(level_at(*samples, 1.5, 440.0), 0.4);
  EXPECT_GT(level_at(*samples, 2.5, 880.0), 0.4);
}

TEST_F(M4aConcatenatorTest, AFailedMergeLeavesNoOutputAndEverySegment) {
  const auto first = tone("first.m4a", 440.0, 2.0);
  const auto second = tone("second.m4a", 880.0, 2.0);
  write_bytes(file("noise.m4a"), std::string(5000, 'x'));
  write_bytes(file("merged.m4a"), "an earlier merge");
  struct Case {
    std::string name;
    std::vector<std::filesystem::path> segments;
    std::filesystem::path output;
    std::string error;
    std::size_t size_limit = 0;  // bytes any file may grow to; 0: no limit
  };
  // The messages are prefixes because the temporary file's name goes on after "tmp-". The "." in
  // the third case spells the segment's path differently, so comparing the path texts would miss
  // that both are one file. The disk full case allows 4000 bytes more than the first segment, so
  // the merge fails after it has begun writing.
  const Case cases[] = {
      {"no segments", {}, file("merged.m4a"), "[M4aConcatenator] at least 1 segment required, got 0"},
      {"none readable",
       {file("noise.m4a"), file("missing.m4a")},
       file("merged.m4a"),
       "[M4aConcatenator] no readable segment among 2"},
      {"output is a segment",
       {first, second},
       dir_.path() / "." / "second.m4a",
       "[M4aConcatenator] the output " + (dir_.path() / "." / "second.m4a").string() + " is one of the segments"},
      {"missing folder",
       {first},
       file("gone/merged.m4a"),
       "[M4aConcatenator] failed to create " + file("gone/merged.m4a.tmp-").string()},
      {"disk full",
       {first, second},
       file("merged.m4a"),
       "[M4aConcatenator] failed to write " + file("merged.m4a").string() + ": File too large",
       read_bytes(first).size() + 4000},
  };
  const auto before = folder_contents(dir_.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<std::filesystem::path>> r;
    if (c.size_limit > 0) {
      // The limit's scope is the merge, so reading and comparing the folder happens after it has
      // ended.
      FileSizeLimit limit(c.size_limit);
      r = concatenator_->concatenate(c.segments, c.output);
    } else {
      r = concatenator_->concatenate(c.segments, c.output);
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    EXPECT_EQ(folder_contents(dir_.path()), before);
  }
}

}  // namespace
}  // namespace tolvex::media
