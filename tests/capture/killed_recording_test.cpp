// A recording process killed mid-recording leaves a file that plays to
// within two seconds of the kill, and that merges with a later segment.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "media/m4a_concatenator.h"
#include "media/m4a_writer.h"
#include "support/child_process.h"
#include "support/decoded_audio.h"
#include "support/temp_dir.h"
#include "support/tones.h"

namespace tolvex::capture {
namespace {

using namespace std::chrono_literals;

double seconds_of(const std::vector<float>& samples) { return static_cast<double>(samples.size()) / 48'000; }

// The tone's level over a span, as the mean of its quarter seconds (the source's pitch
// may be drawn up to 1 % by the drift control, which a correlation over seconds would
// cancel out).
double tone_level_by_quarters(std::span<const float> samples, double hz) {
  constexpr std::size_t kQuarter = 12'000;
  double sum = 0;
  int quarters = 0;
  for (std::size_t at = 0; at + kQuarter <= samples.size(); at += kQuarter, ++quarters) {
    sum += tolvex::testing::tone_level(samples.subspan(at, kQuarter), hz);
  }
  return quarters == 0 ? 0 : sum / quarters;
}

TEST(KilledRecording, TheFilePlaysToWithinTwoSecondsOfTheKillAndMergesWithTheNextSegment) {
  for (auto kill_at : {2500ms, 10300ms}) {
    SCOPED_TRACE(kill_at.count());
    tolvex::testing::TempDir dir;
    tolvex::testing::write_tone_wav(dir.path() / "mic.wav", 440, 15, 48'000, 1);
    {
      std::ofstream(dir.path() / "devices.json")
          << R"({"inputs": [{"id": "m", "name": "Mic", "default": true, "file": "mic.wav"}],
                 "outputs": [{"id": "s", "name": "Speakers", "default": true}]})";
    }
    const auto out = dir.path() / "helper.out";
    tolvex::testing::ChildProcess helper(
        {TOLVEX_CAPTURE_RECORD_HELPER, (dir.path() / "devices.json").string(), (dir.path() / "first").string()},
        {"PATH=/usr/bin:/bin", "HOME=" + dir.path().string()}, out);
    std::string path;
    for (int i = 0; i < 200 && path.empty(); ++i) {
      std::this_thread::sleep_for(25ms);
      std::ifstream in(out);  // standard output and error: the path is a line of its own
      for (std::string line; path.empty() && std::getline(in, line);) {
        if (line.ends_with(".m4a")) path = line;
      }
    }
    ASSERT_FALSE(path.empty()) << "the helper did not start recording";
    // Timed from the recording's start (the path is printed once the file is
    // created), not from the process's, whose start-up a loaded machine slows.
    // A loaded machine may let the helper fall behind the wall clock, so the
    // kill comes once `kill_at` has passed and the file holds what was written
    // up to a second and a half before it (with a bound that fails clearly).
    const double t = std::chrono::duration<double>(kill_at).count();
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(started + kill_at);
    for (int i = 0; i < 600; ++i) {
      auto so_far = tolvex::testing::decode_mono_48k(path);
      if (so_far && seconds_of(*so_far) >= t - 1.5) break;
      std::this_thread::sleep_for(50ms);
    }
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    helper.signal(SIGKILL);
    EXPECT_EQ(helper.wait_exit(), 128 + SIGKILL);

    auto first = tolvex::testing::decode_mono_48k(path);
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_GE(seconds_of(*first), t - 2.0);
    // The source plays in real time: the file holds at most what has played,
    // plus the polling step's worth.
    EXPECT_LE(seconds_of(*first), elapsed + 0.5);
    // The tone is in the file (over all of it: a loaded machine can hold the source's
    // first samples back past the mix's wait, so the file may open with a moment of silence).
    EXPECT_GT(tone_level_by_quarters(*first, 440), 0.05);

    // The next segment of the same recording, written whole.
    const auto second_path = dir.path() / "second.m4a";
    {
      auto writer = media::M4aWriter::open(second_path);
      ASSERT_TRUE(writer.has_value()) << writer.error().message();
      ASSERT_TRUE((*writer)->write(tolvex::testing::sine(1'000, 48'000)).has_value());
      ASSERT_TRUE((*writer)->finish().has_value());
    }
    const auto merged_path = dir.path() / "merged.m4a";
    auto merged = media::make_m4a_concatenator()->concatenate({path, second_path}, merged_path);
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    auto all = tolvex::testing::decode_mono_48k(merged_path);
    ASSERT_TRUE(all.has_value()) << all.error().message();
    EXPECT_NEAR(seconds_of(*all), seconds_of(*first) + 1.0, 0.1);
    EXPECT_GT(tone_level_by_quarters(std::span(*all).first(first->size()), 440), 0.05);
    EXPECT_GT(tolvex::testing::tone_level(std::span(*all).last(24'000), 1'000), 0.05);
  }
}

}  // namespace
}  // namespace tolvex::capture
