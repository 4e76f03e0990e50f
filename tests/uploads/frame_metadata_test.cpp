// The pure rules of the frame store: the counter file's reading, who spoke
// in each second, and how a frame's description is read.
#include <gtest/gtest.h>

#include <limits>

#include "frame_test_util.h"
#include "uploads/frame_files.h"
#include "uploads/frame_metadata.h"

namespace tolvex::uploads::testing {
namespace {

// Checks rules that need neither a service nor a stage, by feeding literal inputs to the functions
// and comparing the results. The counter and speaker tests walk tables, with a trace naming the
// row that failed. The last test parses JSON descriptions, first one that must be accepted and
// then variants that must be refused.
TEST(FrameCounter, ReadTolerantlyAndNeverWraps) {
  struct Case {
    std::optional<std::string> stored;
    std::uint64_t next;
  };
  // The two largest rows sit on either side of the 64-bit limit. The maximum itself is readable
  // and stays where it is, while one more does not fit, counts as unreadable and starts again at
  // 1.
  const std::string max = std::to_string(std::numeric_limits<std::uint64_t>::max());
  const Case cases[] = {
      {std::nullopt, 1},
      {"", 1},
      {"12", 13},
      {" \t41 \r\n", 42},
      {"+7", 8},
      {"++7", 1},
      {"-1", 1},
      {"4x", 1},
      {"+", 1},
      {"18446744073709551616", 1},
      {max, std::numeric_limits<std::uint64_t>::max()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored.value_or("<missing>"));
    EXPECT_EQ(next_sequence_number(c.stored ? std::optional<std::string_view>(*c.stored) : std::nullopt), c.next);
  }
}

TEST(FrameSpeakers, RunsCountEachSecondsFlags) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, std::uint8_t>> runs;
    SpeakerPerSecond expected;
  };
  const auto mic = SpeakerSource::Microphone;
  const auto sys = SpeakerSource::SystemAudio;
  // A second is 100 flags here: 0 is the microphone, 2 is silence and any other value is system
  // audio. On a tie silence goes before the microphone, and the microphone before system audio, so
  // 50 zeros and 50 twos give no speaker.
  const Case cases[] = {
      {"mic ahead", {{40, 0}, {40, 1}, {20, 2}}, {mic}},
      {"system ahead", {{30, 0}, {40, 1}, {30, 2}}, {sys}},
      {"silence ties first", {{34, 2}, {33, 0}, {33, 1}}, {std::nullopt}},
      {"silence equal to mic", {{50, 0}, {50, 2}}, {std::nullopt}},
      {"mic wins a tie with system", {{50, 0}, {50, 1}}, {mic}},
      {"other values count as system", {{60, 7}, {40, 0}}, {sys}},
      {"a short last second", {{100, 0}, {1, 1}}, {mic, sys}},
      {"no flags", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::uint8_t> flags;
    // Expands the runs in order, so {100, 0}, {1, 1} becomes 101 flags and the last one makes a
    // second of its own.
    for (const auto& [count, value] : c.runs) flags.insert(flags.end(), count, value);
    EXPECT_EQ(speaker_per_second_from_flags(flags), c.expected);
  }
}

TEST(FrameMetadata, ReadingRules) {
  // Has no braces, so that each case can append its own keys.
  const std::string base = R"("frame_id":"f","sample_rate_hz":48000,"channels":2,"num_samples":4,)"
                           R"("t_start_iso":"2025-03-04T11:00:05.25+01:00","created_at_iso":"2025-03-04T10:00:10Z")";
  auto full = json::from_text<FrameMetadataJson>("{" + base + R"(,"seq":null,"speaker_per_second":[null,"microphone"],"extra":1})");
  ASSERT_TRUE(full) << full.error().message();
  // 11:00:05.25 at +01:00 is 10:00:05.25 UTC. The same text shows that a null `seq` reads as
  // absent and that an unknown key is ignored.
  EXPECT_EQ(full->t_start_iso, worked_example_time());
  EXPECT_FALSE(full->seq);
  EXPECT_FALSE(full->session_id);
  EXPECT_EQ(full->speaker_per_second, (SpeakerPerSecond{std::nullopt, SpeakerSource::Microphone}));
  // The second text is refused because it has no `frame_id`, the last because "left" is not a
  // known source.
  for (const std::string& bad : std::vector<std::string>{
           "{" + base + R"(,"seq":1,"seq":2})",                     // a repeated key
           R"({"sample_rate_hz":48000,"channels":2,"num_samples":4,"t_start_iso":"2025-03-04T10:00:05Z","created_at_iso":"2025-03-04T10:00:05Z"})",
           "{" + base + R"(,"seq":-1})",                            // not unsigned
           "{" + base + R"(,"speaker_per_second":["left"]})",
       }) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(json::from_text<FrameMetadataJson>(bad));
  }
  EXPECT_FALSE(json::from_text<FrameMetadataJson>(
      R"({"frame_id":"f","sample_rate_hz":1,"channels":2,"num_samples":4,"t_start_iso":"2025-03-04T10:00:05","created_at_iso":"2025-03-04T10:00:05Z"})"))
      << "a time without its offset";
}

}  // namespace
}  // namespace tolvex::uploads::testing
