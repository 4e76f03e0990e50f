// The application binary with the windowed backend on a private X display
// with a window manager: its windows as the display sees them.
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/types.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/gtk/gtk_module.h"
#include "json/writer.h"
#include "platform/files.h"
#include "support/mapped_objects.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/local_service.h"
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
using tolvex::testing::mapped_of;

using tolvex::testing::output_of;

using tolvex::testing::x_window_id;

// The number of colours in the screen area of the window `w` (an entry of the
// test control's window list); 0 when the screen cannot be read.
int colours_of(const json::Value& w, const std::vector<std::string>& env, const std::filesystem::path& dir) {
  auto shot = dir / "shot.png";
  ChildProcess import({"/usr/bin/import", "-window", "root", shot.string()}, env, dir / "import.txt");
  if (import.wait_exit() != 0) return 0;
  const std::string crop = std::to_string(*w["width"].as_u64()) + "x" + std::to_string(*w["height"].as_u64()) + "+" +
                           std::to_string(*w["x"].as_i64()) + "+" + std::to_string(*w["y"].as_i64());
  std::string colours = output_of({"/usr/bin/convert", shot.string(), "-crop", crop, "-format", "%k", "info:"}, env, dir);
  return colours.empty() ? 0 : std::stoi(colours);
}

// How many times `text` is in `haystack`.
std::size_t occurrences(std::string_view haystack, std::string_view text) {
  std::size_t n = 0;
  for (auto at = haystack.find(text); at != std::string_view::npos; at = haystack.find(text, at + text.size())) ++n;
  return n;
}

constexpr std::string_view kNoWatcherWarning = "no StatusNotifierWatcher on the session bus";

// A private X display and session bus for runs of the windowed program;
// skipped under the thread sanitizer, which the toolkit and web view libraries
// are not built for.
class GtkBinary : public ::testing::Test {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the toolkit and web view libraries are not built for the thread sanitizer";
#endif
    x_.emplace();
    bus_.emplace();
  }

  tolvex::testing::XSession& x() { return *x_; }
  std::string bus() const { return bus_->address(); }

  // What the program run with `home` wrote to its output.
  static std::string output(const std::filesystem::path& home) {
    return platform::read_file(home / "output.txt").value_or("");
  }

  // The test control of the full instance started with `home`, once it is
  // ready; nothing (with its output as the failure) when it never is.
  static std::optional<tolvex::testing::TestControlClient> ready(const std::filesystem::path& home) {
    auto client = tolvex::testing::TestControlClient::connect(home / "ctl.sock", 30s);
    if (!client || !client->wait_ready(30s)) {
      ADD_FAILURE() << "the program never became ready: " << output(home);
      return std::nullopt;
    }
    return std::move(*client);
  }

  // Asks the program to exit and expects it to end with 0.
  static void exit_cleanly(tolvex::testing::TestControlClient& client, ChildProcess& app,
                           const std::filesystem::path& home) {
    ASSERT_TRUE(client.exit(0).has_value());
    EXPECT_EQ(app.wait_exit(), 0) << output(home);
  }

 private:
  std::optional<tolvex::testing::XSession> x_;
  std::optional<tolvex::testing::PrivateBus> bus_;
};

// Writes the program's configuration override that points it at `service`;
// answers the environment entry that names it.
std::string service_override(const std::filesystem::path& home, const tolvex::testing::LocalService& service) {
  const auto file = home / "override.json";
  EXPECT_TRUE(platform::write_file_atomic(file, json::to_string(json::Value(service.program_override()))).has_value());
  return "TOLVEX_CONFIG_OVERRIDE=" + file.string();
}

