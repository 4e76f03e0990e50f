// Capture benchmark: the recording path against a private sound server (the
// test fixture's daemon), the merge of recording segments, and memory over
// hours of recording. Needs pulseaudio, pacat, parec, ffmpeg, ffprobe and
// espeak-ng at run time.
//
// 1. Recording CPU: the recorder (`capture::Recorder` over the sound server's
//    audio system, the pipeline, the disk sink and the M4A writer) records the
//    system audio, the monitor of the null sink "speaker" with speech
//    (espeak-ng, looped, over faint noise) played into it by pacat, for 60 s
//    (by default) after a 3 s warm-up. Side by side in the same window,
//    `parec | ffmpeg -c:a aac` records the same monitor (40 ms fragments as
//    ours asks for, float samples, AAC at our bit rate, mono, in 1 s
//    fragments). The CPU time of this process and of both peer processes
//    (from /proc) over the window's wall time, in % of one core (goal: ours
//    <= 3 %), and "ratio: record_60s <ours / peer>". Then ours alone over a
//    window as long for the recorder's usual case: a microphone (a source
//    remapped from a second null sink, other speech over noise) and the
//    system audio, with echo cancellation and the mix. For each run the
//    busiest threads' shares and how many times a second each was switched
//    in; then the echo canceller alone on as many 10 ms blocks of the same
//    sound, its share of ours. (Speech, not tones: the AAC encoders' cost
//    depends on the sound; the fast quantizer search, ours, takes two to
//    three times the default's time on a pure tone, and a half to a fifth of
//    it on speech and noise.)
// 2. Merge: one hour (by default) written as 4 segments through
//    `media::M4aWriter` from generated PCM as fast as it goes, then joined by
//    `media::make_m4a_concatenator()` and by `ffmpeg -f concat -safe 0 -i
//    list.txt -c copy`. Wall time of both (ours includes syncing its output
//    to disk, which ffmpeg does not do: the peer's time with its output
//    synced afterwards is printed beside it) and "ratio: merge_1h
//    <ours / peer>"; the durations ffprobe reads from both outputs.
// 3. Memory: 8 simulated hours (by default) of a microphone and the system
//    audio pushed through the processor (echo cancellation, the mix), the
//    disk sink with its M4A writer and the monitor sink, on a manual clock,
//    as fast as the writer consumes them (every simulated second the bench
//    waits for the disk sink to have written its queue, so no frame is
//    dropped). Samples VmRSS at the start and after each eighth of the run
//    (each simulated hour), prints the series and "rss_growth_mb <last sample
//    - the one after the first eighth>" (goal: flat, under 3 MB).
//
//   capture_bench [--short] [--record-seconds N] [--merge-minutes N] [--rss-hours H] [--keep DIR]
//
// The full run takes about 20 minutes on a busy machine, most of it the 8
// hours at about 30 times real time. --short (--record-seconds 10
// --merge-minutes 8 --rss-hours 0.5) takes about 2.

extern "C" {
#include <libavutil/log.h>
}
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <numbers>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.h"
#include "audio/echo_canceller.h"
#include "audio/monitor_sink.h"
#include "audio/processor.h"
#include "audio/resampler.h"
#include "capture/disk_sink.h"
#include "capture/recorder.h"
#include "host/harness.h"
#include "media/m4a_concatenator.h"
#include "media/m4a_writer.h"
#include "platform/linux/audio.h"
#include "platform/process.h"
#include "runtime/manual_clock.h"
#include "runtime/runtime.h"
#include "runtime/threads.h"
#include "support/pulse_daemon.h"

namespace audio = tolvex::audio;
namespace capture = tolvex::capture;
namespace media = tolvex::media;
namespace records = tolvex::records;
namespace runtime = tolvex::runtime;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using WallClock = std::chrono::steady_clock;

