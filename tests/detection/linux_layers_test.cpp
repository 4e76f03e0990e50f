// The detector over the real layers: a private sound server, /proc and a
// private X display, with the microphone client copied under the names of
// meeting apps.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/fakes.h"
#include "detection/detector.h"
#include "platform/linux/detection_layers.h"
#include "runtime/executor.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

namespace tolvex::detection {
namespace {

using Kind = MeetingDetectionEvent::Kind;
using tolvex::testing::ChildProcess;
// Marks the end of one tick's events in the channel, as no client process will have this pid.
constexpr std::uint32_t kSentinel = 0xFFFFFFFFu;

// A file that does not exist yet reads as an empty string, so a caller can poll it before the
// client has written anything.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The pid after `word` in a client's output, once it is there.
std::uint32_t wait_for(const std::filesystem::path& output, const std::string& word) {
  // Zero stands for "not found yet", and it is also what the caller gets after a timeout, along
  // with the failed expectation.
  std::uint32_t pid = 0;
  EXPECT_TRUE(tolvex::testing::eventually(
      [&] {
        std::istringstream lines(read_text(output));
        std::string w;
        std::uint32_t value = 0;
        while (lines >> w) {
          // Words are compared whole, so waiting for "corked" is not satisfied by "uncorked". From
          // "recording 4711" the result is 4711. An earlier line with the same word satisfies the
          // wait at once, so a word cannot be used twice on one file to await a repeat.
          if (w == word && lines >> value) pid = value;
        }
        return pid != 0;
      },
      std::chrono::seconds(10)))
      << word << " not in: " << read_text(output);
  return pid;
}

// The sound server and the display start as members, before the constructor body runs; the body
// then points this process at them through the environment. The detector reads real sessions,
// processes and windows, so the tests wait for a client's own output before they tick.
struct LinuxDetectionTest : ::testing::Test {
  core::testing::LogCapture logs;
  tolvex::testing::TempDir dir;
  tolvex::testing::PulseDaemon pulse;
  tolvex::testing::XSession x;
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::pair<runtime::UnboundedSender<MeetingDetectionEvent>, runtime::UnboundedReceiver<MeetingDetectionEvent>>
      channel = runtime::unbounded_channel<MeetingDetectionEvent>();
  runtime::UnboundedSender<MeetingDetectionEvent> probe = channel.first;
  // Held by pointer because it has to be built after the environment variables are set, which a
  // plain member initialiser would precede.
  std::unique_ptr<MeetingDetector> detector;
  // A client's index is also the name of its directory in `dir`.
  std::vector<std::unique_ptr<ChildProcess>> clients;

  LinuxDetectionTest() {
    ::setenv("PULSE_SERVER", pulse.server().c_str(), 1);
    ::setenv("DISPLAY", x.display().c_str(), 1);
    // Built once both variables point at the private servers, so that the layers do not reach the
    // ones of the developer's session.
    detector = std::make_unique<MeetingDetector>(
        DetectorLayers{platform::linux_impl::pulse_mic_sessions(), platform::linux_impl::proc_processes(),
                       platform::linux_impl::x11_top_level_windows()},
        std::string(kDefaultMeetHost), channel.first);
  }
  ~LinuxDetectionTest() override {
    // The detector and the clients go first, while the server, the display and the directory they
    // use still exist; those members are destroyed after this body.
    detector.reset();
    clients.clear();
    ::unsetenv("PULSE_SERVER");
    ::unsetenv("DISPLAY");
  }

