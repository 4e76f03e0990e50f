/*
 * Records audio through the writer and checks the files from outside: with ffprobe, a decoder and
 * a look at the top-level boxes. Audio goes in as blocks of samples between open and finish, and
 * reaches the disk as fragments that decode without the rest of the file. Much of what is checked
 * follows from that: a snapshot of a live file, a file cut in its last fragment and one stopped by
 * a size limit still decode up to a whole fragment. The remaining tests cover sound quality, log
 * output, file naming and failing opens.
 */
#include "media/m4a_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <filesystem>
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

using testing::Box;
using tolvex::testing::FileSizeLimit;
using testing::read_bytes;
using testing::top_level_boxes;
using testing::write_bytes;
using testing::write_tone;
using tolvex::testing::decode_mono_48k;
using tolvex::testing::sine;
using tolvex::testing::tone_level;

constexpr double kRate = kRecordingSampleRateHz;

std::vector<std::string> box_types(const std::filesystem::path& file) {
  std::vector<std::string> types;
  for (const Box& box : top_level_boxes(read_bytes(file))) types.push_back(box.type);
  return types;
}

// The output is read after the process has ended. One file name serves repeated calls in a test,
// which expects just the lines of its latest call.
std::string ffprobe(const tolvex::testing::TempDir& dir, const std::filesystem::path& file,
                    const std::string& entries) {
  const auto out = dir.path() / "ffprobe.txt";
  tolvex::testing::ChildProcess probe({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                                       entries, "-of", "default=noprint_wrappers=1", file.string()},
                                      {}, out);
  EXPECT_EQ(probe.wait_exit(), 0);
  return read_bytes(out);
}

TEST(M4aWriter, WritesAacLcMonoAt48kHzInOneSecondFragments) {
  tolvex::testing::TempDir dir;
  const auto file = dir.path() / "recording.m4a";
  write_tone(file, 440.0, 3.0);

  EXPECT_EQ(ffprobe(dir, file, "stream=codec_name,profile,sample_rate,channels"),
            "codec_name=aac\nprofile=LC\nsample_rate=48000\nchannels=1\n");
  // The stream's length as ffprobe counts it from the packets' timestamps.
  const auto duration = ffprobe(dir, file, "stream=duration_ts");
  ASSERT_TRUE(duration.starts_with("duration_ts=")) << duration;
  // "duration_ts=" is 12 characters long. The rest counts ticks of the stream's time base, taken
  // here as one sample: 144000 / 48000 = 3.0 s.
  EXPECT_NEAR(std::stod(duration.substr(12)) / kRate, 3.0, 0.1);

  auto samples = decode_mono_48k(file);
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  EXPECT_NEAR(static_cast<double>(samples->size()) / kRate, 3.0, 0.1);
  // Samples 48000 to 95999, the second of the three seconds, away from the encoder's start and
  // end.
  const std::span<const float> middle(samples->data() + 48'000, 48'000);
  EXPECT_NEAR(tone_level(middle, 440.0), 0.5, 0.05);
  EXPECT_LT(tone_level(middle, 1000.0), 0.01);

  // ftyp, an empty moov, then one moof+mdat per second; no index at the end.
  const auto types = box_types(file);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(types[0], "ftyp");
  EXPECT_EQ(types[1], "moov");
  const auto fragments = std::count(types.begin(), types.end(), "moof");
  // 3 s give three fragments; the encoder's extra samples may open a fourth.
  EXPECT_GE(fragments, 3);
  EXPECT_LE(fragments, 4);
  EXPECT_EQ(std::count(types.begin(), types.end(), "mdat"), fragments);
  EXPECT_EQ(std::count(types.begin(), types.end(), "mfra"), 0);
}