namespace {

using tolvex::bench::cpu_seconds;
using tolvex::bench::find_program;
using tolvex::bench::read_wav_mono;
using tolvex::bench::self_cpu_seconds;
using tolvex::bench::stat_cpu_seconds;
using tolvex::bench::to_i16;
using tolvex::bench::write_wav_header;

constexpr std::uint32_t kRate = media::kRecordingSampleRateHz;

// A failed step: thrown to main, so that the sound server, the players and
// the peer processes are ended on the way out.
struct BenchFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

[[noreturn]] void die(const std::string& message) { throw BenchFailure(message); }

double seconds_since(WallClock::time_point start) {
  return std::chrono::duration<double>(WallClock::now() - start).count();
}

double process_cpu_seconds(pid_t pid) {
  auto cpu = stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat");
  if (!cpu) die("cannot read the CPU time of pid " + std::to_string(pid));
  return *cpu;
}

// Each thread of this process by thread id: its name, CPU time and how many
// times it has been switched in (voluntary and forced context switches).
struct ThreadSample {
  std::string name;
  double cpu_s = 0;
  std::uint64_t switches = 0;
};

std::map<std::string, ThreadSample> thread_samples() {
  std::map<std::string, ThreadSample> threads;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    ThreadSample sample;
    std::ifstream comm(task.path() / "comm");
    std::getline(comm, sample.name);
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("voluntary_ctxt_switches:") || line.starts_with("nonvoluntary_ctxt_switches:")) {
        sample.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
      }
    }
    if (auto cpu = stat_cpu_seconds(task.path() / "stat")) {
      sample.cpu_s = *cpu;
      threads[task.path().filename().string()] = std::move(sample);
    }
  }
  return threads;
}

// VmRSS of this process.
long rss_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  die("no VmRSS in /proc/self/status");
}