  // Starts the client copied as `name` with `args`; its output file.
  std::filesystem::path start(const std::string& name, std::vector<std::string> args = {}) {
    // The numbered directory lets two clients share a name: the first zoom is `0/zoom`, a second
    // one `1/zoom`, each with its own output file.
    const auto copy = dir.path() / std::to_string(clients.size()) / name;
    std::filesystem::create_directories(copy.parent_path());
    // A real copy and not a symbolic link, because /proc shows the file a process really runs,
    // which for a link would be its target.
    std::filesystem::copy_file(TOLVEX_MIC_CLIENT, copy);
    // The path goes in front as the program name; the client passes it on when it starts its
    // recording child.
    args.insert(args.begin(), copy.string());
    auto output = copy.parent_path() / "out.txt";
    std::vector<std::string> env = pulse.client_environment();
    // Needed by clients started with a window option; the ones that merely record do not open the
    // display.
    env.push_back("DISPLAY=" + x.display());
    clients.push_back(std::make_unique<ChildProcess>(std::move(args), std::move(env), output));
    return output;
  }

  // The marker follows the tick's events through the same channel, so the loop also ends when the
  // tick sent nothing.
  std::vector<MeetingDetectionEvent> tick() {
    detector->tick();
    (void)probe.send({Kind::Appeared, MeetingPlatform::Unknown, kSentinel, std::nullopt});
    std::vector<MeetingDetectionEvent> events;
    for (;;) {
      auto next = rt.block_on(channel.second.recv());
      if (!next || !*next || (*next)->pid == kSentinel) break;
      events.push_back(**next);
    }
    return events;
  }
  // Ticks until `done` says the events so far are complete (the server may
  // take a moment to show a stream's change).
  std::vector<MeetingDetectionEvent> tick_until(std::size_t count) {
    std::vector<MeetingDetectionEvent> all;
    // Gives up after 100 ticks, about five seconds of sleeping, and returns what it has, so
    // callers must check the result. The last tick may bring the total above `count`.
    for (int i = 0; i < 100 && all.size() < count; ++i) {
      auto some = tick();
      all.insert(all.end(), some.begin(), some.end());
      if (all.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return all;
  }
};

TEST_F(LinuxDetectionTest, AZoomClientIsSeenWithItsPidAndVanishesWhenItCorksAndWhenItExits) {
  const auto output = start("zoom");
  // The client prints this once its stream is ready, which gives the pid the events must carry.
  const auto pid = wait_for(output, "recording");
  EXPECT_THAT(tick_until(1), ::testing::ElementsAre(MeetingDetectionEvent{Kind::Appeared, MeetingPlatform::Zoom,
                                                                           pid, std::nullopt}));
  EXPECT_EQ(logs.count("Microphone in use by Zoom (pid=" + std::to_string(pid) + ")."), 1u);

  // A corked stream stays connected but no longer counts as holding the microphone. The
  // acknowledgement is awaited before ticking, so that the change has been carried out.
  clients[0]->signal(SIGUSR1);
  (void)wait_for(output, "corked");
  EXPECT_THAT(tick_until(1), ::testing::ElementsAre(MeetingDetectionEvent{Kind::Vanished, MeetingPlatform::Zoom,
                                                                           pid, std::nullopt}));
  clients[0]->signal(SIGUSR2);
  (void)wait_for(output, "uncorked");
  // This Appeared puts the pid back into the cache; without it the exit below would have nothing
  // to make vanish.
  EXPECT_EQ(tick_until(1).size(), 1u);

  clients[0]->signal(SIGTERM);
  // The client has no handler for SIGTERM, so it dies of the signal: 128 + 15 = 143.
  EXPECT_EQ(clients[0]->wait_exit(), 128 + SIGTERM);
  EXPECT_THAT(tick_until(1), ::testing::ElementsAre(MeetingDetectionEvent{Kind::Vanished, MeetingPlatform::Zoom,
                                                                           pid, std::nullopt}));
}

TEST_F(LinuxDetectionTest, AChromeBelowAWindowTitledMeetIsMeetAndAClientOfAMonitorIsNeverReported) {
  // This client is also called zoom, so if recording from a monitor counted as using the
  // microphone, it would show up as a Zoom event.
  const auto monitor = start("zoom", {"--source", "speaker.monitor"});
  (void)wait_for(monitor, "recording");
  const auto output = start("chrome", {"--window", "Meet - abc-defg-hij"});
  // "window" gives the pid that owns the window, "recording" that of its child, which holds the
  // microphone. The event carries the child's pid, and the owner's title makes it Meet.
  const auto owner = wait_for(output, "window");
  const auto pid = wait_for(output, "recording");
  EXPECT_THAT(tick_until(1), ::testing::ElementsAre(MeetingDetectionEvent{Kind::Appeared, MeetingPlatform::Meet,
                                                                           pid, std::nullopt}));
  // One more tick shows that the monitor client was not just late.
  EXPECT_TRUE(tick().empty());

  // The window layer: the owner's window with its pid and title.
  auto windows = platform::linux_impl::x11_top_level_windows()->top_level_windows();
  ASSERT_TRUE(windows.has_value());
  const bool found = std::ranges::any_of(*windows, [&](const platform::TopLevelWindow& w) {
    return w.pid == owner && w.title == "Meet - abc-defg-hij" && w.visible && !w.transient;
  });
  EXPECT_TRUE(found);
  // The process layer: the recorder's parent is the window owner.
  EXPECT_EQ(platform::linux_impl::proc_processes()->parent_map().at(pid), owner);
}

TEST_F(LinuxDetectionTest, AMicrophoneAddedWhileTheDetectorRunsIsWatchedFromTheNextTick) {
  // This tick comes before the new source exists, so the detector is already running when the
  // source list changes.
  EXPECT_TRUE(tick().empty());
  (void)pulse.pactl({"load-module", "module-null-source", "source_name=headset"});
  // The client asks for the source by name, so the module has to be loaded first.
  const auto output = start("zoom", {"--source", "headset"});
  const auto pid = wait_for(output, "recording");
  EXPECT_THAT(tick_until(1), ::testing::ElementsAre(MeetingDetectionEvent{Kind::Appeared, MeetingPlatform::Zoom,
                                                                           pid, std::nullopt}));
}

TEST_F(LinuxDetectionTest, AGoneServerWarnsEachTickWithoutVanishingAndANewOneIsPickedUp) {
  const auto first = start("zoom");
  const auto first_pid = wait_for(first, "recording");
  // Zoom must be in the cache before the server goes, or the silent ticks below would prove
  // nothing about keeping it.
  EXPECT_EQ(tick_until(1).size(), 1u);

  pulse.kill();
  const std::string warning = "[meeting_detector] WASAPI snapshot failed; preserving cache for this tick.";
  // Read after the kill and before the first tick, so the difference below counts the attempts of
  // the three failing ticks and nothing earlier.
  const auto attempts = platform::linux_impl::pulse_connection_attempts();
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(tick().empty());
  EXPECT_EQ(logs.count(warning), 3u);
  // One attempt finds the server gone; the next ticks wait for its socket to change.
  EXPECT_EQ(platform::linux_impl::pulse_connection_attempts() - attempts, 1u);
  // The client exits with 3 when its connection to the server fails or ends.
  EXPECT_EQ(clients[0]->wait_exit(), 3);  // the client lost its server

  pulse.start();
  const auto second = start("zoom");
  const auto second_pid = wait_for(second, "recording");
  // The first good snapshot may come before or after the new stream shows, so the order is left
  // open. The old pid vanishes now because a readable snapshot no longer contains it.
  EXPECT_THAT(tick_until(2),
              ::testing::UnorderedElementsAre(
                  MeetingDetectionEvent{Kind::Appeared, MeetingPlatform::Zoom, second_pid, std::nullopt},
                  MeetingDetectionEvent{Kind::Vanished, MeetingPlatform::Zoom, first_pid, std::nullopt}));
  // Still the three from the outage: the ticks after the restart added no warning.
  EXPECT_EQ(logs.count(warning), 3u);
}

}  // namespace
}  // namespace tolvex::detection
