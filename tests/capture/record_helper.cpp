// A process that records through the real recorder until it is killed:
// simulated devices from the manifest given, the file at the output path
// given. It prints the file's path once the capture runs, then waits.
//
//   tolvex_capture_record_helper <manifest> <output path without suffix>
#include <chrono>
#include <cstdio>
#include <thread>

#include "capture/recorder.h"
#include "host/harness.h"
#include "platform/sim/audio.h"

int main(int argc, char** argv) {
  using namespace tolvex;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <manifest> <output>\n", argv[0]);
    return 2;
  }
  auto audio = platform::sim::load_audio_system(argv[1]);
  if (!audio) {
    std::fprintf(stderr, "%s\n", audio.error().message().c_str());
    return 1;
  }
  host::testing::HostHarness harness;
  auto recorder = std::make_shared<capture::Recorder>(harness.app(), capture::RecorderDevices{*audio, nullptr});
  records::StartRecordingParams params;
  params.audio_sources = records::AudioSources::Both;
  params.output_path = argv[2];
  auto started = harness.runtime().block_on(recorder->start_capture(params));
  if (!started || !*started) {
    std::fprintf(stderr, "start failed\n");
    return 1;
  }
  std::printf("%s\n", (*started)->c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