std::string need_program(const std::string& name) {
  auto found = find_program(name);
  if (!found) die(name + " is not installed (scripts/setup installs it)");
  return *found;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts `argv` with its standard input from `in` and output to `out` (-1:
// the log), its standard error to `log`. Only async-signal-safe calls between
// fork and exec: the bench has threads.
pid_t spawn(const std::vector<std::string>& argv, int in, int out, const fs::path& log) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const std::string log_path = log.string();
  const pid_t pid = fork();
  if (pid < 0) die("fork failed");
  if (pid == 0) {
    const int err = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in >= 0) dup2(in, STDIN_FILENO);
    dup2(out >= 0 ? out : err, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    closefrom(3);
    execv(args[0], args.data());
    _exit(127);
  }
  return pid;
}

struct ChildRun {
  int status = -1;
  double cpu_s = 0;
  double wall_s = 0;
};

ChildRun wait_child(pid_t pid, WallClock::time_point started) {
  ChildRun result;
  rusage usage{};
  int status = 0;
  if (wait4(pid, &status, 0, &usage) != pid) die("wait4 failed");
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  result.cpu_s = cpu_seconds(usage);
  result.wall_s = seconds_since(started);
  return result;
}

// Runs a program to its end, its output to `log`.
ChildRun run(const std::vector<std::string>& argv, const fs::path& log) {
  const auto started = WallClock::now();
  return wait_child(spawn(argv, -1, -1, log), started);
}

// The duration ffprobe reads from a media file, in seconds (-1 when it cannot).
double probe_seconds(const std::string& ffprobe, const fs::path& file, const fs::path& dir) {
  const auto log = dir / "ffprobe.txt";
  const ChildRun r = run({ffprobe, "-v", "error", "-show_entries", "format=duration", "-of",
                          "default=noprint_wrappers=1:nokey=1", file.string()},
                         log);
  if (r.status != 0) return -1;
  try {
    return std::stod(read_text(log));
  } catch (const std::exception&) {
    return -1;
  }
}

// "<what>_1h", "<what>_8min", "<what>_90s": the case's name with its length.
std::string duration_label(const char* what, double seconds) {
  char text[64];
  if (std::fmod(seconds, 3600) == 0) {
    std::snprintf(text, sizeof(text), "%s_%.0fh", what, seconds / 3600);
  } else if (std::fmod(seconds, 60) == 0 && seconds > 60) {
    std::snprintf(text, sizeof(text), "%s_%.0fmin", what, seconds / 60);
  } else {
    std::snprintf(text, sizeof(text), "%s_%.0fs", what, seconds);
  }
  return text;
}

// ---- 1. Recording CPU ----------------------------------------------------

// `parec | ffmpeg`: the monitor of `sink` in 10 ms fragments as floats, into
// AAC at the recorder's bit rate, mono, fragmented like the recorder's file.
class PeerRecording {
 public:
  PeerRecording(const std::string& sink, const fs::path& output, const fs::path& dir) {
    int fds[2];
    if (pipe(fds) != 0) die("pipe failed");
    started_ = WallClock::now();
    parec_ = spawn({need_program("parec"), "-d", sink + ".monitor", "--format=float32le", "--rate=48000",
                    "--channels=2", "--latency-msec=40", "--raw"},
                   -1, fds[1], dir / "parec.log");
    ffmpeg_ = spawn({need_program("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "f32le",
                     "-ar", "48000", "-ac", "2", "-i", "pipe:0", "-ac", "1", "-c:a", "aac", "-b:a",
                     std::to_string(media::kRecordingBitRate), "-movflags", "empty_moov+default_base_moof",
                     "-frag_duration", "1000000", output.string()},
                    fds[0], -1, dir / "ffmpeg-record.log");
    ::close(fds[0]);
    ::close(fds[1]);
  }
  ~PeerRecording() {
    try {
      (void)stop();
    } catch (const BenchFailure&) {
      // Already on the way out of a failed run.
    }
  }
  PeerRecording(const PeerRecording&) = delete;
  PeerRecording& operator=(const PeerRecording&) = delete;

  [[nodiscard]] double cpu_seconds() const { return process_cpu_seconds(parec_) + process_cpu_seconds(ffmpeg_); }
  [[nodiscard]] double parec_cpu_seconds() const { return process_cpu_seconds(parec_); }

  // Ends parec; ffmpeg finishes its file at the end of its input. The exit
  // status of ffmpeg.
  int stop() {
    if (parec_ < 0) return ffmpeg_status_;
    ::kill(parec_, SIGINT);
    (void)wait_child(parec_, started_);
    parec_ = -1;
    ffmpeg_status_ = wait_child(ffmpeg_, started_).status;
    return ffmpeg_status_;
  }

 private:
  WallClock::time_point started_;
  pid_t parec_ = -1;
  pid_t ffmpeg_ = -1;
  int ffmpeg_status_ = -1;
};

struct Window {
  double wall_s = 0;
  double ours_s = 0;
  double peer_s = 0;
  double parec_s = 0;
};

// ---- The sound -------------------------------------------------------------

// What the recording hears: the far end's speech on the system audio and the
// user's on the microphone (two texts, espeak-ng, looped), each over faint
// noise as a room or a line has it, at 48 kHz.
struct MeetingSound {
  std::vector<float> system;      // mono; played on both channels
  std::vector<float> microphone;  // mono
};

// Speech of `text` at 48 kHz: espeak-ng's 22,050 Hz output, resampled.
std::vector<float> speech(const fs::path& dir, const std::string& name, const std::string& text) {
  const auto wav = dir / (name + "-22k.wav");
  if (run({need_program("espeak-ng"), "-w", wav.string(), text}, dir / (name + "-espeak.log")).status != 0) {
    die("espeak-ng failed; see its log in the bench folder");
  }
  std::uint32_t rate = 0;
  const auto voice = read_wav_mono(wav, rate);
  auto resampler = audio::StreamResampler::create(rate, kRate, audio::StreamResampler::Mode::Fixed);
  if (!resampler) die(resampler.error().message());
  std::vector<float> out;
  if (!(*resampler)->process(voice, out) || !(*resampler)->finish(out)) die("resampling the speech failed");
  return out;
}

// `voice` looped to `seconds`, over uniform noise of RMS 0.003 (about -50 dBFS).
std::vector<float> looped_over_noise(const std::vector<float>& voice, double seconds, std::uint64_t seed) {
  std::vector<float> out(static_cast<std::size_t>(seconds * kRate));
  std::uint64_t x = seed;
  for (std::size_t i = 0; i < out.size(); ++i) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double noise = (static_cast<double>(x >> 11) / 9007199254740992.0 - 0.5) * 0.0104;
    out[i] = static_cast<float>(static_cast<double>(voice[i % voice.size()]) + noise);
  }
  return out;
}

MeetingSound meeting_sound(const fs::path& dir, double seconds) {
  const auto far = speech(dir, "far",
                          "Good morning everyone, and thank you for joining the weekly planning meeting. Today we "
                          "look at the numbers of the last quarter, the state of the release, and the questions from "
                          "the support team.");
  const auto near = speech(dir, "near",
                           "Thanks. Before we start, can everybody hear me? I have the figures for the release, and "
                           "I would like to add a short point about the recordings at the end.");
  return {looped_over_noise(far, seconds, 88172645463325252ULL), looped_over_noise(near, seconds, 0x9E3779B97F4A7C15ULL)};
}

// Writes `mono` as a 16-bit WAV file of `channels` equal channels.
void write_wav(const fs::path& file, const std::vector<float>& mono, std::uint16_t channels) {
  std::ofstream out(file, std::ios::binary);
  write_wav_header(out, kRate, channels, mono.size() * channels);
  std::vector<std::int16_t> pcm;
  pcm.reserve(mono.size() * channels);
  for (float v : mono) pcm.insert(pcm.end(), channels, to_i16(v));
  out.write(reinterpret_cast<const char*>(pcm.data()), static_cast<std::streamsize>(pcm.size() * 2));
  if (!out) die("could not write " + file.string());
}

// A daemon with the output "speaker" (48 kHz stereo) and the microphone
// "mic", remapped from the monitor of the null sink "micsink", each with its
// speech played into it.
struct SoundServer {
  SoundServer(const fs::path& dir, const MeetingSound& sound)
      : pulse(tolvex::testing::PulseDaemonOptions{.modules = {
                  "module-null-sink sink_name=speaker rate=48000 channels=2 "
                  "sink_properties=device.description=Speaker",
                  "module-null-sink sink_name=micsink rate=48000 channels=1 "
                  "sink_properties=device.description=MicSink",
                  "module-remap-source source_name=mic master=micsink.monitor channels=1 "
                  "source_properties=device.description=Microphone",
              }}) {
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    (void)pulse.pactl({"set-default-sink", "speaker"});
    (void)pulse.pactl({"set-default-source", "mic"});
    write_wav(dir / "system.wav", sound.system, 2);
    write_wav(dir / "microphone.wav", sound.microphone, 1);
    system_player = pulse.play(dir / "system.wav", "speaker");
    // The microphone's player buffers half a second, so that, as with a real
    // microphone, the recording stream's fragment size sets how often the
    // source delivers.
    microphone_player = pulse.play(dir / "microphone.wav", "micsink", 500);
  }
  ~SoundServer() { ::unsetenv("PULSE_SERVER"); }
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  tolvex::testing::PulseDaemon pulse;
  std::unique_ptr<tolvex::testing::ChildProcess> system_player;
  std::unique_ptr<tolvex::testing::ChildProcess> microphone_player;
};

struct OurRecording {
  Window window;
  std::string threads;  // the busiest threads' shares of the window and their wake-ups a second
  fs::path file;
  std::uint64_t system_frames = 0;
  std::uint64_t microphone_frames = 0;
};

// One capture by the recorder: started, 3 s of warm-up, the window measured
// (with `peer`, when given, measured over the same window), finalized.
OurRecording record(tolvex::host::testing::HostHarness& harness, capture::Recorder& recorder,
                    records::AudioSources sources, const fs::path& output, double seconds,
                    const std::function<std::unique_ptr<PeerRecording>()>& start_peer) {
  records::StartRecordingParams params;
  params.audio_sources = sources;
  params.microphone = records::AudioDevice{"mic", "Microphone", false, true};
  params.system_output_id = "speaker";
  params.output_path = output;
  auto started = harness.runtime().block_on(recorder.start_capture(params));
  if (!started || !*started) {
    die("start_capture failed" + (started && !*started ? ": " + started->error().display_text() : std::string()));
  }
  auto peer = start_peer ? start_peer() : nullptr;
  std::this_thread::sleep_for(3s);

  OurRecording result;
  const auto wall0 = WallClock::now();
  const double ours0 = self_cpu_seconds();
  const double peer0 = peer ? peer->cpu_seconds() : 0;
  const double parec0 = peer ? peer->parec_cpu_seconds() : 0;
  const auto threads0 = thread_samples();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const auto threads1 = thread_samples();
  result.window.ours_s = self_cpu_seconds() - ours0;
  result.window.peer_s = peer ? peer->cpu_seconds() - peer0 : 0;
  result.window.parec_s = peer ? peer->parec_cpu_seconds() - parec0 : 0;
  result.window.wall_s = seconds_since(wall0);
  struct Share {
    double cpu_s;
    double wakeups_per_s;
    std::string name;
  };
  std::vector<Share> shares;
  double wakeups_per_s = 0;
  for (const auto& [tid, thread] : threads1) {
    if (auto before = threads0.find(tid); before != threads0.end()) {
      const double rate = static_cast<double>(thread.switches - before->second.switches) / result.window.wall_s;
      wakeups_per_s += rate;
      shares.push_back({thread.cpu_s - before->second.cpu_s, rate, thread.name});
    }
  }
  std::sort(shares.begin(), shares.end(), [](const Share& a, const Share& b) {
    return a.cpu_s != b.cpu_s ? a.cpu_s > b.cpu_s : a.wakeups_per_s > b.wakeups_per_s;
  });
  for (std::size_t i = 0; i < shares.size() && i < 8 && (shares[i].cpu_s > 0 || shares[i].wakeups_per_s >= 1); ++i) {
    char text[128];
    std::snprintf(text, sizeof(text), "%s%.2f %% %s (%.0f/s)", i == 0 ? "" : ", ",
                  100.0 * shares[i].cpu_s / result.window.wall_s, shares[i].name.c_str(), shares[i].wakeups_per_s);
    result.threads += text;
  }
  char total[64];
  std::snprintf(total, sizeof(total), "; wake-ups of all threads %.0f/s", wakeups_per_s);
  result.threads += total;

  auto done = harness.runtime().block_on(recorder.finalize_capture());
  if (!done || !*done) die("finalize_capture failed");
  result.file = (*done)->file_path;
  if (auto stats = harness.runtime().block_on(recorder.pipeline_stats()); stats && *stats) {
    result.system_frames = (*stats)->sys_active_frames;
    result.microphone_frames = (*stats)->mic_active_frames;
  }
  if (peer && peer->stop() != 0) die("the peer's ffmpeg failed; see its log in the bench folder");
  return result;
}

double percent(double cpu_s, double wall_s) { return 100.0 * cpu_s / wall_s; }

double thread_cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The echo canceller alone on `seconds` of 10 ms blocks of the recording's
// sound (the far end's echo 10 ms late at -6 dB in the microphone), at a
// known delay as the recorder gives it: its CPU time on this thread.
double canceller_cpu_seconds(const MeetingSound& sound, double seconds) {
  auto aec = audio::EchoCanceller::create();
  if (!aec) die(aec.error().message());
  constexpr std::size_t kBlock = audio::kFrameSamplesPerChannel;
  const auto blocks = std::min(static_cast<std::uint64_t>(seconds * 100),
                               static_cast<std::uint64_t>(sound.system.size() / kBlock) - 1);
  std::array<float, kBlock> far{};
  std::array<float, kBlock> near{};
  const double start = thread_cpu_seconds();
  for (std::uint64_t b = 0; b < blocks; ++b) {
    for (std::size_t i = 0; i < kBlock; ++i) {
      const std::size_t n = b * kBlock + i;
      far[i] = sound.system[n];
      const float echo = n >= 480 ? 0.5F * sound.system[n - 480] : 0.0F;
      near[i] = sound.microphone[n] + echo;
    }
    if (!(*aec)->process(far, near, std::chrono::milliseconds(10))) die("the echo canceller failed");
  }
  return thread_cpu_seconds() - start;
}

void recording_cpu(double seconds, const fs::path& dir, const std::string& ffprobe) {
  const MeetingSound sound = meeting_sound(dir, seconds * 2 + 30);
  SoundServer server(dir, sound);
  tolvex::host::testing::HostHarness harness;
  auto recorder = std::make_shared<capture::Recorder>(
      harness.app(), capture::RecorderDevices{tolvex::platform::linux_impl::make_audio_system(), nullptr});

  const auto peer_file = dir / "peer-record.m4a";
  const OurRecording system =
      record(harness, *recorder, records::AudioSources::System, dir / "ours-system", seconds,
             [&] { return std::make_unique<PeerRecording>("speaker", peer_file, dir); });
  const Window& w = system.window;
  std::printf("record system audio %.0f s: ours %.2f %% of one core (goal <= 3 %%), peer %.2f %% (parec %.2f %%, "
              "ffmpeg %.2f %%)\n",
              w.wall_s, percent(w.ours_s, w.wall_s), percent(w.peer_s, w.wall_s), percent(w.parec_s, w.wall_s),
              percent(w.peer_s - w.parec_s, w.wall_s));
  std::printf("  ours by thread: %s\n", system.threads.c_str());
  std::printf("  files: ours %.2f s (%llu frames with system audio), peer %.2f s\n",
              probe_seconds(ffprobe, system.file, dir), static_cast<unsigned long long>(system.system_frames),
              probe_seconds(ffprobe, peer_file, dir));
  std::printf("ratio: %s %.3f\n", duration_label("record", seconds).c_str(), w.ours_s / w.peer_s);

  const OurRecording both =
      record(harness, *recorder, records::AudioSources::Both, dir / "ours-both", seconds, nullptr);
  std::printf("record microphone and system audio %.0f s: ours %.2f %% of one core (goal <= 3 %%)\n",
              both.window.wall_s, percent(both.window.ours_s, both.window.wall_s));
  std::printf("  ours by thread: %s\n", both.threads.c_str());
  const double aec_s = canceller_cpu_seconds(sound, seconds);
  std::printf("  echo canceller alone on as many blocks: %.2f %% of one core (%.0f %% of ours)\n",
              percent(aec_s, both.window.wall_s), 100.0 * aec_s / both.window.ours_s);
  std::printf("  file: %.2f s (%llu frames with microphone, %llu with system audio)\n",
              probe_seconds(ffprobe, both.file, dir), static_cast<unsigned long long>(both.microphone_frames),
              static_cast<unsigned long long>(both.system_frames));
  recorder.reset();
}

// ---- 2. Merge --------------------------------------------------------------

// Ten seconds of meeting-like mono sound, looped: a voice-band tone that
// swells and fades, a higher one and a little noise.
std::vector<float> generated_loop() {
  std::vector<float> loop(static_cast<std::size_t>(kRate) * 10);
  std::uint64_t x = 88172645463325252ULL;
  for (std::size_t i = 0; i < loop.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    const double noise = static_cast<double>(x >> 11) / 9007199254740992.0 * 0.04 - 0.02;
    const double swell = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 0.5 * t);
    loop[i] = static_cast<float>(0.3 * swell * std::sin(2 * std::numbers::pi * 220 * t) +
                                 0.15 * std::sin(2 * std::numbers::pi * 1'250 * t) + noise);
  }
  return loop;
}

// Writes `samples` of the loop through the writer in 10 ms frames, as the
// disk sink does.
void write_segment(const fs::path& file, std::uint64_t samples, const std::vector<float>& loop) {
  auto writer = media::M4aWriter::open(file);
  if (!writer) die(writer.error().message());
  constexpr std::size_t kFrame = kRate / 100;
  std::size_t pos = 0;
  for (std::uint64_t done = 0; done < samples; done += kFrame) {
    if (auto r = (*writer)->write(std::span(loop).subspan(pos, kFrame)); !r) die(r.error().message());
    pos = (pos + kFrame) % loop.size();
  }
  if (auto r = (*writer)->finish(); !r) die(r.error().message());
}

double fsync_seconds(const fs::path& file) {
  const auto started = WallClock::now();
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0 || ::fsync(fd) != 0) die("cannot sync " + file.string());
  ::close(fd);
  return seconds_since(started);
}

void merge(double minutes, const fs::path& dir, const std::string& ffprobe) {
  constexpr int kSegments = 4;
  const auto per_segment = static_cast<std::uint64_t>(minutes * 60 / kSegments * kRate);
  const auto loop = generated_loop();
  std::vector<fs::path> segments;
  const double cpu0 = self_cpu_seconds();
  const auto wall0 = WallClock::now();
  for (int i = 1; i <= kSegments; ++i) {
    segments.push_back(dir / ("segment-" + std::to_string(i) + ".m4a"));
    write_segment(segments.back(), per_segment, loop);
  }
  const double write_wall = seconds_since(wall0);
  std::printf("write %d segments of %.2f min: %.2f s wall, %.2f s CPU (%.0fx real time)\n", kSegments,
              minutes / kSegments, write_wall, self_cpu_seconds() - cpu0, minutes * 60 / write_wall);

  ::sync();
  const auto ours_file = dir / "merged-ours.m4a";
  const double ours_cpu0 = self_cpu_seconds();
  const auto ours0 = WallClock::now();
  if (auto r = media::make_m4a_concatenator()->concatenate(segments, ours_file); !r) die(r.error().message());
  const double ours_wall = seconds_since(ours0);
  const double ours_cpu = self_cpu_seconds() - ours_cpu0;

  ::sync();
  const auto list = dir / "list.txt";
  {
    std::ofstream out(list);
    for (const auto& s : segments) out << "file '" << s.string() << "'\n";
  }
  const auto peer_file = dir / "merged-peer.m4a";
  const ChildRun peer = run({need_program("ffmpeg"), "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f",
                             "concat", "-safe", "0", "-i", list.string(), "-c", "copy", peer_file.string()},
                            dir / "ffmpeg-concat.log");
  if (peer.status != 0) die("ffmpeg -f concat failed; see " + (dir / "ffmpeg-concat.log").string());
  const double peer_sync = fsync_seconds(peer_file);

  std::printf("merge %.0f min: ours %.3f s wall (%.3f s CPU, output synced), peer %.3f s wall (%.3f s CPU; "
              "%.3f s with its output synced)\n",
              minutes, ours_wall, ours_cpu, peer.wall_s, peer.cpu_s, peer.wall_s + peer_sync);
  std::printf("  outputs: ours %.2f s, peer %.2f s of audio (%.2f s written)\n", probe_seconds(ffprobe, ours_file, dir),
              probe_seconds(ffprobe, peer_file, dir), minutes * 60);
  std::printf("ratio: %s %.3f\n", duration_label("merge", minutes * 60).c_str(), ours_wall / peer.wall_s);
}

// ---- 3. Memory over hours ----------------------------------------------------

// VmRSS is sampled at the start and after each eighth of the run.
constexpr std::uint64_t kRssIntervals = 8;

void rss_over(double hours, const fs::path& dir) {
  // Ten seconds of each source, looped: a tone on the microphone, noise with a
  // tone on the system audio (stereo).
  std::vector<float> mic(static_cast<std::size_t>(kRate) * 10);
  std::vector<float> sys(mic.size() * 2);
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::size_t i = 0; i < mic.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    mic[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t));
    for (int c = 0; c < 2; ++c) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      const double noise = static_cast<double>(x >> 11) / 9007199254740992.0 * 0.1 - 0.05;
      sys[2 * i + static_cast<std::size_t>(c)] =
          static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * 2'500 * t) + noise);
    }
  }

  std::vector<std::pair<double, long>> samples;  // (hours, KiB)
  std::uint64_t disk_dropped = 0;
  std::uint64_t route_dropped = 0;
  std::uint64_t written = 0;
  std::atomic<bool> write_failed = false;
  const auto wall0 = WallClock::now();
  auto clock = std::make_shared<runtime::ManualClock>();
  runtime::set_clock(clock);
  {
    runtime::Runtime rt({.worker_threads = 1, .blocking_threads = 1});
    auto processor = audio::SharedAudioProcessor::create(rt, {});
    if (!processor) die(processor.error().message());
    auto& p = **processor;
    auto mic_sink = p.add_source(tolvex::core::AudioSourceKind::Microphone, {kRate, 1});
    auto sys_sink = p.add_source(tolvex::core::AudioSourceKind::SystemAudio, {kRate, 2});
    if (!mic_sink || !sys_sink) die("could not add the sources");
    auto writer = media::M4aWriter::open(dir / "long.m4a");
    if (!writer) die(writer.error().message());
    auto disk = std::make_shared<capture::DiskSink>(std::move(*writer), capture::ChannelLayout{}, rt,
                                                    [&write_failed](const std::string& cause) {
                                                      std::fprintf(stderr, "write failed: %s\n", cause.c_str());
                                                      write_failed = true;
                                                    });
    auto monitor = audio::MonitorSink::create([](std::uint32_t, std::uint32_t, std::vector<std::int16_t>) {});
    if (!monitor) die(monitor.error().message());
    auto add_all = [&]() -> runtime::Awaitable<void> {
      co_await p.add_consumer(disk, audio::kRecordingQueueFrames);
      co_await p.add_consumer(*monitor, audio::kMonitorQueueFrames);
    };
    if (!rt.block_on(add_all())) die("could not add the consumers");
    if (!p.start()) die("could not start the processor");
    clock->advance(0s);
    const auto steps = static_cast<std::uint64_t>(hours * 3600 * 100);
    const std::uint64_t sample_steps = std::max<std::uint64_t>(steps / kRssIntervals, 1);
    constexpr std::size_t kStep = kRate / 100;
    std::size_t pos = 0;
    samples.emplace_back(0.0, rss_kib());
    for (std::uint64_t k = 1; k <= steps; ++k) {
      (*mic_sink)->push(std::span(mic).subspan(pos, kStep));
      (*sys_sink)->push(std::span(sys).subspan(2 * pos, 2 * kStep));
      pos = (pos + kStep) % mic.size();
      clock->advance(10ms);
      if (k % 100 == 0) {
        auto flushed = rt.block_on(disk->flush());
        if (!flushed || !*flushed || write_failed) die("the recording file could not be written");
      }
      if (k % sample_steps == 0 || k == steps) samples.emplace_back(static_cast<double>(k) / 360'000.0, rss_kib());
    }
    route_dropped = p.dropped_frames("disk");
    disk_dropped = disk->dropped_frames();
    auto stopping = rt.spawn(p.stop());
    clock->advance(10ms);
    (void)rt.block_on(stopping.join());
    if (auto r = disk->finish(); !r) die(r.error().message());
    written = fs::file_size(dir / "long.m4a");
    (void)rt.block_on(p.close_consumers());
    rt.shutdown();
  }
  runtime::set_clock(nullptr);
  const double wall = seconds_since(wall0);

  for (const auto& [h, kib] : samples) std::printf("rss %5.2f h %8ld KiB\n", h, kib);
  // Growth after the first interval: the encoder's, muxer's and allocator's
  // pools are in place by then.
  const long base = samples.size() > 2 ? samples[1].second : samples.front().second;
  std::printf("  %.1f simulated hours in %.0f s; file %.1f MB; frames dropped: %llu at the queue, %llu at the "
              "writer\n",
              hours, wall, static_cast<double>(written) / 1e6, static_cast<unsigned long long>(route_dropped),
              static_cast<unsigned long long>(disk_dropped));
  std::printf("rss_growth_mb %.2f (from %.2f h on; goal: flat, under 3 MB)\n",
              static_cast<double>(samples.back().second - base) / 1024.0,
              samples.size() > 2 ? samples[1].first : samples.front().first);
}