TEST_F(GtkBinary, ShowsItsWindowsWithTheirSettings) {
  tolvex::testing::TempDir home;
  auto env = tolvex::testing::windowed_environment(home.path(), x(), bus());
  ChildProcess wm({"/usr/bin/openbox"}, env, home.path() / "wm.txt");
  ChildProcess app({TOLVEX_DESKTOP_BINARY, "--full-app"}, env, home.path() / "output.txt");
  auto client = ready(home.path());
  ASSERT_TRUE(client.has_value());

  // The toolbar: no decorations; hidden until the program shows it (its
  // window-manager states are set when it is mapped).
  const std::string id = x_window_id("^Toolbar$", env, home.path());
  ASSERT_FALSE(id.empty());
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
  EXPECT_GT(colours_of(*main, env, home.path()), 1);

  exit_cleanly(*client, app, home.path());
  wm.signal(SIGTERM);
  (void)wm.wait_exit();
  // This bus has no notification-area watcher: the program said so once and ran on.
  const std::string log = platform::read_file(home.path() / "logs" / "Tolvex.log").value_or("");
  EXPECT_EQ(occurrences(log, kNoWatcherWarning), 1U) << log;
}

// The tray as a desktop's notification area sees it: the signed-out menu,
// and "Quit Tolvex" picked there ends the idle program with 0.
TEST_F(GtkBinary, TheTrayMenuReachesTheWatcherAndQuitEndsTheIdleProgram) {
  tolvex::testing::StatusNotifierWatcher watcher(bus());
  tolvex::testing::TempDir home;
  auto env = tolvex::testing::windowed_environment(home.path(), x(), bus());
  ChildProcess app({TOLVEX_DESKTOP_BINARY, "--full-app"}, env, home.path() / "output.txt");
  auto client = ready(home.path());
  ASSERT_TRUE(client.has_value());

  ASSERT_TRUE(tolvex::testing::eventually([&] { return watcher.items().size() == 1; }, 20s));
  const std::string item = watcher.items()[0];
  ASSERT_TRUE(tolvex::testing::eventually(
      [&] { return watcher.labels(item) == std::vector<std::string>{"Open Tolvex", "Quit Tolvex"}; }, 20s));
  EXPECT_EQ(watcher.property(item, "Title").value_or(""), "Tolvex");
  auto entries = watcher.menu(item);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_TRUE(watcher.click(item, entries->at(1).id).has_value());
  EXPECT_EQ(app.wait_exit(), 0) << output(home.path());
  const std::string log = platform::read_file(home.path() / "logs" / "Tolvex.log").value_or("");
  EXPECT_EQ(occurrences(log, kNoWatcherWarning), 0U) << log;
}

