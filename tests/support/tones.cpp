/*
 * Writes a sine tone as a complete WAV file: a header whose sizes are computed from the duration
 * beforehand, then the samples, with the same value on each channel.
 */
#include "support/tones.h"

#include <cmath>
#include <fstream>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace tolvex::testing {

namespace {

// Low byte first whatever the host's byte order, as WAV requires: 48000 is written as 80 BB 00 00.
void put_u32(std::ofstream& out, std::uint32_t v) {
  const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 24)};
  out.write(bytes, 4);
}
void put_u16(std::ofstream& out, std::uint16_t v) {
  const char bytes[2] = {static_cast<char>(v), static_cast<char>(v >> 8)};
  out.write(bytes, 2);
}

}  // namespace

void write_tone_wav(const std::filesystem::path& path, double frequency_hz, double seconds,
                    std::uint32_t sample_rate_hz, std::uint32_t channels) {
  // A fraction of a frame is dropped. Half a second at 48000 Hz in mono gives 24000 frames and
  // 48000 data bytes.
  const auto frames = static_cast<std::uint32_t>(seconds * sample_rate_hz);
  const std::uint32_t data_bytes = frames * channels * 2;
  std::ofstream out(path, std::ios::binary);
  if (!out) throw std::runtime_error("cannot write " + path.string());
  out.write("RIFF", 4);
  // Counts what follows this field: 4 bytes for WAVE, 24 for the fmt chunk, 8 for the data chunk's
  // header, then the samples.
  put_u32(out, 36 + data_bytes);
  out.write("WAVEfmt ", 8);
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, static_cast<std::uint16_t>(channels));
  put_u32(out, sample_rate_hz);
  put_u32(out, sample_rate_hz * channels * 2);
  put_u16(out, static_cast<std::uint16_t>(channels * 2));
  put_u16(out, 16);
  out.write("data", 4);
  put_u32(out, data_bytes);
  for (std::uint32_t i = 0; i < frames; ++i) {
    const double v = 0.5 * std::sin(2 * std::numbers::pi * frequency_hz * static_cast<double>(i) / sample_rate_hz);
    for (std::uint32_t c = 0; c < channels; ++c) put_u16(out, static_cast<std::uint16_t>(std::lround(v * 32767)));
  }
}

}  // namespace tolvex::testing
