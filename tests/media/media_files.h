// Helpers of the media tests: recording files made with the real writer, the
// top-level boxes of a file and whole-file bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "media/m4a_writer.h"
#include "platform/files.h"
#include "support/decoded_audio.h"

namespace tolvex::media::testing {

using tolvex::testing::sine;

// A finished recording file of a sine, written in uneven chunks.
inline void write_tone(const std::filesystem::path& path, double frequency_hz, double seconds) {
  auto writer = M4aWriter::open(path);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  const auto samples = sine(frequency_hz, static_cast<std::size_t>(seconds * kRecordingSampleRateHz));
  std::span<const float> rest(samples);
  for (std::size_t chunk = 1; !rest.empty(); chunk = chunk * 7 % 4001 + 1) {
    const auto n = std::min(chunk, rest.size());
    ASSERT_TRUE((*writer)->write(rest.first(n)).has_value());
    rest = rest.subspan(n);
  }
  auto done = (*writer)->finish();
  ASSERT_TRUE(done.has_value()) << done.error().message();
}

// The file's bytes; empty when it cannot be read.
inline std::string read_bytes(const std::filesystem::path& path) { return platform::read_file(path).value_or(""); }

inline void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

struct Box {
  std::string type;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
};

// The top-level boxes of an MP4 file's bytes, up to the first one that does
// not fit.
inline std::vector<Box> top_level_boxes(const std::string& bytes) {
  std::vector<Box> boxes;
  std::uint64_t at = 0;
  auto byte = [&](std::uint64_t i) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])); };
  while (at + 8 <= bytes.size()) {
    const std::uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (size < 8 || at + size > bytes.size()) break;
    boxes.push_back({bytes.substr(at + 4, 4), at, size});
    at += size;
  }
  return boxes;
}

}  // namespace tolvex::media::testing
