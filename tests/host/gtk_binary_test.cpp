// The application binary with the windowed backend on a private X display
// with a window manager: its windows as the display sees them.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "json/writer.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/private_bus.h"
#include "support/status_notifier_watcher.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"
#include "support/x_session.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif

namespace tolvex::host {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::ChildProcess;

// Runs a tool to its end and returns what it printed (empty when it failed).
std::string output_of(std::vector<std::string> argv, const std::vector<std::string>& env,
                      const std::filesystem::path& dir) {
  static int n = 0;
  auto out = dir / ("tool-" + std::to_string(++n) + ".txt");
  ChildProcess tool(std::move(argv), env, out);
  if (tool.wait_exit() != 0) return {};
  return platform::read_file(out).value_or("");
}

// The program's environment for the windowed backend on `x` with `bus` as
// its session bus.
std::vector<std::string> windowed_environment(const tolvex::testing::XSession& x,
                                              const tolvex::testing::PrivateBus& bus,
                                              const std::filesystem::path& home) {
  std::vector<std::string> env;
  for (auto& e : tolvex::testing::desktop_environment(home, {"DBUS_SESSION_BUS_ADDRESS=", "GDK_BACKEND="})) {
    if (e != "TOLVEX_HOST=headless") env.push_back(std::move(e));
  }
  env.push_back("DISPLAY=" + x.display());
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus.address());
  env.push_back("GDK_BACKEND=x11");
  env.push_back("NO_AT_BRIDGE=1");
  return env;
}

// How many times `text` is in `haystack`.
std::size_t occurrences(std::string_view haystack, std::string_view text) {
  std::size_t n = 0;
  for (auto at = haystack.find(text); at != std::string_view::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

constexpr std::string_view kNoWatcherWarning = "no StatusNotifierWatcher on the session bus";

TEST(GtkBinary, ShowsItsWindowsWithTheirSettings) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  tolvex::testing::XSession x;
  tolvex::testing::PrivateBus bus;
  tolvex::testing::TempDir home;
  auto env = windowed_environment(x, bus, home.path());
  ChildProcess wm({"/usr/bin/openbox"}, env, home.path() / "wm.txt");
  ChildProcess app({TOLVEX_DESKTOP_BINARY, "--full-app"}, env, home.path() / "output.txt");
  auto client = tolvex::testing::TestControlClient::connect(home.path() / "ctl.sock", 30s);
  ASSERT_TRUE(client.has_value()) << platform::read_file(home.path() / "output.txt").value_or("");
  ASSERT_TRUE(client->wait_ready(30s));

  // The toolbar: no decorations; hidden until the program shows it (its
  // window-manager states are set when it is mapped).
  std::string id;
  ASSERT_TRUE(tolvex::testing::eventually([&] {
    id = output_of({"/usr/bin/xdotool", "search", "--name", "^Toolbar$"}, env, home.path());
    return !id.empty();
  }, 10s));
  id = id.substr(0, id.find('\n'));
  std::string props = output_of({"/usr/bin/xprop", "-id", id}, env, home.path());
  EXPECT_NE(props.find("_MOTIF_WM_HINTS(_MOTIF_WM_HINTS) = 0x2, 0x0, 0x0"), std::string::npos) << props;

  auto windows = client->windows();
  ASSERT_TRUE(windows.has_value());
  const json::Value& list = (*windows)["value"];
  const json::Value* main = nullptr;
  for (const auto& w : *list.as_array()) {
    if (w["label"] == json::Value("main")) main = &w;
    if (w["label"] == json::Value("toolbar")) {
      EXPECT_EQ(w["visible"], json::Value(false));
    }
  }
  ASSERT_NE(main, nullptr);
  EXPECT_EQ((*main)["visible"], json::Value(true));

  // The main window's area on screen is not one colour: the page is drawn.
  auto shot = home.path() / "shot.png";
  ChildProcess import({"/usr/bin/import", "-window", "root", shot.string()}, env, home.path() / "import.txt");
  ASSERT_EQ(import.wait_exit(), 0);
  const std::string crop = std::to_string(*(*main)["width"].as_u64()) + "x" + std::to_string(*(*main)["height"].as_u64()) +
                           "+" + std::to_string(*(*main)["x"].as_i64()) + "+" + std::to_string(*(*main)["y"].as_i64());
  std::string colours = output_of({"/usr/bin/convert", shot.string(), "-crop", crop, "-format", "%k", "info:"}, env,
                                  home.path());
  ASSERT_FALSE(colours.empty());
  EXPECT_GT(std::stoi(colours), 1) << crop;

  ASSERT_TRUE(client->exit(0).has_value());
  EXPECT_EQ(app.wait_exit(), 0) << platform::read_file(home.path() / "output.txt").value_or("");
  wm.signal(SIGTERM);
  (void)wm.wait_exit();
  // This bus has no notification-area watcher: the program said so once and ran on.
  const std::string log = platform::read_file(home.path() / "logs" / "Tolvex.log").value_or("");
  EXPECT_EQ(occurrences(log, kNoWatcherWarning), 1U) << log;
}

// The tray as a desktop's notification area sees it: the signed-out menu,
// and "Quit Tolvex" picked there ends the idle program with 0.
TEST(GtkBinary, TheTrayMenuReachesTheWatcherAndQuitEndsTheIdleProgram) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
  tolvex::testing::XSession x;
  tolvex::testing::PrivateBus bus;
  tolvex::testing::StatusNotifierWatcher watcher(bus.address());
  tolvex::testing::TempDir home;
  auto env = windowed_environment(x, bus, home.path());
  ChildProcess app({TOLVEX_DESKTOP_BINARY, "--full-app"}, env, home.path() / "output.txt");
  auto client = tolvex::testing::TestControlClient::connect(home.path() / "ctl.sock", 30s);
  ASSERT_TRUE(client.has_value()) << platform::read_file(home.path() / "output.txt").value_or("");
  ASSERT_TRUE(client->wait_ready(30s));

  ASSERT_TRUE(tolvex::testing::eventually([&] { return watcher.items().size() == 1; }, 20s));
  const std::string item = watcher.items()[0];
  ASSERT_TRUE(tolvex::testing::eventually(
      [&] { return watcher.labels(item) == std::vector<std::string>{"Open Tolvex", "Quit Tolvex"}; }, 20s));
  EXPECT_EQ(watcher.property(item, "Title").value_or(""), "Tolvex");
  auto entries = watcher.menu(item);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_TRUE(watcher.click(item, entries->at(1).id).has_value());
  EXPECT_EQ(app.wait_exit(), 0) << platform::read_file(home.path() / "output.txt").value_or("");
  const std::string log = platform::read_file(home.path() / "logs" / "Tolvex.log").value_or("");
  EXPECT_EQ(occurrences(log, kNoWatcherWarning), 0U) << log;
}

}  // namespace
}  // namespace tolvex::host