// The embedded web interface in the toolkit's web view: main shows the
// landing page, and its "Sign in" (the first control, taken from the
// keyboard) opens the sign-in page of the web app origin that the development
// tier injects with the stage values (the local service's own port) in the
// browser.
TEST_F(GtkBinary, TheWebViewRunsTheEmbeddedInterfaceWithTheInjectedStage) {
  auto service = tolvex::testing::LocalService::start();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  tolvex::testing::TempDir home;
  const std::string override_entry = service_override(home.path(), **service);
  // The browser: a stand-in that notes each link it is given.
  const auto opened = home.path() / "opened.txt";
  std::filesystem::create_directories(home.path() / "bin");
  ASSERT_TRUE(platform::write_file_atomic(home.path() / "bin" / "xdg-open",
                                          "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n")
                  .has_value());
  std::filesystem::permissions(home.path() / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  auto env = tolvex::testing::windowed_environment(home.path(), x(), bus(), {"DEV_", "DISABLE_KEYRING=", "PATH="});
  env.push_back("PATH=" + (home.path() / "bin").string() + ":/usr/bin:/bin");
  env.push_back(override_entry);
  env.push_back("DISABLE_KEYRING=1");
  ChildProcess wm({"/usr/bin/openbox"}, env, home.path() / "wm.txt");
  ChildProcess app({TOLVEX_DESKTOP_BINARY, "--full-app"}, env, home.path() / "output.txt");
  auto client = ready(home.path());
  ASSERT_TRUE(client.has_value());
  const auto log = [&] { return platform::read_file(home.path() / "logs" / "Tolvex.log").value_or(""); };

  // Main's page is drawn: far from one colour.
  auto main = client->window("main");
  ASSERT_TRUE(main.has_value());
  ASSERT_EQ((*main)["visible"], json::Value(true));
  EXPECT_TRUE(tolvex::testing::eventually([&] { return colours_of(*main, env, home.path()) > 16; }, 20s, 200ms));

  // A click on an empty part of the page gives the web view the keyboard; Tab
  // then reaches the first control. Asked again until the page has its
  // controls (the landing page follows the connectivity check).
  const std::string x_blank = std::to_string(*(*main)["x"].as_i64() + 10);
  const std::string y_blank = std::to_string(*(*main)["y"].as_i64() + *(*main)["height"].as_i64() - 10);
  std::string link;
  for (int attempt = 0; attempt < 10 && link.empty(); ++attempt) {
    ChildProcess keys({"/usr/bin/xdotool", "mousemove", x_blank, y_blank, "click", "1", "key", "Tab",
                       "Return"},
                      env, home.path() / "keys.txt");
    ASSERT_EQ(keys.wait_exit(), 0) << platform::read_file(home.path() / "keys.txt").value_or("");
    tolvex::testing::eventually(
        [&] {
          link = platform::read_file(opened).value_or("");
          return !link.empty();
        },
        2s, 50ms);
  }
  ASSERT_FALSE(link.empty()) << log();
  EXPECT_EQ(link.rfind((*service)->https_base_url() + "/analytics/signin", 0), 0U) << link;

  exit_cleanly(*client, app, home.path());
  wm.signal(SIGTERM);
  (void)wm.wait_exit();
}

// A signed-in program (the developer sign-in against the local service) with
// the watcher: the tray's signed-in menu; Ctrl+W hides main, the toolbar then
// shows kept above and off the taskbar and pager, and the menu offers to hide
// it; "Open Tolvex" from the tray brings main back and the toolbar goes.
TEST_F(GtkBinary, CtrlWHidesMainAndTheToolbarShowsAboveWhileTheTrayMenuFollows) {
  auto service = tolvex::testing::LocalService::start();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  auto tokens = (*service)->mint_tokens();
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  tolvex::testing::StatusNotifierWatcher watcher(bus());
  tolvex::testing::TempDir home;
  tolvex::testing::TempDir work;
  const std::string override_entry = service_override(home.path(), **service);
  // The developer sign-in takes its tokens once a .env is found from the working folder up.
  ASSERT_TRUE(platform::write_file_atomic(work.path() / ".env", "# developer sign-in\n").has_value());
  auto env = tolvex::testing::windowed_environment(home.path(), x(), bus(), {"DEV_", "DISABLE_KEYRING="});
  env.push_back(override_entry);
  env.push_back("DISABLE_KEYRING=1");
  env.push_back("DEV_ACCESS_TOKEN=" + tokens->access_token);
  env.push_back("DEV_REFRESH_TOKEN=" + tokens->refresh_token);
  ChildProcess wm({"/usr/bin/openbox"}, env, home.path() / "wm.txt");
  ChildProcess app({TOLVEX_DESKTOP_BINARY, "--full-app"}, env, home.path() / "output.txt", work.path());
  auto client = ready(home.path());
  ASSERT_TRUE(client.has_value());
  const auto log = [&] { return platform::read_file(home.path() / "logs" / "Tolvex.log").value_or(""); };
  const auto visible = [&](std::string_view label) {
    auto w = client->window(label);
    return w && (*w)["visible"] == json::Value(true);
  };

  using Lines = std::vector<std::string>;
  ASSERT_TRUE(tolvex::testing::eventually([&] { return watcher.items().size() == 1; }, 20s));
  const std::string item = watcher.items()[0];
  const Lines signed_in{"Start Recording", "-", "Open Tolvex", "-", "Ask Tolvex", "-", "App Settings",
                        "Check for Updates", "Quit Tolvex"};
  ASSERT_TRUE(tolvex::testing::eventually([&] { return watcher.labels(item) == signed_in; }, 20s, 50ms))
      << ::testing::PrintToString(watcher.labels(item)) << log();
  ASSERT_TRUE(visible("main"));
  EXPECT_FALSE(visible("toolbar"));

  const std::string main_id = x_window_id("^Tolvex$", env, home.path());
  ASSERT_FALSE(main_id.empty());
  ChildProcess keys({"/usr/bin/xdotool", "windowactivate", "--sync", main_id, "key", "--clearmodifiers", "ctrl+w"}, env,
                    home.path() / "keys.txt");
  ASSERT_EQ(keys.wait_exit(), 0) << platform::read_file(home.path() / "keys.txt").value_or("");
  ASSERT_TRUE(tolvex::testing::eventually([&] { return !visible("main"); }, 10s, 50ms)) << log();

  // Main hidden: the toolbar shows (the window manager's states are set once it is mapped).
  ASSERT_TRUE(tolvex::testing::eventually([&] { return visible("toolbar"); }, 10s, 50ms)) << log();
  const std::string toolbar_id = x_window_id("^Toolbar$", env, home.path());
  ASSERT_FALSE(toolbar_id.empty());
  std::string states;
  EXPECT_TRUE(tolvex::testing::eventually(
      [&] {
        states = output_of({"/usr/bin/xprop", "-id", toolbar_id, "_NET_WM_STATE"}, env, home.path());
        return states.find("_NET_WM_STATE_ABOVE") != std::string::npos &&
               states.find("_NET_WM_STATE_SKIP_TASKBAR") != std::string::npos &&
               states.find("_NET_WM_STATE_SKIP_PAGER") != std::string::npos;
      },
      10s, 100ms))
      << states;
  Lines hidden = signed_in;
  hidden.insert(hidden.begin() + 3, "Hide Toolbar");
  ASSERT_TRUE(tolvex::testing::eventually([&] { return watcher.labels(item) == hidden; }, 10s, 50ms))
      << ::testing::PrintToString(watcher.labels(item));

  auto entries = watcher.menu(item);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  ASSERT_TRUE(watcher.click(item, entries->at(2).id).has_value());
  ASSERT_TRUE(tolvex::testing::eventually([&] { return visible("main"); }, 10s, 50ms)) << log();
  EXPECT_TRUE(tolvex::testing::eventually([&] { return !visible("toolbar"); }, 10s, 50ms)) << log();

  exit_cleanly(*client, app, home.path());
  wm.signal(SIGTERM);
  (void)wm.wait_exit();
}

}  // namespace
}  // namespace tolvex::host

