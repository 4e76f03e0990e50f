// The detector's ticks over scripted microphone sessions, processes and
// windows: the events in their order, the log lines, the cache.
#include "detection/detector.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/fakes.h"
#include "platform/sim/detection_layers.h"
#include "runtime/executor.h"

namespace tolvex::detection {
namespace {

using platform::MicSession;
using platform::MicSessionState;
using platform::sim::SimEndpoint;
using Kind = MeetingDetectionEvent::Kind;

// The fake process table takes this as the detector's own pid; another test also makes it the
// parent of a helper process.
constexpr std::uint32_t kOwnPid = 1000;
// Pid of the marker event that ends a drain in tick(). A scripted process must not use it, or the
// drain would stop early and drop the events behind it.
constexpr std::uint32_t kSentinel = 0xFFFFFFFFu;

// Known platforms go without a name here; an Other event carries the app's display name, which the
// comparison then checks too.
MeetingDetectionEvent appeared(MeetingPlatform p, std::uint32_t pid, std::optional<std::string> name = std::nullopt) {
  return {Kind::Appeared, p, pid, std::move(name)};
}
MeetingDetectionEvent vanished(MeetingPlatform p, std::uint32_t pid, std::optional<std::string> name = std::nullopt) {
  return {Kind::Vanished, p, pid, std::move(name)};
}

// Keeps the order of `pids`, because Appeared events are expected in session order.
std::vector<MicSession> active(std::initializer_list<std::uint32_t> pids) {
  std::vector<MicSession> sessions;
  for (auto pid : pids) sessions.push_back({pid, MicSessionState::Active});
  return sessions;
}

// The fixture and the detector share the three simulated layers, so a process or window added
// between two ticks is seen by the next one. Ticks run on the test's own thread; the runtime is
// needed for receiving from the channel.
struct DetectorTest : ::testing::Test {
  // Declared first so that it is capturing before the detector is built and is destroyed after it.
  core::testing::LogCapture logs;
  runtime::Runtime rt{runtime::Runtime::Options{.worker_threads = 1, .blocking_threads = 1}};
  std::shared_ptr<platform::sim::SimMicSessions> mic = std::make_shared<platform::sim::SimMicSessions>();
  std::shared_ptr<platform::sim::SimProcesses> processes = std::make_shared<platform::sim::SimProcesses>(kOwnPid);
  std::shared_ptr<platform::sim::SimTopLevelWindows> windows = std::make_shared<platform::sim::SimTopLevelWindows>();
  // Sender first, receiver second. It must stay above `probe` and `detector`, whose initialisers
  // copy the sender.
  std::pair<runtime::UnboundedSender<MeetingDetectionEvent>, runtime::UnboundedReceiver<MeetingDetectionEvent>>
      channel = runtime::unbounded_channel<MeetingDetectionEvent>();
  // A second sender on the detector's channel, with which tick() queues its marker behind the
  // detector's own events.
  runtime::UnboundedSender<MeetingDetectionEvent> probe = channel.first;
  MeetingDetector detector{{mic, processes, windows}, std::string(kDefaultMeetHost), channel.first};

  // The variable is cleared first so that a value inherited from the shell cannot add diagnostic
  // lines to the log.
  DetectorTest() {
    ::unsetenv("MEETING_DEBUG");
    processes->add(kOwnPid, "/opt/Tolvex/tolvex-desktop", 1);
    processes->add(10, "/usr/bin/zoom", 1);
    // Chrome is a pair: 20 is the process that records and 19 its parent. A window given to 19 can
    // reach 20 only through the parent link.
    processes->add(20, "/opt/google/chrome/chrome", 19);
    processes->add(19, "/opt/google/chrome/chrome", 1);
    processes->add(30, "/usr/bin/obs", 1);
  }
  // The environment belongs to the whole process, so a value set by one test would otherwise carry
  // over into the next.
  ~DetectorTest() override { ::unsetenv("MEETING_DEBUG"); }

