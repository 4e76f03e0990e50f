// Test signals for the audio tests: tones, noise, speech synthesised by
// espeak-ng, and a driver that feeds a FrameProcessor on explicit times.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <optional>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "audio/frame_processor.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tolvex::audio::testing {

using namespace std::chrono_literals;

inline std::vector<float> tone(double hz, double amplitude, std::uint32_t rate, std::size_t samples) {
  std::vector<float> out(samples);
  for (std::size_t i = 0; i < samples; ++i) {
    out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / rate));
  }
  return out;
}

// Uniform white noise with the given RMS level.
inline std::vector<float> noise(double rms_level, std::size_t samples, std::uint32_t seed) {
  std::mt19937 gen(seed);
  const double half_width = rms_level * std::sqrt(3.0);
  std::uniform_real_distribution<double> dist(-half_width, half_width);
  std::vector<float> out(samples);
  for (auto& s : out) s = static_cast<float>(dist(gen));
  return out;
}

// `signal` delayed by `delay` samples and scaled by `gain`.
inline std::vector<float> echo_of(std::span<const float> signal, std::size_t delay, float gain) {
  std::vector<float> out(signal.size(), 0.0F);
  for (std::size_t i = delay; i < signal.size(); ++i) out[i] = gain * signal[i - delay];
  return out;
}

inline std::vector<float> sum(std::span<const float> a, std::span<const float> b) {
  std::vector<float> out(a.begin(), a.end());
  for (std::size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] += b[i];
  return out;
}

inline double mean_square(std::span<const float> s) {
  if (s.empty()) return 0;
  double total = 0;
  for (float v : s) total += static_cast<double>(v) * static_cast<double>(v);
  return total / static_cast<double>(s.size());
}

inline std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    auto candidate = std::filesystem::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

struct Pcm {
  std::uint32_t rate = 0;
  std::vector<float> samples;  // mono
};

// Reads a 16-bit PCM WAV file, mixed down to mono.
inline Pcm read_wav(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto u32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    return v;
  };
  auto u16 = [&](std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(bytes[at]) |
                                      (static_cast<unsigned char>(bytes[at + 1]) << 8));
  };
  Pcm pcm;
  std::uint16_t channels = 1;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id(bytes.data() + at, 4);
    const std::uint32_t size = u32(at + 4);
    if (id == "fmt ") {
      channels = u16(at + 10);
      pcm.rate = u32(at + 12);
    } else if (id == "data") {
      const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 2 / channels;
      pcm.samples.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        double total = 0;
        for (std::size_t c = 0; c < channels; ++c) {
          total += static_cast<std::int16_t>(u16(at + 8 + 2 * (i * channels + c)));
        }
        pcm.samples[i] = static_cast<float>(total / channels / 32768.0);
      }
    }
    at += 8 + size + (size & 1);
  }
  return pcm;
}

// Speech synthesised by espeak-ng (22,050 Hz mono), a few seconds long.
inline Pcm speech(const std::string& text) {
  auto espeak = find_program("espeak-ng");
  if (!espeak) {
    ADD_FAILURE() << "espeak-ng is not installed (scripts/setup installs it)";
    return {};
  }
  tolvex::testing::TempDir dir;
  const auto wav = dir.path() / "speech.wav";
  tolvex::testing::ChildProcess p({espeak->string(), "-w", wav.string(), text}, {"PATH=/usr/bin:/bin"},
                                  dir.path() / "espeak.log");
  EXPECT_EQ(p.wait_exit(), 0);
  return read_wav(wav);
}

// Collects what a FrameProcessor hands out.
struct Collector final : FrameProcessor::Output {
  std::vector<std::shared_ptr<const ProcessedFrame>> frames;
  std::vector<core::AudioPipelineEvent> events;
  void on_frame(std::shared_ptr<const ProcessedFrame> frame) override { frames.push_back(std::move(frame)); }
  void on_event(core::AudioPipelineEvent event) override { events.push_back(std::move(event)); }

  [[nodiscard]] std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& e : events) {
      if (const auto* w = std::get_if<core::AudioPipelineEvent::Warning>(&e.value)) out.push_back(w->message);
    }
    return out;
  }
};

// One source fed from a signal at its own rate (times `skew`), `channels`
// copies of the mono signal per frame; past the signal's end it feeds silence.
class Feed {
 public:
  Feed(std::shared_ptr<SampleSink> sink, std::vector<float> mono, double skew = 1.0)
      : sink_(std::move(sink)), mono_(std::move(mono)), skew_(skew) {}

  [[nodiscard]] const std::shared_ptr<SampleSink>& sink() const { return sink_; }
  // How long before its push the newest sample was captured, as the device
  // reports it (what `Drive` stamps with).
  std::chrono::nanoseconds latency{0};

  // Pushes the samples of the next `d` of time.
  void advance(std::chrono::nanoseconds d) {
    const auto format = sink_->format();
    owed_ += std::chrono::duration<double>(d).count() * format.sample_rate_hz * skew_;
    const auto n = static_cast<std::size_t>(owed_);
    owed_ -= static_cast<double>(n);
    block_.resize(n * format.channels);
    for (std::size_t i = 0; i < n; ++i, ++pos_) {
      const float v = pos_ < mono_.size() ? mono_[pos_] : 0.0F;
      for (std::size_t c = 0; c < format.channels; ++c) block_[i * format.channels + c] = v;
    }
    EXPECT_TRUE(sink_->push(block_));
  }

 private:
  std::shared_ptr<SampleSink> sink_;
  std::vector<float> mono_;
  double skew_;
  double owed_ = 0;
  std::size_t pos_ = 0;
  std::vector<float> block_;
};

// Drives a FrameProcessor in 10 ms steps of an explicit clock.
struct Drive {
  std::unique_ptr<FrameProcessor> processor = std::move(*FrameProcessor::create());
  Collector out;
  runtime::Instant now = runtime::Instant{} + 1h;
  runtime::SystemTime utc = runtime::SystemTime{} + std::chrono::hours(24 * 365 * 54);
  // Whether the feeds stamp their capture times, as a device that reports
  // its latency does (here: captured the moment they are pushed).
  bool stamp = false;

  std::shared_ptr<SampleSink> add(core::AudioSourceKind source, SourceFormat format) {
    auto sink = processor->add_source(source, format);
    EXPECT_TRUE(sink.has_value());
    return sink.value_or(nullptr);
  }
  void start() { processor->start(now, utc); }
  // `feeds` deliver their 10 ms before each step.
  void run(std::chrono::nanoseconds d, std::initializer_list<Feed*> feeds) {
    for (auto t = 0ns; t < d; t += 10ms) {
      for (Feed* f : feeds) f->advance(10ms);
      now += 10ms;
      if (stamp) {
        for (Feed* f : feeds) f->sink()->stamp_capture_time(now - f->latency);
      }
      processor->step(now, now, false, out);
    }
  }
  void finish() { processor->step(now, now, true, out); }
};

}  // namespace tolvex::audio::testing
