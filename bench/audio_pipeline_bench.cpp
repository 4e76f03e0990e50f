// Audio pipeline benchmark.
//
// 1. Throughput: an hour (by default) of two 44.1 kHz WAV files, speech
//    synthesised by espeak-ng (the microphone, mono) and noise (the system
//    audio, stereo),
//    read, stamped with their capture times and taken through this project's
//    signal path on one thread:
//    resampling to 48 kHz with drift control, echo cancellation, the stereo
//    frame and its mono mix, the speaker flag, and 40 ms Opus packets. Side
//    by side, in the same run, ffmpeg on one thread mixes and encodes the
//    same files (`-filter_complex "[0][1]amix,aresample=48000" -c:a libopus`).
//    Prints the CPU time of both, "ratio: cpu_time_vs_ffmpeg <ours / theirs>"
//    (below 1: we use less while doing more) and
//    "ratio: real_time_factor <audio time / our wall time>" and
//    "ratio: real_time_factor_cpu <audio time / our CPU time>" (the one-core
//    figure that a loaded machine disturbs least), then the echo
//    canceller's own CPU time on as many frames and its share of ours.
// 2. Memory: the threaded processor on a manual clock for 4 simulated hours
//    (by default) with a stalled network: one consumer that never returns
//    from `process` (its queue full, every later frame dropped) and one that
//    encodes Opus packets and keeps the newest 200 of them, as the live
//    stream does while disconnected, beside the monitor sink. Samples the
//    resident set every 10 simulated minutes and prints its slope after the
//    first 30 minutes, "ratio: rss_end_vs_warm <RSS at the end / RSS after
//    warm-up>" (1: flat). `--rss-hours 0` leaves this part out (for
//    profiling the first).
//
//    `--ours-only` runs our side of the first part alone (for profiling it).
//
//   audio_pipeline_bench [--minutes N] [--rss-hours H] [--ours-only] [--keep DIR]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "audio/echo_canceller.h"
#include "audio/frame_processor.h"
#include "audio/mix.h"
#include "audio/monitor_sink.h"
#include "audio/opus_encoder.h"
#include "audio/processor.h"
#include "audio/resampler.h"
#include "runtime/manual_clock.h"
#include "runtime/runtime.h"

namespace audio = tolvex::audio;
namespace runtime = tolvex::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tolvex::Result;

namespace {

using tolvex::bench::cpu_seconds;
using tolvex::bench::find_program;
using tolvex::bench::read_wav_mono;
using tolvex::bench::rss_kib;
using tolvex::bench::self_cpu_seconds;
using tolvex::bench::to_i16;
using tolvex::bench::write_wav_header;

constexpr std::uint32_t kRate = 44'100;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "audio_pipeline_bench: %s\n", message.c_str());
  std::exit(1);
}

struct ChildRun {
  int status = -1;
  double cpu_s = 0;
  double wall_s = 0;
};