  // One tick with `endpoints` scripted; the events it sent.
  std::vector<MeetingDetectionEvent> tick(platform::sim::SimSnapshot endpoints) {
    mic->push(std::move(endpoints));
    detector.tick();
    (void)probe.send({Kind::Appeared, MeetingPlatform::Unknown, kSentinel, std::nullopt});
    std::vector<MeetingDetectionEvent> events;
    // The marker was sent after detector.tick() returned, so whatever precedes it came from that
    // tick. Without it, a tick that sends nothing would leave recv() waiting.
    for (;;) {
      auto next = rt.block_on(channel.second.recv());
      // There are two layers of emptiness to pass before the pid can be read: the outer one from
      // block_on, the inner one from recv.
      if (!next || !*next || (*next)->pid == kSentinel) break;
      events.push_back(**next);
    }
    return events;
  }
  std::vector<MeetingDetectionEvent> tick_with(std::vector<MicSession> sessions) {
    return tick(std::vector<SimEndpoint>{{"mic", std::move(sessions)}});
  }
};

TEST_F(DetectorTest, AppsAppearInSessionOrderAndVanishInPidOrderWithTheirLines) {
  // Backslashes and an upper-case extension: the platform must still be recognised from a
  // Windows-style path.
  processes->add(40, "C:\\Program Files\\Teams\\Teams.EXE", 1);
  // The higher pid is listed first on purpose: Appeared follows the sessions (40, 10), while the
  // Vanished events below are sorted by pid (10, 40).
  EXPECT_THAT(tick_with(active({40, 10})),
              ::testing::ElementsAre(appeared(MeetingPlatform::Teams, 40), appeared(MeetingPlatform::Zoom, 10)));
  EXPECT_EQ(logs.count("Microphone in use by Microsoft Teams (pid=40)."), 1u);
  EXPECT_EQ(logs.count("Microphone in use by Zoom (pid=10)."), 1u);
  // The same pids in another order are no change, so nothing is sent.
  EXPECT_TRUE(tick_with(active({10, 40})).empty());

  // Inactive and expired sessions do not hold the microphone.
  EXPECT_THAT(tick_with({{40, MicSessionState::Inactive}, {10, MicSessionState::Expired}}),
              ::testing::ElementsAre(vanished(MeetingPlatform::Zoom, 10), vanished(MeetingPlatform::Teams, 40)));
  EXPECT_EQ(logs.count("Microphone released by Zoom (pid=10)."), 1u);
  EXPECT_TRUE(detector.cache().empty());
}

TEST_F(DetectorTest, TheOwnProcessAndProcessesWhoseParentIsThisProgramAreNeverReported) {
  processes->add(50, "/opt/Tolvex/webview-helper", kOwnPid);
  // Both processes get a window, so that a missing window cannot be the reason they go unreported.
  windows->add(kOwnPid, "Tolvex");
  windows->add(50, "helper");
  EXPECT_TRUE(tick_with(active({kOwnPid, 50})).empty());
  EXPECT_TRUE(detector.cache().empty());
}

TEST_F(DetectorTest, ABrowserIsMeetThroughItsParentsTitleAndStaysChromeWithAMailTitle) {
  // The title belongs to the parent, 19, while the session belongs to 20. A title that is not
  // Meet's leaves the browser as plain Chrome.
  windows->add(19, "Inbox (3) - someone@example.com - Mail");
  EXPECT_THAT(tick_with(active({20})), ::testing::ElementsAre(appeared(MeetingPlatform::Chrome, 20)));
  EXPECT_EQ(logs.count("Microphone in use by Google Chrome (pid=20)."), 1u);

  // A pid keeps its first platform while it holds the microphone...
  windows->add(19, "Meet - abc-defg-hij");
  // The new title would make 20 a Meet process, but its cached entry is not classified again.
  EXPECT_TRUE(tick_with(active({20})).empty());
  // ...and is seen anew only after it let go.
  EXPECT_THAT(tick_with({}), ::testing::ElementsAre(vanished(MeetingPlatform::Chrome, 20)));
  EXPECT_THAT(tick_with(active({20})), ::testing::ElementsAre(appeared(MeetingPlatform::Meet, 20)));
}

TEST_F(DetectorTest, TheMeetTitlesAndTheConfiguredHostMakeMeet) {
  struct Row {
    std::string title;
    bool meet;
  };
  // A match needs "Meet" followed by a hyphen or a long dash, the "Google Meet" ending, or the
  // host in the title. Lower-case "meet - abc" fails on case, and "Meeting notes" fails because
  // its first letters alone are not enough.
  const Row rows[] = {
      {"Meet - abc", true},          {"Meet \u2014 abc", true}, {"Daily - Google Meet", true},
      {"https://meet.google.com/x", true}, {"meet - abc", false},   {"Meeting notes", false},
  };
  for (const auto& row : rows) {
    // A fresh window layer for each row keeps the title of an earlier row from deciding a later
    // one.
    platform::sim::SimTopLevelWindows one;
    one.add(19, row.title);
    auto context = build_window_probe_context(one, *processes);
    auto result = probe_meeting_window(context, 20, *processes, kDefaultMeetHost);
    // A result exists even for titles that are not Meet's: having a window and showing Meet are
    // separate answers, and the second is `is_meet`.
    ASSERT_TRUE(result.has_value()) << row.title;
    EXPECT_EQ(result->is_meet, row.meet) << row.title;
  }
}

TEST_F(DetectorTest, AnUnknownAppWithAWindowIsOtherByItsCapitalisedStemAndWithoutOneIsNotReported) {
  // The recorder is a child of 30, and 30 owns the window. The expected name is "Obs", from the
  // owner's file `obs`; the recorder's own file would have given a name starting "Obs-helper".
  processes->add(31, "/usr/lib/obs/obs-helper.bin", 30);
  // Neither 60 nor its parent has a window, so this process stays out of the events although it
  // holds the microphone.
  processes->add(60, "/usr/bin/recorder", 1);
  windows->add(30, "OBS 30.0 - Scenes");
  EXPECT_THAT(tick_with(active({31, 60})), ::testing::ElementsAre(appeared(MeetingPlatform::Other, 31, "Obs")));
  EXPECT_EQ(logs.count("Microphone in use by Obs (pid=31)."), 1u);

  // An executable's own description wins over the stem; blank ones do not.
  processes->add(32, "C:\\Program Files\\obs64.exe", 1);
  // A description of blanks counts as none, so the name falls back to the stem: `obs64.exe`
  // becomes "Obs64".
  processes->set_description("C:\\Program Files\\obs64.exe", "  ");
  windows->add(32, "Studio");
  EXPECT_THAT(tick_with(active({31, 32})), ::testing::ElementsAre(appeared(MeetingPlatform::Other, 32, "Obs64")));
  processes->add(33, "/opt/studio/studio", 1);
  // The spaces around the description are trimmed before it is used as the name.
  processes->set_description("/opt/studio/studio", " Studio Pro ");
  windows->add(33, "Untitled");
  EXPECT_THAT(tick_with(active({31, 32, 33})),
              ::testing::ElementsAre(appeared(MeetingPlatform::Other, 33, "Studio Pro")));
  // Vanished repeats the name the app appeared with, so a listener can tell which Other app let
  // go.
  EXPECT_THAT(tick_with(active({31, 33})), ::testing::ElementsAre(vanished(MeetingPlatform::Other, 32, "Obs64")));
  EXPECT_EQ(logs.count("Microphone released by Obs64 (pid=32)."), 1u);
}

TEST_F(DetectorTest, AnUnknownProcessWhoseWindowShowsMeetIsMeet) {
  // The executable is no known app and the window is its own; the title alone makes it Meet, and
  // the event then carries no name.
  processes->add(70, "/opt/webapp/webapp", 1);
  windows->add(70, "Standup - Google Meet");
  EXPECT_THAT(tick_with(active({70})), ::testing::ElementsAre(appeared(MeetingPlatform::Meet, 70)));
}

TEST_F(DetectorTest, TheProbeRunsOnlyInTicksWithABrowserOrAnUnknownApp) {
  (void)tick_with(active({10}));
  // Zoom is recognised by its executable, so the parent map is not read at all.
  EXPECT_EQ(processes->parent_walks(), 0);
  (void)tick_with(active({10, 20}));
  // The counter runs over both ticks: 0 after the first, 1 after the browser joined.
  EXPECT_EQ(processes->parent_walks(), 1);
}

TEST_F(DetectorTest, AFailedSnapshotKeepsTheCacheWithOneWarningAndTheNextReportsOnlyRealChanges) {
  (void)tick_with(active({10, 40}));
  // In the first tick 40 was missing from the process table and was skipped without being cached.
  // Once it can be read, the next tick reports it, while 10 stays silent.
  processes->add(40, "/usr/bin/teams", 1);
  EXPECT_THAT(tick_with(active({10, 40})), ::testing::ElementsAre(appeared(MeetingPlatform::Teams, 40)));
  const std::string warning = "[meeting_detector] WASAPI snapshot failed; preserving cache for this tick.";

  // Here the enumeration itself fails, before there is any endpoint to look at.
  EXPECT_TRUE(tick(fail("device list unavailable")).empty());
  EXPECT_EQ(logs.count(warning), 1u);
  // Every endpoint failing is a failed snapshot too; one failing is not.
  EXPECT_TRUE(tick(std::vector<SimEndpoint>{{"a", fail("gone")}, {"b", fail("gone")}}).empty());
  EXPECT_EQ(logs.count(warning), 2u);
  // Pids 10 and 40 have outlived both failures.
  EXPECT_EQ(detector.cache().size(), 2u);

  // With one endpoint readable the snapshot counts. 40 is on it and stays; 10 is not, so it is
  // taken as released.
  EXPECT_THAT(tick(std::vector<SimEndpoint>{{"a", fail("gone")}, {"b", active({40})}}),
              ::testing::ElementsAre(vanished(MeetingPlatform::Zoom, 10)));
  EXPECT_EQ(logs.count(warning), 2u);
}

TEST_F(DetectorTest, OnePidOnTwoEndpointsIsOneEntryAndNoEndpointsMakesEverythingVanish) {
  // Sessions are merged by pid across endpoints, so the second endpoint adds no second event.
  EXPECT_THAT(tick(std::vector<SimEndpoint>{{"a", active({10})}, {"b", active({10})}}),
              ::testing::ElementsAre(appeared(MeetingPlatform::Zoom, 10)));
  processes->add(40, "/usr/bin/teams", 1);
  (void)tick_with(active({10, 40}));
  // An empty endpoint list is a successful snapshot with no holders, unlike a failed one, which
  // would keep the cache.
  EXPECT_THAT(tick(std::vector<SimEndpoint>{}),
              ::testing::ElementsAre(vanished(MeetingPlatform::Zoom, 10), vanished(MeetingPlatform::Teams, 40)));
}

TEST_F(DetectorTest, AProcessThatCannotBeReadOrIsTheSnippingToolIsIgnored) {
  processes->add(80, "C:\\Windows\\System32\\SnippingTool.exe", 1);
  // 80 is the snipping tool and 81 is not in the process table; neither gets an event or a cache
  // entry.
  EXPECT_TRUE(tick_with(active({80, 81})).empty());
  EXPECT_TRUE(detector.cache().empty());
}

TEST_F(DetectorTest, TheDiagnosticsAreWrittenForAnyValueOfMeetingDebug) {
  (void)tick(fail("boom"));
  // The variable is still unset, so this failure leaves no diagnostic line. The detector already
  // exists when it is set below, so it is not read just once at construction.
  EXPECT_EQ(logs.count("[meeting_detector] capture-device enumeration failed: boom"), 0u);
  ::setenv("MEETING_DEBUG", "0", 1);
  (void)tick_with(active({10}));
  (void)tick(fail("boom"));
  (void)tick(std::vector<SimEndpoint>{{"a", fail("no")}, {"b", fail("no")}});
  EXPECT_EQ(logs.count("[meeting_detector] Polling for active meetings (cached pids = [])"), 1u);
  // Three ticks run with the variable set: the first polls with an empty cache, and the two
  // failing ones both keep pid 10 in it.
  EXPECT_EQ(logs.count("[meeting_detector] Polling for active meetings (cached pids = [10])"), 2u);
  EXPECT_EQ(logs.count("[meeting_detector] capture-device enumeration failed: boom"), 1u);
  // One line for each of the two endpoints, followed by a single summary line for the whole
  // snapshot.
  EXPECT_EQ(logs.count("[meeting_detector] skipping a capture device after error: no"), 2u);
  EXPECT_EQ(logs.count("[meeting_detector] all 2 capture devices failed to enumerate; preserving cache"), 1u);
}

TEST_F(DetectorTest, AThreadThatCannotPrepareEndsWithoutATickAndClosesTheChannel) {
  mic->fail_thread_init("no audio");
  {
    MeetingDetector lone({mic, processes, windows}, std::string(kDefaultMeetHost), channel.first);
    // A default stop token can never ask for a stop, so run() returns here only because the
    // thread's preparation failed.
    lone.run(std::stop_token{});
  }
  EXPECT_EQ(mic->enumerations(), 0);
  // The start line is logged even when the preparation fails.
  EXPECT_EQ(logs.count("Meeting detector thread started on Windows."), 1u);
  EXPECT_EQ(logs.count("Failed to initialize COM"), 1u);
}

}  // namespace
}  // namespace tolvex::detection
