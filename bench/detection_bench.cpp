// Meeting detection benchmark, against a private sound server (the test
// fixture's daemon).
//
// 1. Latency: 20 runs (by default) of the microphone client copied as "zoom":
//    the time from its record stream being open to the detector's appeared
//    event, with the detector on its own thread ticking once a second.
//    Prints the median and the worst (goal: at most 2 s).
// 2. Idle tick: the CPU time of one detector tick with no client (the
//    source and source-output listing, nothing to classify), side by side in
//    the same run with a bare peer: one libpulse context listing the
//    source-outputs plus a /proc walk of their pids and parents. Prints both
//    per tick (goal: ours under 1 ms) and "ratio: idle_tick <ours / peer>"
//    (goal: at most 2).
//
//   detection_bench [--runs N] [--ticks N]
#include <dirent.h>
#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/proplist.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "detection/detector.h"
#include "platform/linux/detection_layers.h"
#include "runtime/executor.h"
#include "support/child_process.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"

namespace detection = tolvex::detection;
namespace runtime = tolvex::runtime;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

detection::DetectorLayers linux_layers() {
  return {tolvex::platform::linux_impl::pulse_mic_sessions(), tolvex::platform::linux_impl::proc_processes(),
          tolvex::platform::linux_impl::x11_top_level_windows()};
}

// The peer: a kept context, the source-output listing and a /proc read of
// each pid's image and parent, as a bare tick of its own would do.
class BarePeer {
 public:
  BarePeer() {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "bench-peer");
    pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    while (pa_context_get_state(context_) != PA_CONTEXT_READY) {
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) std::abort();
      pa_mainloop_iterate(loop_, 1, nullptr);
    }
  }
  ~BarePeer() {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    pa_mainloop_free(loop_);
  }
  std::size_t tick() {
    struct State {
      std::vector<unsigned> pids;
      bool done = false;
    } state;
    auto* op = pa_context_get_source_output_info_list(
        context_,
        [](pa_context*, const pa_source_output_info* info, int eol, void* user) {
          auto* s = static_cast<State*>(user);
          if (eol != 0) {
            s->done = true;
            return;
          }
          if (const char* pid = pa_proplist_gets(info->proplist, PA_PROP_APPLICATION_PROCESS_ID)) {
            s->pids.push_back(static_cast<unsigned>(std::strtoul(pid, nullptr, 10)));
          }
        },
        &state);
    while (!state.done) pa_mainloop_iterate(loop_, 1, nullptr);
    pa_operation_unref(op);
    std::size_t found = 0;
    for (auto pid : state.pids) {
      char link[4096];
      found += ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), link, sizeof(link)) > 0;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      found += !text.empty();
    }
    return found;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  int ticks = 500;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--ticks") == 0) ticks = std::atoi(argv[i + 1]);
  }
  tolvex::testing::PulseDaemon pulse;
  ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
  ::unsetenv("DISPLAY");
  tolvex::testing::TempDir dir;
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};

  // 1. Latency.
  {
    auto [sender, receiver] = runtime::unbounded_channel<detection::MeetingDetectionEvent>();
    std::stop_source stop;
    std::thread detector_thread(
        [detector = detection::MeetingDetector(linux_layers(), std::string(detection::kDefaultMeetHost),
                                               std::move(sender)),
         token = stop.get_token()]() mutable { detector.run(token); });
    const fs::path copy = dir.path() / "zoom";
    fs::copy_file(TOLVEX_MIC_CLIENT, copy);
    std::vector<double> latencies;
    for (int run = 0; run < runs; ++run) {
      const auto output = dir.path() / ("out-" + std::to_string(run) + ".txt");
      tolvex::testing::ChildProcess client({copy.string()}, pulse.client_environment(), output);
      while (read_text(output).find("recording") == std::string::npos) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      const auto opened = Clock::now();
      for (;;) {
        auto event = rt.block_on(receiver.recv());
        if (!event || !*event) return 1;
        if ((*event)->kind == detection::MeetingDetectionEvent::Kind::Appeared &&
            (*event)->pid == static_cast<std::uint32_t>(client.pid())) {
          break;
        }
      }
      latencies.push_back(std::chrono::duration<double>(Clock::now() - opened).count());
      client.signal(SIGTERM);
      (void)client.wait_exit();
      for (;;) {
        auto event = rt.block_on(receiver.recv());
        if (!event || !*event) return 1;
        if ((*event)->kind == detection::MeetingDetectionEvent::Kind::Vanished) break;
      }
    }
    stop.request_stop();
    detector_thread.join();
    std::sort(latencies.begin(), latencies.end());
    std::printf("latency: runs %d, median %.3f s, worst %.3f s (goal <= 2 s)\n", runs,
                latencies[latencies.size() / 2], latencies.back());
  }

  // 2. Idle tick, ours and the peer's, interleaved.
  {
    auto [sender, receiver] = runtime::unbounded_channel<detection::MeetingDetectionEvent>();
    detection::MeetingDetector detector(linux_layers(), std::string(detection::kDefaultMeetHost), std::move(sender));
    BarePeer peer;
    detector.tick();
    (void)peer.tick();
    double ours = 0;
    double theirs = 0;
    for (int i = 0; i < ticks; ++i) {
      const double a = thread_cpu_seconds();
      detector.tick();
      const double b = thread_cpu_seconds();
      (void)peer.tick();
      const double c = thread_cpu_seconds();
      ours += b - a;
      theirs += c - b;
    }
    std::printf("idle tick: ours %.1f us, peer %.1f us CPU per tick over %d ticks (goal: ours < 1 ms)\n",
                ours / ticks * 1e6, theirs / ticks * 1e6, ticks);
    std::printf("ratio: idle_tick %.3f\n", ours / theirs);
  }
  ::unsetenv("PULSE_SERVER");
  return 0;
}