// Runs a program to its end (its output to `log`) and reports its CPU time.
ChildRun run(const std::vector<std::string>& argv, const fs::path& log) {
  const auto started = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    std::FILE* out = std::fopen(log.c_str(), "w");
    if (out != nullptr) {
      dup2(fileno(out), STDOUT_FILENO);
      dup2(fileno(out), STDERR_FILENO);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  ChildRun result;
  rusage usage{};
  int status = 0;
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.cpu_s = cpu_seconds(usage);
  result.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return result;
}

// A minute of speech at 44.1 kHz: espeak-ng's 22,050 Hz output, resampled.
std::vector<float> speech_minute(const fs::path& dir) {
  auto espeak = find_program("espeak-ng");
  if (!espeak) die("espeak-ng is not installed (scripts/setup installs it)");
  const std::string text =
      "Good morning everyone, and thank you for joining the weekly planning meeting. Today we look at the "
      "numbers of the last quarter, the state of the release, and the questions from the support team. "
      "Please keep your microphone muted while others speak, and raise your hand when you want to add "
      "something. We start with the release: the last builds passed every test, and the upload of the "
      "recordings is now twice as fast as before.";
  const auto wav = dir / "speech-22k.wav";
  if (run({*espeak, "-w", wav.string(), text}, dir / "espeak.log").status != 0) die("espeak-ng failed");
  std::uint32_t rate = 0;
  auto voice = read_wav_mono(wav, rate);
  auto resampler = audio::StreamResampler::create(rate, kRate, audio::StreamResampler::Mode::Fixed);
  if (!resampler) die(resampler.error().message());
  std::vector<float> out;
  if (!(*resampler)->process(voice, out) || !(*resampler)->finish(out)) die("resampling the speech failed");
  out.resize(kRate * 60, 0.0F);  // the text, then silence to a minute
  return out;
}

// A minute of stereo noise, interleaved.
std::vector<float> noise_minute() {
  std::vector<float> out(kRate * 60 * 2);
  std::uint64_t x = 88172645463325252ULL;
  for (auto& s : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    // Uniform in [-0.1, 0.1): an RMS of about 0.058.
    s = static_cast<float>(static_cast<double>(x >> 11) / 9007199254740992.0 * 0.2 - 0.1);
  }
  return out;
}

// Writes `minutes` of a looped minute of interleaved samples as a 16-bit WAV file.
void write_looped(const fs::path& file, const std::vector<float>& minute, std::uint16_t channels, int minutes) {
  std::ofstream out(file, std::ios::binary);
  write_wav_header(out, kRate, channels, static_cast<std::uint64_t>(minute.size()) * static_cast<std::uint64_t>(minutes));
  std::vector<std::int16_t> pcm(minute.size());
  std::transform(minute.begin(), minute.end(), pcm.begin(), to_i16);
  for (int m = 0; m < minutes; ++m) {
    out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  }
  if (!out) die("could not write " + file.string());
}

// Reads a WAV file written by `write_looped` in pieces.
class WavReader {
 public:
  explicit WavReader(const fs::path& file) : in_(file, std::ios::binary) {
    in_.seekg(44);
    if (!in_) die("could not read " + file.string());
  }
  // Up to `n` samples; fewer at the end.
  std::size_t read(std::size_t n, std::vector<float>& out) {
    raw_.resize(n);
    in_.read(reinterpret_cast<char*>(raw_.data()), static_cast<std::streamsize>(n * 2));
    const auto got = static_cast<std::size_t>(in_.gcount()) / 2;
    out.resize(got);
    for (std::size_t i = 0; i < got; ++i) out[i] = static_cast<float>(raw_[i]) / 32768.0F;
    return got;
  }

 private:
  std::ifstream in_;
  std::vector<std::int16_t> raw_;
};

// The frames' further path on the stepping thread: the mono mix and Opus.
class EncodeOutput final : public audio::FrameProcessor::Output {
 public:
  EncodeOutput() {
    auto encoder = audio::OpusPacketEncoder::create();
    if (!encoder) die(encoder.error().message());
    encoder_.emplace(std::move(*encoder));
  }
  void on_frame(std::shared_ptr<const audio::ProcessedFrame> frame) override {
    ++frames;
    audio::mono_mix(*frame, mono_);
    auto packets = encoder_->push(frame->samples);
    if (!packets) die(packets.error().message());
    for (const auto& p : *packets) opus_bytes += p.data.size();
  }
  void on_event(tolvex::core::AudioPipelineEvent) override {}

  std::uint64_t frames = 0;
  std::uint64_t opus_bytes = 0;

 private:
  std::optional<audio::OpusPacketEncoder> encoder_;
  std::array<float, audio::kFrameSamplesPerChannel> mono_{};
};

struct Throughput {
  double cpu_s = 0;
  double wall_s = 0;
  std::uint64_t frames = 0;
  std::uint64_t opus_bytes = 0;
};

// Our side: both files read in 100 ms pieces and stepped through.
Throughput ours(const fs::path& mic_file, const fs::path& sys_file) {
  const double cpu_before = self_cpu_seconds();
  const auto wall_before = std::chrono::steady_clock::now();
  auto processor = audio::FrameProcessor::create();
  if (!processor) die(processor.error().message());
  auto mic = (*processor)->add_source(tolvex::core::AudioSourceKind::Microphone, {kRate, 1});
  auto sys = (*processor)->add_source(tolvex::core::AudioSourceKind::SystemAudio, {kRate, 2});
  if (!mic || !sys) die("could not add the sources");
  WavReader mic_in(mic_file);
  WavReader sys_in(sys_file);
  EncodeOutput output;
  runtime::Instant now{};
  (*processor)->start(now, runtime::SystemTime{});
  std::vector<float> block;
  for (;;) {
    const std::size_t a = mic_in.read(kRate / 10, block);
    (*mic)->push(block);
    const std::size_t b = sys_in.read(2 * kRate / 10, block);
    (*sys)->push(block);
    if (a == 0 && b == 0) break;
    now += 100ms;
    // Both sources stamped as devices that report their latency do (the
    // newest sample captured now), so the canceller runs with a known delay.
    (*mic)->stamp_capture_time(now);
    (*sys)->stamp_capture_time(now);
    (*processor)->step(now, now, false, output);
  }
  (*processor)->step(now, now, true, output);
  Throughput t;
  t.cpu_s = self_cpu_seconds() - cpu_before;
  t.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  t.frames = output.frames;
  t.opus_bytes = output.opus_bytes;
  return t;
}

// The echo canceller alone on `frames` 10 ms blocks of the same two files
// at 48 kHz (the microphone against the system audio, as the processor runs
// it while the system audio sounds): its CPU seconds.
double canceller_cpu(const fs::path& mic_file, const fs::path& sys_file, std::uint64_t frames) {
  auto aec = audio::EchoCanceller::create();
  if (!aec) die(aec.error().message());
  WavReader mic_in(mic_file);
  WavReader sys_in(sys_file);
  std::vector<float> raw;
  std::array<float, audio::kFrameSamplesPerChannel> mic{};
  std::array<float, audio::kFrameSamplesPerChannel> sys{};
  const double before = self_cpu_seconds();
  for (std::uint64_t k = 0; k < frames; ++k) {
    // 480 samples of each file stand in for 10 ms at 48 kHz: the cost is the same.
    if (mic_in.read(audio::kFrameSamplesPerChannel, raw) < audio::kFrameSamplesPerChannel) break;
    std::copy(raw.begin(), raw.end(), mic.begin());
    if (sys_in.read(2 * audio::kFrameSamplesPerChannel, raw) < 2 * audio::kFrameSamplesPerChannel) break;
    for (std::size_t i = 0; i < sys.size(); ++i) sys[i] = 0.5F * (raw[2 * i] + raw[2 * i + 1]);
    if (!(*aec)->process(sys, mic, std::chrono::milliseconds(10))) die("the echo canceller failed");
  }
  return self_cpu_seconds() - before;
}

// Never returns from its first frame until released: a transport stuck in a write.
class StalledConsumer final : public audio::AudioConsumer {
 public:
  explicit StalledConsumer(runtime::OneshotReceiver<bool> gate) : gate_(std::move(gate)) {}
  runtime::Awaitable<Result<void>> process(const audio::ProcessedFrame&) override {
    if (gate_) {
      auto gate = std::move(*gate_);
      gate_.reset();
      (void)co_await gate.recv();
    }
    co_return Result<void>{};
  }
  std::string name() const override { return "stalled network"; }
  runtime::Awaitable<Result<void>> flush() override { co_return Result<void>{}; }

 private:
  std::optional<runtime::OneshotReceiver<bool>> gate_;
};

// Encodes every frame and keeps the newest 200 packets, as a live stream
// that cannot send does.
class BufferingEncoder final : public audio::AudioConsumer {
 public:
  BufferingEncoder() {
    auto encoder = audio::OpusPacketEncoder::create();
    if (!encoder) die(encoder.error().message());
    encoder_.emplace(std::move(*encoder));
  }
  runtime::Awaitable<Result<void>> process(const audio::ProcessedFrame& frame) override {
    auto packets = encoder_->push(frame.samples);
    if (!packets) co_return tolvex::fail(packets.error());
    for (auto& p : *packets) {
      kept_.push_back(std::move(p));
      if (kept_.size() > 200) kept_.pop_front();
    }
    co_return Result<void>{};
  }
  std::string name() const override { return "network"; }
  runtime::Awaitable<Result<void>> flush() override { co_return Result<void>{}; }

 private:
  std::optional<audio::OpusPacketEncoder> encoder_;
  std::deque<audio::OpusPacket> kept_;
};

struct RssRun {
  std::vector<std::pair<double, long>> samples;  // (hours, KiB)
  std::uint64_t dropped = 0;
  double wall_s = 0;
};

RssRun rss_over(double hours, const std::vector<float>& mic_minute, const std::vector<float>& sys_minute) {
  RssRun result;
  const auto wall_before = std::chrono::steady_clock::now();
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::set_clock(clock);
  {
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    auto processor = audio::SharedAudioProcessor::create(rt, {});
    if (!processor) die(processor.error().message());
    auto& p = **processor;
    auto mic = p.add_source(tolvex::core::AudioSourceKind::Microphone, {kRate, 1});
    auto sys = p.add_source(tolvex::core::AudioSourceKind::SystemAudio, {kRate, 2});
    if (!mic || !sys) die("could not add the sources");
    auto [release, gate] = runtime::oneshot<bool>();
    auto monitor = audio::MonitorSink::create([](std::uint32_t, std::uint32_t, std::vector<std::int16_t>) {});
    if (!monitor) die(monitor.error().message());
    auto add_all = [&]() -> runtime::Awaitable<void> {
      co_await p.add_consumer(std::make_shared<BufferingEncoder>(), audio::kNetworkQueueFrames);
      co_await p.add_consumer(std::make_shared<StalledConsumer>(std::move(gate)), audio::kNetworkQueueFrames);
      co_await p.add_consumer(*monitor, audio::kMonitorQueueFrames);
    };
    if (!rt.block_on(add_all())) die("could not add the consumers");
    if (!p.start()) die("could not start the processor");
    clock->advance(0s);
    const auto steps = static_cast<std::uint64_t>(hours * 3600 * 100);
    const std::size_t per_step = kRate / 100;
    std::size_t pos = 0;
    for (std::uint64_t k = 0; k < steps; ++k) {
      (*mic)->push(std::span(mic_minute).subspan(pos, per_step));
      (*sys)->push(std::span(sys_minute).subspan(2 * pos, 2 * per_step));
      pos = (pos + per_step) % mic_minute.size();
      clock->advance(10ms);
      if (k % (100 * 600) == 0) result.samples.emplace_back(static_cast<double>(k) / 360'000.0, rss_kib());
    }
    result.samples.emplace_back(hours, rss_kib());
    result.dropped = p.dropped_frames("stalled network");
    release.send(true);
    auto stopping = rt.spawn(p.stop());
    clock->advance(10ms);
    (void)rt.block_on(stopping.join());
    rt.shutdown();
  }
  runtime::set_clock(nullptr);
  result.wall_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
  return result;
}

// Least-squares slope of KiB over hours, for the samples from `from_hours` on.
double slope_kib_per_hour(const std::vector<std::pair<double, long>>& samples, double from_hours) {
  double n = 0, sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (const auto& [x, y] : samples) {
    if (x < from_hours) continue;
    n += 1;
    sx += x;
    sy += static_cast<double>(y);
    sxx += x * x;
    sxy += x * static_cast<double>(y);
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 60;
  double rss_hours = 4;
  bool ours_only = false;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--minutes" && i + 1 < argc) {
      minutes = std::atoi(argv[++i]);
    } else if (a == "--rss-hours" && i + 1 < argc) {
      rss_hours = std::atof(argv[++i]);
    } else if (a == "--ours-only") {
      ours_only = true;
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr, "usage: audio_pipeline_bench [--minutes N] [--rss-hours H] [--ours-only] [--keep DIR]\n");
      return 2;
    }
  }
  if (minutes <= 0 || (rss_hours != 0 && rss_hours <= 0.5)) {
    die("--minutes must be positive and --rss-hours 0 or above 0.5");
  }
  auto ffmpeg = find_program("ffmpeg");
  if (!ffmpeg) die("ffmpeg is not installed (scripts/setup installs it)");

  fs::path dir;
  if (keep) {
    dir = *keep;
    fs::create_directories(dir);
  } else {
    std::string pattern = (fs::temp_directory_path() / "audio-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    dir = pattern;
  }
  const auto mic_minute = speech_minute(dir);
  const auto sys_minute = noise_minute();
  const auto mic_file = dir / "speech.wav";
  const auto sys_file = dir / "noise.wav";
  write_looped(mic_file, mic_minute, 1, minutes);
  write_looped(sys_file, sys_minute, 2, minutes);
  const double audio_s = minutes * 60.0;
  std::printf("input: %d min of two 44.1 kHz sources (speech mono, noise stereo)\n", minutes);

  const Throughput t = ours(mic_file, sys_file);
  std::printf("ours    cpu %8.2f s  wall %8.2f s  (%llu frames, %.1f MB of Opus)\n", t.cpu_s, t.wall_s,
              static_cast<unsigned long long>(t.frames), static_cast<double>(t.opus_bytes) / 1e6);
  if (ours_only) {
    if (!keep) fs::remove_all(dir);
    return 0;
  }
  const ChildRun f = run({*ffmpeg, "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-threads", "1",
                          "-filter_threads", "1", "-i", mic_file.string(), "-i", sys_file.string(),
                          "-filter_complex", "[0][1]amix,aresample=48000", "-c:a", "libopus", "-threads", "1",
                          (dir / "ffmpeg.opus").string()},
                         dir / "ffmpeg.log");
  if (f.status != 0) die("ffmpeg failed; see " + (dir / "ffmpeg.log").string());
  std::printf("ffmpeg  cpu %8.2f s  wall %8.2f s\n", f.cpu_s, f.wall_s);
  std::printf("ratio: cpu_time_vs_ffmpeg %.3f\n", t.cpu_s / f.cpu_s);
  std::printf("ratio: real_time_factor %.1f\n", audio_s / t.wall_s);
  std::printf("ratio: real_time_factor_cpu %.1f\n", audio_s / t.cpu_s);
  const double aec_s = canceller_cpu(mic_file, sys_file, t.frames);
  std::printf("echo canceller alone: cpu %.2f s, %.0f %% of ours\n", aec_s, 100 * aec_s / t.cpu_s);

  if (rss_hours > 0) {
    const RssRun r = rss_over(rss_hours, mic_minute, sys_minute);
    for (const auto& [h, kib] : r.samples) std::printf("rss  %5.2f h  %8ld KiB\n", h, kib);
    const double warm = 0.5;
    long warm_kib = r.samples.front().second;
    for (const auto& [h, kib] : r.samples) {
      if (h <= warm) warm_kib = kib;
    }
    std::printf("rss slope after %.1f h: %.1f KiB/hour (%llu frames dropped for the stalled consumer; %.0f s)\n", warm,
                slope_kib_per_hour(r.samples, warm), static_cast<unsigned long long>(r.dropped), r.wall_s);
    std::printf("ratio: rss_end_vs_warm %.3f\n",
                static_cast<double>(r.samples.back().second) / static_cast<double>(warm_kib));
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}