namespace tolvex::host {
namespace {

using namespace std::chrono_literals;
using tolvex::testing::ChildProcess;

// The toolkit, web view and indicator, and the module that brings them.
constexpr std::array<std::string_view, 4> kWindowedLibraries = {"libgtk-3.so", "libwebkit2gtk-4.1.so",
                                                                "libayatana-appindicator3.so", "tolvex-host-gtk.so"};

// The child of `parent` started with only "--crash-reporter-server", waiting
// up to 10 s for it.
std::optional<pid_t> crash_reporter_of(pid_t parent) {
  std::optional<pid_t> found;
  tolvex::testing::eventually(
      [&] {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
          const std::string name = entry.path().filename().string();
          if (name.find_first_not_of("0123456789") != std::string::npos) continue;
          auto stat = platform::read_file(entry.path() / "stat").value_or("");
          auto close = stat.rfind(')');
          if (close == std::string::npos || close + 4 >= stat.size()) continue;
          if (std::stoi(stat.substr(close + 4)) != parent) continue;  // "<pid> (<comm>) <state> <ppid> ..."
          auto cmdline = platform::read_file(entry.path() / "cmdline").value_or("");
          if (cmdline.find("--crash-reporter-server") != std::string::npos) {
            found = static_cast<pid_t>(std::stoi(name));
            return true;
          }
        }
        return false;
      },
      10s, 10ms);
  return found;
}

// Whether a process of the program file `binary` runs (zombies aside).
bool running(const std::filesystem::path& binary) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto cmdline = platform::read_file(entry.path() / "cmdline").value_or("");
    if (cmdline.rfind(binary.string() + '\0', 0) != 0) continue;
    auto stat = platform::read_file(entry.path() / "stat").value_or("");
    auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
    return true;
  }
  return false;
}