// Speech through the writer in 10 ms frames, as the disk sink hands it on:
// what decodes is the input within 28 dB (the encoder's default two-loop
// search gave 22 dB), at about the file's bit rate (a short file carries its
// header and overshoots the most: 83 kbit/s here, 75 over six minutes).
TEST(M4aWriter, KeepsSpeechCloseToItsInputAtItsBitRate) {
  tolvex::testing::TempDir dir;
  const auto wav = dir.path() / "speech.wav";
  tolvex::testing::ChildProcess espeak(
      {"/usr/bin/espeak-ng", "-w", wav.string(),
       "Good morning everyone. Let us start with the quarterly numbers, then the plan for the new office, and "
       "after that the questions you sent in before the meeting."},
      {"PATH=/usr/bin:/bin"}, dir.path() / "espeak.log");
  ASSERT_EQ(espeak.wait_exit(), 0) << "espeak-ng is needed (scripts/setup installs it)";
  const auto input = decode_mono_48k(wav);
  ASSERT_TRUE(input.has_value()) << input.error().message();
  // The alignment below compares seconds 1 to 2 at lags up to 2048 samples, so it needs input well
  // beyond that.
  ASSERT_GT(input->size(), 5 * 48'000U);

  const auto file = dir.path() / "speech.m4a";
  {
    auto writer = M4aWriter::open(file);
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    // 480 samples are 10 ms. A remainder shorter than a frame is not written, so up to 479 samples
    // of the input may be missing from the file.
    for (std::size_t at = 0; at + 480 <= input->size(); at += 480) {
      ASSERT_TRUE((*writer)->write(std::span(*input).subspan(at, 480)).has_value());
    }
    ASSERT_TRUE((*writer)->finish().has_value());
  }
  const auto output = decode_mono_48k(file);
  ASSERT_TRUE(output.has_value()) << output.error().message();
  ASSERT_GE(output->size() + 2048, input->size());

  // The decoder's output starts with the encoder's priming: the lag with the
  // least error over one second of speech lines the two up.
  const std::size_t span = std::min(input->size(), output->size() - 2048);
  auto error_at = [&](std::size_t lag, std::size_t from, std::size_t to) {
    double error = 0;
    for (std::size_t i = from; i < to; ++i) {
      const double d = static_cast<double>((*output)[i + lag]) - static_cast<double>((*input)[i]);
      error += d * d;
    }
    return error;
  };
  std::size_t lag = 0;
  double least = error_at(0, 48'000, 96'000);
  for (std::size_t l = 1; l <= 2048; ++l) {
    // Strictly less, so the smallest lag wins a tie.
    if (const double e = error_at(l, 48'000, 96'000); e < least) {
      least = e;
      lag = l;
    }
  }
  double signal = 0;
  for (std::size_t i = 0; i < span; ++i) signal += static_cast<double>((*input)[i]) * static_cast<double>((*input)[i]);
  // Signal and error are summed over the same span, so the ratio needs no division by length. 28
  // dB means the signal has about 631 times the energy of the error.
  const double snr_db = 10 * std::log10(signal / error_at(lag, 0, span));
  EXPECT_GE(snr_db, 28.0) << "lag " << lag;

  const double seconds = static_cast<double>(input->size()) / kRate;
  const double kbit_s = static_cast<double>(std::filesystem::file_size(file)) * 8 / seconds / 1000;
  EXPECT_GT(kbit_s, 0.8 * kRecordingBitRate / 1000.0);
  EXPECT_LT(kbit_s, 1.5 * kRecordingBitRate / 1000.0);
  std::cout << "AAC round trip of speech: SNR " << snr_db << " dB at " << kbit_s << " kbit/s\n";
}

// The media libraries' own messages (here the container's warning about a
// name that does not end in .m4a) reach the logger at Debug under the media
// module's target, not standard error.
TEST(M4aWriter, TheLibrariesOwnMessagesGoThroughTheLoggerAtDebug) {
  tolvex::testing::LogCapture capture;
  ASSERT_TRUE(log::init({.log_dir = {}, .stdout_output = false, .default_level = log::Level::Debug}));
  tolvex::testing::TempDir dir;
  write_tone(dir.path() / "segment.part", 440.0, 1.0);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& l) {
    return l.find("[media::library][DEBUG]") != std::string::npos && l.find("extension is not .m4a") != std::string::npos;
  })) << ::testing::PrintToString(lines);
  // The logger is shared by the whole process, so the Debug level is taken back for later tests.
  // The check above is an EXPECT, which lets this line run even when it fails.
  ASSERT_TRUE(log::init({.log_dir = {}, .stdout_output = false}));
}