int bench_main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each result as it comes, also into a file
  double record_seconds = 60;
  double merge_minutes = 60;
  double rss_hours = 8;
  std::optional<fs::path> keep;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--short") {
      record_seconds = 10;
      merge_minutes = 8;
      rss_hours = 0.5;
    } else if (a == "--record-seconds" && i + 1 < argc) {
      record_seconds = std::atof(argv[++i]);
    } else if (a == "--merge-minutes" && i + 1 < argc) {
      merge_minutes = std::atof(argv[++i]);
    } else if (a == "--rss-hours" && i + 1 < argc) {
      rss_hours = std::atof(argv[++i]);
    } else if (a == "--keep" && i + 1 < argc) {
      keep = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: capture_bench [--short] [--record-seconds N] [--merge-minutes N] [--rss-hours H] "
                   "[--keep DIR]\n");
      return 2;
    }
  }
  if (record_seconds < 1 || merge_minutes <= 0 || rss_hours < 0.01) {
    die("--record-seconds must be at least 1, --merge-minutes and --rss-hours positive");
  }
  if (tolvex::testing::system_program("pulseaudio").empty()) die("pulseaudio is not installed");
  const std::string ffprobe = need_program("ffprobe");
  (void)need_program("ffmpeg");
  (void)need_program("parec");
  (void)need_program("espeak-ng");
  ::unsetenv("DISPLAY");
  // The threads carry their names, as in the program, so that the shares
  // below say which thread is which.
  tolvex::runtime::set_thread_namer(&tolvex::platform::set_current_thread_name);
  // The encoder's and muxer's notes (average quantiser, file name) are not
  // the bench's output.
  av_log_set_level(AV_LOG_ERROR);

  fs::path dir;
  if (keep) {
    dir = *keep;
    fs::create_directories(dir);
  } else {
    std::string pattern = (fs::temp_directory_path() / "capture-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp failed");
    dir = pattern;
  }
  try {
    recording_cpu(record_seconds, dir, ffprobe);
    merge(merge_minutes, dir, ffprobe);
    rss_over(rss_hours, dir);
  } catch (const std::exception&) {
    std::fprintf(stderr, "capture_bench: the files of the run are kept in %s\n", dir.c_str());
    throw;
  }
  if (!keep) fs::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return bench_main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture_bench: %s\n", e.what());
    return 1;
  }
}