// The override pointing the program (error reporting included, so a crash
// reporter runs beside it) at `service`, written into `home`.
// Only the windowed full instance maps the toolkit, the web view and the
// indicator (through the module beside the executable); its crash reporter
// and a headless full instance map none of them.
TEST_F(GtkBinary, OnlyTheWindowedFullInstanceMapsTheToolkit) {
  auto service = tolvex::testing::LocalService::start();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  for (bool windowed : {true, false}) {
    SCOPED_TRACE(windowed ? "windowed" : "headless");
    tolvex::testing::TempDir home;
    auto env = windowed ? tolvex::testing::windowed_environment(home.path(), x(), bus())
                        : tolvex::testing::desktop_environment(home.path());
    env.push_back(service_override(home.path(), **service));
    ChildProcess app({TOLVEX_DESKTOP_BINARY, "--full-app"}, env, home.path() / "output.txt");
    auto client = ready(home.path());
    ASSERT_TRUE(client.has_value());
    auto reporter = crash_reporter_of(app.pid());
    ASSERT_TRUE(reporter.has_value());

    const std::string program = mapped_of(app.pid(), kWindowedLibraries);
    if (windowed) {
      for (auto name : kWindowedLibraries) EXPECT_NE(program.find(name), std::string::npos) << name << ": " << program;
    } else {
      EXPECT_EQ(program, "");
    }
    EXPECT_EQ(mapped_of(*reporter, kWindowedLibraries), "");

    exit_cleanly(*client, app, home.path());
  }
}

// A copy of the executable without the module beside it: the windowed full
// instance ends with 101 and says which file it could not load and why; the
// minimal instance, which never loads it, still hands over to the full one.
TEST_F(GtkBinary, WithoutItsModuleTheWindowedStartEndsNamingItAndTheMinimalInstanceRunsOn) {
  auto service = tolvex::testing::LocalService::start();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  tolvex::testing::TempDir copy;
  const auto binary = copy.path() / "bin" / "tolvex-desktop";
  std::filesystem::create_directories(binary.parent_path());
  std::error_code linked;
  std::filesystem::create_hard_link(TOLVEX_DESKTOP_BINARY, binary, linked);
  if (linked) std::filesystem::copy_file(TOLVEX_DESKTOP_BINARY, binary);
  const std::string error =
      "cannot load the windowed host " + (binary.parent_path() / kGtkModuleFile).string() + ": ";
  const std::string reason = "cannot open shared object file: No such file or directory";

  {
    tolvex::testing::TempDir home;
    auto env = tolvex::testing::windowed_environment(home.path(), x(), bus());
    env.push_back(service_override(home.path(), **service));
    ChildProcess app({binary.string(), "--full-app"}, env, home.path() / "output.txt");
    EXPECT_EQ(app.wait_exit(), 101);
    const std::string text = output(home.path());
    EXPECT_NE(text.find("tolvex-desktop: " + error), std::string::npos) << text;
    EXPECT_NE(text.find(reason), std::string::npos) << text;
  }

  tolvex::testing::TempDir home;
  auto env = tolvex::testing::windowed_environment(home.path(), x(), bus());
  env.push_back(service_override(home.path(), **service));
  ChildProcess minimal({binary.string()}, env, home.path() / "output.txt");
  const auto log = [&] { return platform::read_file(home.path() / "logs" / "Tolvex.log").value_or(""); };
  EXPECT_EQ(minimal.wait_exit(), 0) << output(home.path()) << log();
  EXPECT_NE(log().find("Spawned full app, exiting minimal app"), std::string::npos) << log();
  // The full instance it started stops at the same place, and ends (with its
  // crash reporter) before the folders go.
  EXPECT_TRUE(tolvex::testing::eventually([&] { return log().find(error) != std::string::npos; }, 20s)) << log();
  EXPECT_TRUE(tolvex::testing::eventually([&] { return !running(binary); }, 20s));
}

}  // namespace
}  // namespace tolvex::host