TEST(M4aWriter, NeverOverwritesAFile) {
  struct Case {
    std::vector<std::string> existing;
    ExistingFile mode;
    std::string written;  // empty: the open fails
  };
  // The last case has a gap: with "a (3).m4a" present the first free number, 2, is taken rather
  // than one past the highest.
  const Case cases[] = {
      {{}, ExistingFile::Fail, "a.m4a"},
      {{"a.m4a"}, ExistingFile::Fail, ""},
      {{"a.m4a"}, ExistingFile::NextFreeName, "a (2).m4a"},
      {{"a.m4a", "a (2).m4a"}, ExistingFile::NextFreeName, "a (3).m4a"},
      {{"a.m4a", "a (3).m4a"}, ExistingFile::NextFreeName, "a (2).m4a"},
  };
  for (const auto& c : cases) {
    tolvex::testing::TempDir dir;
    for (const auto& name : c.existing) write_bytes(dir.path() / name, "earlier " + name);
    auto writer = M4aWriter::open(dir.path() / "a.m4a", c.mode);
    if (c.written.empty()) {
      ASSERT_FALSE(writer.has_value());
      EXPECT_EQ(writer.error().message(), "failed to create " + (dir.path() / "a.m4a").string() + ": File exists");
    } else {
      ASSERT_TRUE(writer.has_value()) << writer.error().message();
      EXPECT_EQ((*writer)->path(), dir.path() / c.written);
      // Finishing a file without a single sample must succeed too.
      EXPECT_TRUE((*writer)->finish().has_value());
      // Meeting audio is private to the user.
      EXPECT_EQ(std::filesystem::status(dir.path() / c.written).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    for (const auto& name : c.existing) EXPECT_EQ(read_bytes(dir.path() / name), "earlier " + name);
  }
}

TEST(M4aWriter, FailsToOpenInAMissingFolderLeavingNothing) {
  tolvex::testing::TempDir dir;
  const auto file = dir.path() / "missing" / "a.m4a";
  // NextFreeName looks for another name when one is taken. A missing folder is a different failure
  // and must come back with the name first asked for, not "a (2).m4a".
  auto writer = M4aWriter::open(file, ExistingFile::NextFreeName);
  ASSERT_FALSE(writer.has_value());
  EXPECT_EQ(writer.error().message(), "failed to create " + file.string() + ": No such file or directory");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(M4aWriter, AFileCutMidWriteDecodesToItsLastWholeFragment) {
  tolvex::testing::TempDir dir;
  auto writer = M4aWriter::open(dir.path() / "live.m4a");
  ASSERT_TRUE(writer.has_value());
  // 480 samples hold 4.4 periods of 440 Hz, so the tone jumps in phase at frame borders. That does
  // no harm, as just lengths are checked here.
  const auto tone = sine(440.0, 480);
  for (int i = 0; i < 250; ++i) ASSERT_TRUE((*writer)->write(tone).has_value());  // 2.5 s in 10 ms frames
  EXPECT_EQ((*writer)->samples_written(), 120'000u);

  // What a killed process leaves: the bytes on disk now, before any finish.
  const auto snapshot = read_bytes((*writer)->path());
  write_bytes(dir.path() / "killed.m4a", snapshot);
  auto killed = decode_mono_48k(dir.path() / "killed.m4a");
  ASSERT_TRUE(killed.has_value()) << killed.error().message();
  // Two whole seconds must be there; the half second after them may not have reached the disk yet.
  EXPECT_GE(static_cast<double>(killed->size()) / kRate, 1.95);
  EXPECT_LE(static_cast<double>(killed->size()) / kRate, 2.5);

  // Cut inside the last fragment's media data: the fragments before it decode.
  const auto boxes = top_level_boxes(snapshot);
  ASSERT_EQ(boxes.back().type, "mdat");
  write_bytes(dir.path() / "cut.m4a", snapshot.substr(0, boxes.back().offset + boxes.back().size / 2));
  auto cut = decode_mono_48k(dir.path() / "cut.m4a");
  ASSERT_TRUE(cut.has_value()) << cut.error().message();
  // One fragment fewer than before, with the same 0.05 s of slack.
  EXPECT_GE(static_cast<double>(cut->size()) / kRate, 0.95);

  EXPECT_TRUE((*writer)->finish().has_value());
}

TEST(M4aWriter, AFailedWriteStopsTheFileAtItsWholeFragments) {
  tolvex::testing::TempDir dir;
  auto writer = M4aWriter::open(dir.path() / "full.m4a");
  ASSERT_TRUE(writer.has_value());
  const auto tone = sine(440.0, 480);
  // Starts out as success, which the loop condition below needs to run at all.
  Result<void> failed;
  {
    FileSizeLimit limit(20'000);  // the header and about two fragments
    // 1000 frames are 10 s, meant to be more than fits; the loop ends at the first failed write.
    for (int i = 0; i < 1000 && failed; ++i) failed = (*writer)->write(tone);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().message(), "File too large");
    // Nothing more is written, and the same failure comes back.
    const auto size = std::filesystem::file_size((*writer)->path());
    EXPECT_EQ((*writer)->write(tone), failed);
    EXPECT_EQ((*writer)->finish(), failed);
    EXPECT_EQ(std::filesystem::file_size((*writer)->path()), size);
  }
  auto samples = decode_mono_48k((*writer)->path());
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  // At least the first whole fragment decodes; the upper bound shows that the file stopped well
  // short of the 10 s on offer.
  EXPECT_GE(static_cast<double>(samples->size()) / kRate, 0.95);
  EXPECT_LT(static_cast<double>(samples->size()) / kRate, 4.0);
}

}  // namespace
}  // namespace tolvex::media
