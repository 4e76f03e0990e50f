// The recorder's window list: which top-level windows it offers, over
// scripted windows and against a private X server with a client's windows.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "capture/recorder.h"
#include "host/harness.h"
#include "platform/linux/detection_layers.h"
#include "platform/sim/audio.h"
#include "platform/sim/detection_layers.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/pulse_daemon.h"
#include "support/temp_dir.h"
#include "support/x_session.h"

// Last: Xlib's macros (None, Bool, ...) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace tolvex::capture {
namespace {

using records::WindowListEntry;

struct WindowListTest : ::testing::Test {
  host::testing::HostHarness harness;
  std::shared_ptr<Recorder> recorder;

  // The recorder is released while the runtime it was built on still runs.
  ~WindowListTest() override {
    recorder.reset();
    harness.runtime().shutdown();
  }
  // Either layer may be null, which the recorder answers with an empty list. Calling this again
  // replaces the recorder.
  void make(std::shared_ptr<platform::TopLevelWindows> windows, std::shared_ptr<platform::Processes> processes) {
    recorder = std::make_shared<Recorder>(
        harness.app(), RecorderDevices{platform::sim::make_audio_system({}), nullptr, std::move(windows),
                                       std::move(processes)});
  }
  // Two results are nested here. A failure of the runtime itself throws, because ASSERT macros
  // cannot be used in a function that returns a value; the recorder's own error goes back to the
  // test.
  core::RecordingResult<std::vector<WindowListEntry>> list() {
    auto listed = harness.runtime().block_on(recorder->list_windows());
    if (!listed) throw std::runtime_error(listed.error().message());
    return std::move(*listed);
  }
};

TEST_F(WindowListTest, OffersOnlyVisibleOrdinaryWindowsOfOtherKnownProcessesInTheirOrder) {
  using platform::TopLevelWindow;
  // 1000 is the pid of the recorder's own process, which is why window 6 is left out below.
  auto processes = std::make_shared<platform::sim::SimProcesses>(1000);
  processes->add(1000, "/opt/tolvex/tolvex-desktop");
  processes->add(20, "/usr/bin/editor");
  processes->add(30, "/usr/lib/browser/browser-bin");
  // 40 has no readable image (another user's process).
  auto windows = std::make_shared<platform::sim::SimTopLevelWindows>();
  // The windows left out each show a reason: 2 is not visible, 3 is a dialog, 4 and 5 have utility
  // and toolbar types, 6 is the recorder's own and 7 has no pid. Window 8 stays because a missing
  // type counts as ordinary, and 9 although its process has no known image.
  windows->set(std::vector<TopLevelWindow>{
      {1, true, 30, "Docs - Browser", false, "_NET_WM_WINDOW_TYPE_NORMAL"},
      {2, false, 20, "hidden", false, ""},
      {3, true, 20, "Find", true, "_NET_WM_WINDOW_TYPE_DIALOG"},
      {4, true, 20, "Palette", false, "_NET_WM_WINDOW_TYPE_UTILITY"},
      {5, true, 20, "Tools", false, "_NET_WM_WINDOW_TYPE_TOOLBAR"},
      {6, true, 1000, "Tolvex", false, "_NET_WM_WINDOW_TYPE_NORMAL"},
      {7, true, 0, "ownerless", false, "_NET_WM_WINDOW_TYPE_NORMAL"},
      {8, true, 20, "notes.txt", false, ""},
      {9, true, 40, "Other user", false, "_NET_WM_WINDOW_TYPE_NORMAL"},
  });
  make(windows, processes);

  auto listed = list();
  ASSERT_TRUE(listed.has_value());
  // The name is the last part of the image path, so "/usr/lib/browser/browser-bin" gives
  // "browser-bin", and it is empty for pid 40. The pid fills both the first and the last field;
  // the window's own id does not appear.
  EXPECT_EQ(*listed, (std::vector<WindowListEntry>{{30, "Docs - Browser", "browser-bin", 30},
                                                   {20, "notes.txt", "editor", 20},
                                                   {40, "Other user", "", 40}}));
}

TEST_F(WindowListTest, AFailingWindowLayerIsAPlatformErrorAndMissingLayersAnEmptyList) {
  auto windows = std::make_shared<platform::sim::SimTopLevelWindows>();
  windows->set(fail("display connection lost"));
  make(windows, std::make_shared<platform::sim::SimProcesses>());
  auto failed = list();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display_text(), "Platform error: display connection lost");

  // Without any layers the list is empty and not an error, unlike the failing layer above.
  make(nullptr, nullptr);
  auto none = list();
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Gives an empty string for a file that cannot be opened, so polling may begin before the client's
// output exists.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST_F(WindowListTest, UnderAnXServerListsTheClientsNormalWindowWithItsPidAndExecutable) {
  if (tolvex::testing::system_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed (scripts/setup)";
  // The same recorder is used without a display and then with one, so the layer has to look up
  // DISPLAY at each listing, not when it is made.
  make(platform::linux_impl::x11_top_level_windows(), platform::linux_impl::proc_processes());
  {
    ::unsetenv("DISPLAY");
    auto none = list();
    ASSERT_TRUE(none.has_value());
    EXPECT_TRUE(none->empty());
  }
  tolvex::testing::TempDir dir;
  tolvex::testing::XSession x;
  ::setenv("DISPLAY", x.display().c_str(), 1);

  // A window of this process, which the list leaves out.
  Display* own = XOpenDisplay(x.display().c_str());
  ASSERT_NE(own, nullptr);
  const Window mine = XCreateSimpleWindow(own, DefaultRootWindow(own), 0, 0, 100, 100, 0, 0, 0);
  // Xlib takes format 32 data as an array of long, which has 64 bits on 64-bit Linux. Passing a
  // 32-bit pid here would make it read past the value.
  const unsigned long own_pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(own, mine, XInternAtom(own, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&own_pid), 1);
  XMapWindow(own, mine);
  // Requests are buffered; this waits until the server has handled them, so the window is there
  // when the list is made.
  XSync(own, False);

  const auto output = dir.path() / "out.txt";
  std::vector<std::string> env = x.client_environment();
  tolvex::testing::ChildProcess client({TOLVEX_MIC_CLIENT, "--windows", "Notes"}, env, output);
  // The client writes "windows " to its output once it is ready; listing earlier could miss its
  // window.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return read_text(output).find("windows ") != std::string::npos; }))
      << read_text(output);

  auto listed = list();
  // Closed only after the listing, because closing the connection destroys the window and its
  // absence from the list would then prove nothing.
  XCloseDisplay(own);
  ::unsetenv("DISPLAY");
  ASSERT_TRUE(listed.has_value());
  const auto pid = static_cast<std::uint32_t>(client.pid());
  EXPECT_EQ(*listed,
            (std::vector<WindowListEntry>{{pid, "Notes", "tolvex_mic_client", static_cast<std::int32_t>(pid)}}));
}

}  // namespace
}  // namespace tolvex::capture
