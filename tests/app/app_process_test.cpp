// The real tolvex-desktop binary in its instance roles: check mode, the full
// instance's start, clean exit and crash detection, and the minimal instance's
// relaunch and update install against the local service's feed.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/process_info.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/files.h"
#include "support/https_client.h"
#include "support/local_service.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif

// Starts real processes of the desktop binary, each in a temporary home folder, and judges them
// from outside by their control socket, exit status, log and stored files. The usual path is that
// `Desktop` starts the process, `wait_initialized` connects and waits for Ready, the test sends
// requests, and a signal followed by `wait_exit` ends the process before the final log is read.
// The home folder is the state that successive starts share: the log grows across them and the
// stored state carries over, so the order of starts within a test matters. The update tests add an
// installed copy and a local release feed. A relaunched process is not started by the test itself,
// so it is found through /proc and ended by its pid.
extern char** environ;

namespace tolvex::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::command_line;

// A started process of the binary with its own TOLVEX_HOME and headless host;
// standard output and error go to <home>/output-<n>.txt.
class Desktop {
 public:
  // Members are initialised in the order they are declared, so `output_` is ready when it is
  // handed to `process_`. Declaring the two fields the other way round would pass the child a path
  // that is not built yet.
  Desktop(const fs::path& home, std::vector<std::string> args, fs::path binary = TOLVEX_DESKTOP_BINARY,
          std::vector<std::string> extra_env = {}, const std::optional<fs::path>& work_dir = std::nullopt)
      : output_(next_output(home)), process_(argv_of(binary, std::move(args)), env_of(home, std::move(extra_env)),
                                             output_, work_dir) {}

  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  void signal(int sig) const { process_.signal(sig); }
  // The exit status (128 + signal when killed); none within 30 s.
  std::optional<int> wait_exit() { return process_.wait_exit(); }
  // Used mostly as the text of a failed check, so an unreadable file gives a placeholder instead
  // of a failure of its own.
  [[nodiscard]] std::string output() const { return platform::read_file(output_).value_or("<no output>"); }

 private:
  // The counter belongs to the whole test program and not to one home, so two starts in the same
  // home never share a file. The first file of a test is therefore not necessarily output-1.txt.
  static fs::path next_output(const fs::path& home) {
    static int runs = 0;
    return home / ("output-" + std::to_string(++runs) + ".txt");
  }
  static std::vector<std::string> argv_of(const fs::path& binary, std::vector<std::string> args) {
    // By convention the program's own path is the first entry of its argument list; `args` holds
    // only what follows it.
    args.insert(args.begin(), binary.string());
    return args;
  }
  // `extra_env`'s entries replace those of the same name.
  static std::vector<std::string> env_of(const fs::path& home, std::vector<std::string> extra_env) {
    auto env = testing::desktop_environment(home);
    for (auto& e : extra_env) {
      // The name keeps its '=', so "PATH=" replaces PATH but leaves a variable such as PATH_X
      // alone. Every extra entry must contain a '=': without one, npos + 1 wraps to 0 and the
      // empty name would match the whole environment.
      const std::string name = e.substr(0, e.find('=') + 1);
      // The old entry goes before the new one is added, so the child sees one value for the name.
      // If `extra_env` repeats a name, its last entry wins.
      std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
      env.push_back(std::move(e));
    }
    return env;
  }

  fs::path output_;
  testing::ChildProcess process_;
};

// A log that is missing or unreadable reads as empty text, so a search for an expected line fails
// as an ordinary check and the test can go on.
std::string log_of(const fs::path& home) { return platform::read_file(home / "logs" / "Tolvex.log").value_or(""); }

// Connects to the full instance's control socket and waits for Ready.
testing::TestControlClient wait_initialized(const fs::path& home) {
  // The socket lies in the home folder, so a relaunched instance with the same home is reached in
  // the same way as one the test started.
  auto client = testing::TestControlClient::connect(home / "ctl.sock");
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().message()) << "\n" << log_of(home);
  // The function has to return a client and there is none to return, so this ends the whole test
  // program, not just the current test. The failure and the log were already printed by the line
  // above.
  if (!client) std::abort();
  // A missing Ready is recorded as a failure but the connected client is still returned, so the
  // caller goes on to its own checks and ends the process.
  if (!client->wait_ready()) ADD_FAILURE() << "never initialized\n" << log_of(home);
  return std::move(*client);
}

// A missing or unparsable file gives no value, which compares unequal to every expected state, so
// callers can compare the result directly without checking the file first.
std::optional<json::Value> stored_crash_state(const fs::path& home) {
  auto text = platform::read_file(home / "data" / "app_state.json");
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed) return std::nullopt;
  return (*parsed)["crash_detection_state"];
}

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message"
bool is_log_line(std::string_view line) {
  // Tests `n` characters from `from`, and counts a position past the end as no digit, so it needs
  // no length check by the caller. Only digits are looked at: a month of 99 would pass.
  auto digits = [&](std::size_t from, std::size_t n) {
    for (std::size_t i = from; i < from + n; ++i) {
      if (i >= line.size() || line[i] < '0' || line[i] > '9') return false;
    }
    return true;
  };
  // The length test comes first because the fixed positions after it are read without further
  // checks. In "[2025-01-31][09:05:07][windows][INFO] text" the date fills 1 to 10, "][" stands at
  // 11, the time fills 13 to 20, "][" stands at 21 and the target starts at 23.
  if (line.size() < 24 || line[0] != '[' || !digits(1, 4) || line[5] != '-' || !digits(6, 2) || line[8] != '-' ||
      !digits(9, 2) || line.substr(11, 2) != "][" || !digits(13, 2) || line[15] != ':' || !digits(16, 2) ||
      line[18] != ':' || !digits(19, 2) || line.substr(21, 2) != "][") {
    return false;
  }
  // The target has no fixed length, so its end is searched for. With the target "windows" from 23,
  // "][" is found at 30, the level starts at 32 and "] " follows at 36, so the length is 36 - 30 -
  // 2 = 4, which is "INFO".
  auto target_end = line.find("][", 23);
  if (target_end == std::string_view::npos) return false;
  auto level_end = line.find("] ", target_end + 2);
  if (level_end == std::string_view::npos) return false;
  auto level = line.substr(target_end + 2, level_end - target_end - 2);
  return level == "ERROR" || level == "WARN" || level == "INFO" || level == "DEBUG" || level == "TRACE";
}

TEST(AppProcess, CheckModeExitsOneAndStartsNothing) {
  // The second list shows that the check wins over `--full-app`: the process still ends with 1 and
  // never becomes a full instance.
  for (auto args : {std::vector<std::string>{"--check-screen-permission"},
                    std::vector<std::string>{"--full-app", "--check-screen-permission"}}) {
    testing::TempDir home;
    Desktop desktop(home.path(), args);
    EXPECT_EQ(desktop.wait_exit(), std::optional<int>(1)) << desktop.output();
    // Even the folders for the log and the stored state must be absent, which shows that the
    // process ended before setting up either.
    EXPECT_FALSE(fs::exists(home.path() / "logs"));
    EXPECT_FALSE(fs::exists(home.path() / "data"));
  }
}

TEST(AppProcess, FullInstanceLogsStartsAndEndsCleanlyOnSigterm) {
  testing::TempDir home;
  {
    // The inner block ends the process and closes the client before the log is read, so the
    // shutdown lines are part of what is checked below.
    Desktop desktop(home.path(), {"--full-app"});
    auto client = wait_initialized(home.path());
    auto windows = client.windows();
    ASSERT_TRUE(windows.has_value());
    // Index 0 is the main window. It is visible here because the start carries no
    // `--from-autostart`.
    EXPECT_EQ((*windows)["value"][0]["visible"], json::Value(true)) << json::to_string(*windows);
    // The common plugins (error reporting runs in this build), then the full
    // instance's own, each reachable by its module name.
    auto plugins = client.request(json::Object{{"op", "plugins"}});
    ASSERT_TRUE(plugins.has_value());
    EXPECT_EQ(json::to_string((*plugins)["value"]),
              R"(["sentry","mixpanel","single-instance","updater","log","autostart","store","app","window","dialog","opener",)"
              R"("os","http","shell","deep-link","process","global-shortcut"])");
    // The plugin list only gives names, so one command is also called through the main window to
    // show that a listed plugin really answers.
    auto os_version = client.invoke("main", "plugin:os|version");
    ASSERT_TRUE(os_version.has_value());
    EXPECT_TRUE((*os_version)["value"].is_string()) << json::to_string(*os_version);
    // No page sends the shell's commands: no window is granted them.
    auto execute = client.invoke("main", "plugin:shell|execute", json::Object{{"program", json::Value("sh")}});
    ASSERT_TRUE(execute.has_value());
    // A refused command is still an answered request: the call itself succeeds and the refusal
    // stands in the reply's "error" member. That is why both the call and the member are checked.
    EXPECT_EQ((*execute)["error"], json::Value("Command plugin:shell|execute not allowed by ACL")) << json::to_string(*execute);
    // Must be read while the process runs. The state changes to "clean_shutdown" only on an
    // orderly end, so a process killed in between leaves "run_in_progress" behind for the next
    // start to find.
    EXPECT_EQ(stored_crash_state(home.path()), std::optional<json::Value>(json::Value("run_in_progress")));
    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
  }
  const std::string log = log_of(home.path());
  EXPECT_NE(log.find("[support::crash_detection][DEBUG] [CrashDetector::run_startup_detection]: "
                     "Did previous app run crash? false"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[windows][INFO] windows setup"), std::string::npos) << log;
  EXPECT_NE(log.find("[shared][DEBUG] env_host: https://"), std::string::npos) << log;
  EXPECT_NE(log.find("[SHUTDOWN_CLEAN]"), std::string::npos) << log;
  std::size_t lines = 0;
  // Walks the log line by line, with or without a newline at its very end: after a final newline
  // `start` equals the size and the loop stops without an empty extra line. Every line must have
  // the full prefix, so a message that itself contains a line break would fail here.
  for (std::size_t start = 0; start < log.size();) {
    auto end = log.find('\n', start);
    std::string_view line(log.data() + start, (end == std::string::npos ? log.size() : end) - start);
    EXPECT_TRUE(is_log_line(line)) << line;
    ++lines;
    start = end == std::string::npos ? log.size() : end + 1;
  }
  // Guards the loop above, which would pass on an empty log without checking anything.
  EXPECT_GT(lines, 3u);
  EXPECT_EQ(stored_crash_state(home.path()), std::optional<json::Value>(json::Value("clean_shutdown")));
}

TEST(AppProcess, AnAutostartStartHasTheConfiguredWindowsHidden) {
  testing::TempDir home;
  Desktop desktop(home.path(), {"--full-app", "--from-autostart"});
  auto client = wait_initialized(home.path());
  // The expected positions follow from the sizes. The main window is at x = (1920 - 1200) / 2 =
  // 360 and y = (1040 - 1000) / 2 = 20; the notification window is at x = 1920 - 600 - 12 = 1308
  // and y = 1040 - 1000 - 12 = 28.
  auto windows = client.windows();
  ASSERT_TRUE(windows.has_value());
  // Centred in the headless monitor's 1920 x 1040 work area; the notification
  // window hidden at the bottom right of it with margins of 12; the toolbar
  // where the backend puts it.
  EXPECT_EQ(json::to_string((*windows)["value"]),
            R"([{"label":"main","visible":false,"minimized":false,"focused":false,"width":1200,"height":1000,)"
            R"("x":360,"y":20,"zoom":1.0,"min_width":700,"min_height":728},)"
            R"({"label":"notification","visible":false,"minimized":false,"focused":false,"width":600,"height":1000,)"
            R"("x":1308,"y":28,"zoom":1.0},)"
            R"({"label":"toolbar","visible":false,"minimized":false,"focused":false,"width":320,"height":55,)"
            R"("x":0,"y":0,"zoom":1.0}])");
  // The pages' own calls go through the allow-list: a test-control call is the window's own.
  auto version = client.invoke("toolbar", "plugin:app|version");
  ASSERT_TRUE(version.has_value());
  // The version built into the binary. The fixture's versions/1.30.2 folder and the expected
  // update log lines name the same number, so they have to change together.
  EXPECT_EQ((*version)["value"], json::Value("1.30.2")) << json::to_string(*version);
  auto resize = client.invoke("main", "plugin:window|set_size");
  ASSERT_TRUE(resize.has_value());
  EXPECT_EQ((*resize)["error"], json::Value("Command plugin:window|set_size not allowed by ACL"));
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
}

// The desktop's text size (the interface settings, here over the keyfile
// backend) grows the windows sized for their text.
TEST(AppProcess, TheNotificationWindowGrowsWithTheUsersTextSize) {
  testing::TempDir home;
  // The keyfile settings backend reads glib-2.0/settings/keyfile below XDG_CONFIG_HOME, which is
  // pointed at this config folder when the process is started.
  const auto settings = home.path() / "config" / "glib-2.0" / "settings";
  fs::create_directories(settings);
  // Written before the process starts, so that the very first window layout already uses the
  // factor.
  ASSERT_TRUE(platform::write_file_atomic(settings / "keyfile", "[org/gnome/desktop/interface]\ntext-scaling-factor=1.5\n")
                  .has_value());
  Desktop desktop(home.path(), {"--full-app", "--from-autostart"}, TOLVEX_DESKTOP_BINARY,
                  {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + (home.path() / "config").string()});
  auto client = wait_initialized(home.path());
  auto notification = client.window("notification");
  ASSERT_TRUE(notification.has_value());
  // The default size of 600 x 1000 times 1.5 gives 900 x 1500. The height is not cut to the 1040
  // of the headless work area.
  EXPECT_EQ((*notification)["width"], json::Value(900)) << json::to_string(*notification);
  EXPECT_EQ((*notification)["height"], json::Value(1500)) << json::to_string(*notification);
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
}

// The permission commands open the desktop's sound settings (the first known
// settings program on PATH); there is no settings page for accessibility.
TEST(AppProcess, ThePermissionSettingsCommandStartsTheSoundSettingsProgram) {
  testing::TempDir home;
  fs::create_directories(home.path() / "bin");
  const auto ran = home.path() / "bin" / "gnome-control-center.ran";
  ASSERT_TRUE(platform::write_file_atomic(home.path() / "bin" / "gnome-control-center",
                                          "#!/bin/sh\necho \"$@\" > '" + ran.string() + ".part' && mv '" +
                                              ran.string() + ".part' '" + ran.string() + "'\n")
                  .has_value());
  // Without the execute permission the script would not count as a program when PATH is searched.
  fs::permissions(home.path() / "bin" / "gnome-control-center", fs::perms::owner_all);
  // The test's folder comes first, so its script is found before a real settings program. The
  // system folders stay on PATH because the script itself needs `mv`.
  Desktop desktop(home.path(), {"--full-app", "--from-autostart"}, TOLVEX_DESKTOP_BINARY,
                  {"PATH=" + (home.path() / "bin").string() + ":/usr/bin:/bin"});
  auto client = wait_initialized(home.path());
  auto opened = client.invoke("main", "cmd_open_permission_settings", json::Object{{"pane", "microphone"}});
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ((*opened)["value"], json::Value(nullptr)) << json::to_string(*opened);
  // The command's answer does not say that the started program has finished, so the test polls for
  // its file instead of reading it at once.
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(ran); }));
  // The pane asked for is "microphone", yet the program is given "sound", so the name of the pane
  // is translated and not passed through.
  EXPECT_EQ(platform::read_file(ran).value_or(""), "sound\n");
  auto accessibility = client.invoke("main", "cmd_open_permission_settings", json::Object{{"pane", "accessibility"}});
  ASSERT_TRUE(accessibility.has_value());
  EXPECT_EQ((*accessibility)["error"], json::Value("no settings page for Accessibility on this platform"))
      << json::to_string(*accessibility);
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
}

// The device id the sign-in link carries is this machine's id.
TEST(AppProcess, TheDeviceIdIsTheMachineId) {
  std::string machine_id = platform::read_file("/etc/machine-id").value_or("");
  // The second place is tried only when the first is missing or empty. The newline at the end of
  // the file is then stripped, since the command returns the bare id.
  if (machine_id.empty()) machine_id = platform::read_file("/var/lib/dbus/machine-id").value_or("");
  while (!machine_id.empty() && (machine_id.back() == '\n' || machine_id.back() == ' ')) machine_id.pop_back();
  // Without an id on the system there is nothing to compare with, so the test is skipped before a
  // process is started.
  if (machine_id.empty()) GTEST_SKIP() << "this system has no machine id";
  testing::TempDir home;
  Desktop desktop(home.path(), {"--full-app", "--from-autostart"});
  auto client = wait_initialized(home.path());
  auto id = client.invoke("main", "get_device_id");
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ((*id)["value"], json::Value(machine_id)) << json::to_string(*id);
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
}

TEST(AppProcess, ThePagesCommandsAnswerPerWindow) {
  testing::TempDir home;
  Desktop desktop(home.path(), {"--full-app", "--from-autostart"});
  auto client = wait_initialized(home.path());
  // Records a failed call and turns it into a null value, so one broken call shows up as a failure
  // while the remaining commands are still tried.
  auto answer = [&](std::string_view window, std::string_view command, json::Value args = json::Object{}) {
    auto got = client.invoke(window, command, std::move(args));
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().message());
    return got.value_or(json::Value());
  };
  EXPECT_EQ(answer("main", "get_app_initialization_state")["value"], json::Value(true));
  EXPECT_EQ(answer("toolbar", "get_app_initialization_state")["value"], json::Value(true));
  // "Not allowed by ACL" means that the command is known but not granted to the window, while the
  // "not found" expected further down means that no such command exists. The pages can tell the
  // two apart, so the exact texts matter.
  EXPECT_EQ(answer("toolbar", "get_app_state_value", json::Object{{"key", json::Value("k")}})["error"],
            json::Value("Command get_app_state_value not allowed by ACL"));
  EXPECT_EQ(answer("main", "refresh_token", json::Object{{"refreshEndpoint", json::Value("https://127.0.0.1:1/")}})["error"],
            json::Value("Command refresh_token not allowed by ACL"));
  EXPECT_EQ(answer("main", "get_app_state_value", json::Object{{"key", json::Value("never")}})["error"],
            json::Value("Command get_app_state_value not allowed by ACL"));
  EXPECT_EQ(answer("main", "cmd_get_ax_permissions_state")["value"], json::Value(true));
  // An unknown command must give the same answer in each window, whatever else that window is
  // granted.
  for (std::string_view window : {"main", "toolbar"}) {
    EXPECT_EQ(answer(window, "Logout")["error"], json::Value("Command Logout not found"));
    EXPECT_EQ(answer(window, "cmd_force_quit2")["error"], json::Value("Command cmd_force_quit2 not found"));
  }
  desktop.signal(SIGTERM);
  EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
}

TEST(AppProcess, AfterAnUpdateThatAskedForItTheWindowStaysHiddenOnce) {
  testing::TempDir home;
  fs::create_directories(home.path() / "data");
  // Seeds the state that an update leaves behind, before the first start; nothing in this test
  // sets the flag again later.
  ASSERT_TRUE(platform::write_file_atomic(home.path() / "data" / "app_state.json",
                                          R"({"suppress_foreground_on_relaunch":true})")
                  .has_value());
  auto stored_flag = [&] {
    auto parsed = json::parse(platform::read_file(home.path() / "data" / "app_state.json").value_or("null"));
    return parsed ? (*parsed)["suppress_foreground_on_relaunch"] : json::Value();
  };
  // The order of the values is the test: the first start uses the flag up and stays hidden, the
  // second finds it cleared and shows the window. Neither start passes `--from-autostart`, so the
  // flag alone makes the difference.
  for (bool visible : {false, true}) {
    SCOPED_TRACE(visible ? "the start after" : "the first start");
    Desktop desktop(home.path(), {"--full-app"});
    auto client = wait_initialized(home.path());
    auto windows = client.windows();
    ASSERT_TRUE(windows.has_value());
    EXPECT_EQ((*windows)["value"][0]["visible"], json::Value(visible)) << json::to_string(*windows);
    // Read while the process still runs, which shows that the flag is cleared during start-up and
    // not at exit. A run that ends badly therefore cannot hide the next one too.
    EXPECT_EQ(stored_flag(), json::Value(false));
    desktop.signal(SIGTERM);
    EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
  }
}

TEST(AppProcess, AKilledInstanceIsReportedAsCrashedOnceAtTheNextStart) {
  testing::TempDir home;
  // Gives one entry for each start in the order of the log, true where a crash was reported. This
  // works because every start in the same home adds to the same log.
  auto crash_lines = [&] {
    std::string log = log_of(home.path());
    std::vector<bool> seen;
    const std::string marker = "Did previous app run crash? ";
    for (auto at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1)) {
      // Compares just the four characters after the marker, so whatever follows the word on the
      // line does not matter.
      seen.push_back(log.compare(at + marker.size(), 4, "true") == 0);
    }
    return seen;
  };
  {
    Desktop first(home.path(), {"--full-app", "--from-autostart"});
    auto client = wait_initialized(home.path());
    // Started by autostart: the main window stays hidden.
    auto windows = client.windows();
    ASSERT_TRUE(windows.has_value());
    EXPECT_EQ((*windows)["value"][0]["visible"], json::Value(false)) << json::to_string(*windows);
    // SIGKILL cannot be handled, so the process gets no chance to store a clean end. A SIGTERM
    // here would make the next start report no crash.
    first.signal(SIGKILL);
    // A process ended by a signal is reported as 128 plus its number, here 128 + 9 = 137.
    EXPECT_EQ(first.wait_exit(), std::optional<int>(128 + SIGKILL));
  }
  {
    Desktop second(home.path(), {"--full-app"});
    auto client = wait_initialized(home.path());
    // Exit always ends the full instance with 0.
    ASSERT_TRUE(client.exit(3).has_value());
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.output();
  }
  {
    Desktop third(home.path(), {"--full-app"});
    wait_initialized(home.path());
    // An interrupt has to count as a clean end just like SIGTERM; the other tests use only the
    // latter.
    third.signal(SIGINT);
    EXPECT_EQ(third.wait_exit(), std::optional<int>(0)) << third.output();
  }
  // The first start has no predecessor, the second finds the killed one, and the third finds the
  // second's clean exit. Each start reports on the run before it, so the crash must not show up a
  // second time.
  EXPECT_EQ(crash_lines(), (std::vector<bool>{false, true, false})) << log_of(home.path());
}

// The address the single instance announced in <home>/run/headless.json.
struct Announced {
  // The file's raw text is kept beside the parsed members, so that two readings can be compared as
  // a whole, port and token included.
  std::string text;
  std::uint16_t port = 0;
  std::string token;
};
// Gives no value when the file is missing, is not valid JSON, lacks a text "url" or "token", or
// names another host than 127.0.0.1. Callers need just one check for all of these.
std::optional<Announced> announced(const fs::path& home) {
  auto text = platform::read_file(home / "run" / "headless.json");
  if (!text) return std::nullopt;
  auto parsed = json::parse(*text);
  if (!parsed || !(*parsed)["url"].as_string() || !(*parsed)["token"].as_string()) return std::nullopt;
  const std::string& url = *(*parsed)["url"].as_string();
  const std::string prefix = "http://127.0.0.1:";
  if (!url.starts_with(prefix)) return std::nullopt;
  // `std::stoi` stops at the first character that is not a digit, so a path after the port does no
  // harm: "40123/x" gives 40123.
  return Announced{*text, static_cast<std::uint16_t>(std::stoi(url.substr(prefix.size()))),
                   *(*parsed)["token"].as_string()};
}

// The main window's page at the announced address, with its token.
unsigned page_status(const Announced& address) {
  auto client = testing::HttpClient::http("127.0.0.1", address.port);
  auto page = client.get("/index.html?label=main&token=" + address.token);
  // A request that got no answer counts as 0, which is not an HTTP status and so never equals an
  // expected one.
  return page ? page->status : 0;
}

TEST(AppProcess, ADuplicateStartHandsOverAndTheRunningInstanceKeepsItsAddress) {
  testing::TempDir home;
  Desktop first(home.path(), {"--full-app"});
  wait_initialized(home.path());
  // Taken once the first instance is ready and kept as the reference that every later reading is
  // compared with.
  const auto address = announced(home.path());
  ASSERT_TRUE(address.has_value()) << log_of(home.path());
  ASSERT_EQ(page_status(*address), 200u);

  // A second full start, and a minimal one carrying a deep link: each hands
  // over and ends with 0, and the first instance stays where it said it is.
  for (auto args : {std::vector<std::string>{"--full-app"}, std::vector<std::string>{"tolvex://auth/callback"}}) {
    SCOPED_TRACE(args.front());
    // There is no `wait_initialized` for this process: it is expected to hand over and end by
    // itself, and the socket in this home belongs to the first instance.
    Desktop second(home.path(), args);
    EXPECT_EQ(second.wait_exit(), std::optional<int>(0)) << second.output();
    auto now = announced(home.path());
    ASSERT_TRUE(now.has_value());
    // Comparing the whole text shows that the duplicate did not rewrite the file with a port or
    // token of its own. The page request after it shows that the address still answers.
    EXPECT_EQ(now->text, address->text);
    EXPECT_EQ(page_status(*now), 200u);
  }
  const std::string callback =
      "[init] Single instance callback called: a duplicate instance was opened and closed automatically";
  const std::string log = log_of(home.path());
  const auto once = log.find(callback);
  ASSERT_NE(once, std::string::npos) << log;
  // The search resumes behind the first hit, so two separate lines are needed, one for each of the
  // two duplicate starts.
  EXPECT_NE(log.find(callback, once + 1), std::string::npos) << log;

  // A clean end withdraws the address.
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(), std::optional<int>(0)) << first.output();
  EXPECT_FALSE(fs::exists(home.path() / "run" / "headless.json"));
}

// Both roles start a crash reporter process of their own, with the same
// environment; it is never the instance a test looks for.
bool is_crash_reporter(pid_t pid) {
  // Looks at every argument and not at a fixed position, so the place of the switch on the command
  // line does not matter. The reporter shares TOLVEX_HOME with its parent, so the environment
  // alone could not tell them apart.
  for (const auto& arg : command_line(pid)) {
    if (arg == "--crash-reporter-server") return true;
  }
  return false;
}

// The process of this user whose environment carries TOLVEX_HOME=<home>
// and whose command line is not `exclude`'s: the relaunched full instance.
std::optional<pid_t> find_instance(const fs::path& home, pid_t exclude) {
  const std::string wanted = "TOLVEX_HOME=" + home.string();
  auto scan = [&]() -> std::optional<pid_t> {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      // /proc also holds entries that are not processes; only names made entirely of digits are
      // pids, and only those can go to `std::stoi`.
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const auto pid = static_cast<pid_t>(std::stoi(name));
      if (pid == exclude || is_crash_reporter(pid)) continue;
      auto environment = platform::read_file(entry.path() / "environ");
      // A process that has just ended, or one whose environment may not be read, is passed over,
      // and the scan goes on with the next.
      if (!environment) continue;
      for (std::size_t start = 0; start < environment->size();) {
        auto end = environment->find('\0', start);
        if (end == std::string::npos) end = environment->size();
        // Entries in environ are separated by zero bytes and compared whole, so a home of /tmp/a
        // does not match a process whose home is /tmp/ab.
        if (std::string_view(*environment).substr(start, end - start) == wanted) return pid;
        start = end + 1;
      }
    }
    return std::nullopt;
  };
  std::optional<pid_t> found;
  // The new process may appear a little after the old one ends, so the scan is repeated for up to
  // 10 seconds. If nothing turns up, `found` stays empty and the caller reports it.
  testing::eventually(
      [&] {
        found = scan();
        return found.has_value();
      },
      10s, 10ms);
  return found;
}

std::string base64(std::string_view bytes) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // The cast to unsigned char comes first: where char is signed, a byte such as 0xFF would
    // otherwise widen to 0xFFFFFFFF and spoil the bits of its neighbours.
    std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // Missing bytes become '=' characters. "Ma" is 0x4D 0x61, so n is 0x4D6100; its 6-bit groups
    // 19, 22 and 4 give "TWE" and the absent third byte gives "=". A single left-over byte ends in
    // "==".
    out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

void write_override(const fs::path& file, const json::Object& members) {
  // A failed assertion leaves only this helper, not the test that called it. The file must be in
  // place before the process starts, since its path is passed in that process's environment.
  ASSERT_TRUE(platform::write_file_atomic(file, json::to_string(json::Value(members))).has_value());
}

// The minimal instance `minimal` has ended with 0 and started its own binary
// with `args` and "--full-app"; that full instance reaches Ready and is ended.
void expect_relaunched(const fs::path& home, const fs::path& binary, Desktop& minimal,
                       std::vector<std::string> args) {
  // The old process must have ended before the search for its successor, and its pid is excluded
  // from that search.
  EXPECT_EQ(minimal.wait_exit(), std::optional<int>(0)) << minimal.output() << log_of(home);
  auto child = find_instance(home, minimal.pid());
  ASSERT_TRUE(child.has_value()) << log_of(home);
  // The successor is started by its resolved path, so a start through the current link shows up as
  // versions/<version>. For the arguments a and b the expected list is that path, "a", "b",
  // "--full-app".
  args.insert(args.begin(), fs::canonical(binary).string());
  args.emplace_back("--full-app");
  EXPECT_EQ(command_line(*child), args);
  // Ready is awaited before the signal, so that the instance ends from a complete start and logs
  // its clean shutdown, which is checked below.
  auto client = wait_initialized(home);
  ::kill(*child, SIGTERM);
  // Signal 0 delivers nothing and only tells whether the pid still exists. Polling is needed
  // because this process was not started through a `Desktop`, which could wait for it. The log is
  // read afterwards, when the last lines are written.
  testing::eventually([&] { return ::kill(*child, 0) != 0; }, 10s, 10ms);
  const std::string log = log_of(home);
  EXPECT_NE(log.find("[shared::updater][INFO] Checking for updates on startup..."), std::string::npos) << log;
  EXPECT_NE(log.find("[tolvex_desktop][INFO] Spawned full app, exiting minimal app"), std::string::npos) << log;
  EXPECT_NE(log.find("[SHUTDOWN_CLEAN]"), std::string::npos) << log;
}

// A start-up check that finds nothing to install, for whatever reason, starts
// the full instance with the same arguments.
TEST(AppProcess, MinimalInstanceRelaunchesWithFullAppWhenTheCheckFindsNoUpdate) {
  // One service is shared by all the cases. The stall is scripted only when its own case is
  // reached, so the "no release" case before it gets the service's normal answer.
  auto service = testing::LocalService::start();
  ASSERT_TRUE(service.has_value()) << service.error().message();
  const std::string feed = (*service)->https_base_url() + "/updates/latest.json";
  struct Case {
    std::string name;
    std::string feed_url;
    bool stalled;
    std::vector<std::string> lines;
  };
  for (const auto& c : std::vector<Case>{
           {"unreachable feed", "https://127.0.0.1:1/updates/latest.json", false,
            {"[tolvex_desktop][WARN] Update check failed: "}},
           {"no release", feed, false,
            {"[shared::updater][INFO] No update available", "[tolvex_desktop][INFO] No update found"}},
           {"stalled feed", feed, true,
            {"[shared::updater][WARN] Update check timed out after 10 s, taking it as no update",
             "[tolvex_desktop][INFO] No update found"}},
       }) {
    SCOPED_TRACE(c.name);
    if (c.stalled) {
      ASSERT_TRUE((*service)
                      ->script({.method = "GET",
                                .path = "/updates/latest.json",
                                .replies = {{.no_answer = true, .count = 0}}})
                      .has_value());
    }
    testing::TempDir home;
    json::Object members;
    members.set("update_feed_url", json::Value(c.feed_url));
    // The feed is served over https with the service's own certificate, so the program needs the
    // matching CA file to accept it.
    members.set("ca_file", json::Value((*service)->ca_file().string()));
    write_override(home.path() / "override.json", members);
    // There is no `--full-app`, so this is the minimal instance. The two plain arguments are there
    // to show that they are handed on unchanged and in order.
    Desktop minimal(home.path(), {"a", "b"}, TOLVEX_DESKTOP_BINARY,
                    {"TOLVEX_CONFIG_OVERRIDE=" + (home.path() / "override.json").string()});
    expect_relaunched(home.path(), TOLVEX_DESKTOP_BINARY, minimal, {"a", "b"});
    const std::string log = log_of(home.path());
    for (const auto& line : c.lines) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
}

// An installed copy (<root>/versions/1.30.2/bin/tolvex-desktop, current ->
// it) and the local service's feed signed with this build's update key.
class MinimalUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path bin = root_.path() / "versions" / "1.30.2" / "bin";
    fs::create_directories(bin);
    // The binary is copied and not linked, so that its resolved path lies inside versions/ and not
    // in the build folder.
    fs::copy_file(TOLVEX_DESKTOP_BINARY, bin / "tolvex-desktop");
    // The target is relative to the root folder. The tests read the link back and compare it with
    // "versions/<version>" in the same form.
    fs::create_directory_symlink("versions/1.30.2", root_.path() / "current");
    auto service = testing::LocalService::start({.update_key = TOLVEX_UPDATE_SECRET_KEY});
    ASSERT_TRUE(service.has_value()) << service.error().message();
    service_ = std::move(*service);
    json::Object members;
    members.set("update_feed_url", json::Value(service_->https_base_url() + "/updates/latest.json"));
    members.set("ca_file", json::Value(service_->ca_file().string()));
    write_override(home_.path() / "override.json", members);
  }

  // A package whose bin/tolvex-desktop writes its arguments to <home>/relaunched
  // (whole: through a renamed file, so that no reader sees it half written).
  void seed_release(std::string_view version) {
    const fs::path staging = home_.path() / "pkg";
    fs::create_directories(staging / "bin");
    // The stream is a temporary that is closed at the end of this statement, so the script is
    // completely written before it is made executable and packed.
    std::ofstream(staging / "bin" / "tolvex-desktop")
        << "#!/bin/sh\necho \"$@\" > \"$TOLVEX_HOME/relaunched.part\" && mv \"$TOLVEX_HOME/relaunched.part\" "
           "\"$TOLVEX_HOME/relaunched\"\n";
    fs::permissions(staging / "bin" / "tolvex-desktop", fs::perms::owner_all);
    const fs::path archive = home_.path() / "pkg.tar.gz";
    // With -C the archive holds "bin" at its top level and not the staging path. The paths reach
    // the shell unquoted, so the temporary folder's name must contain no spaces.
    std::string command = "tar -czf " + archive.string() + " -C " + staging.string() + " bin";
    ASSERT_EQ(std::system(command.c_str()), 0);
    json::Object platform;
    platform.set("file_name", json::Value("tolvex.tar.gz"));
    platform.set("body_base64", json::Value(base64(platform::read_file(archive).value_or(""))));
    json::Object platforms;
    // The release carries a package for this one platform only, so the tests built on it expect an
    // update just there.
    platforms.set("linux-x86_64", json::Value(std::move(platform)));
    json::Object release;
    release.set("version", json::Value(std::string(version)));
    release.set("platforms", json::Value(std::move(platforms)));
    ASSERT_TRUE(service_->seed_release(json::Value(std::move(release))).has_value());
  }

  // The start goes through the current link, as that of an installed program would. The two
  // arguments are later looked for in whatever is started next.
  std::unique_ptr<Desktop> start_installed() {
    return std::make_unique<Desktop>(home_.path(), std::vector<std::string>{"x", "--from-autostart"},
                                     root_.path() / "current" / "bin" / "tolvex-desktop",
                                     std::vector<std::string>{"TOLVEX_CONFIG_OVERRIDE=" +
                                                              (home_.path() / "override.json").string()});
  }

  testing::TempDir home_;
  testing::TempDir root_;
  std::unique_ptr<testing::LocalService> service_;
};

TEST_F(MinimalUpdate, InstallsTheUpdateAndStartsTheInstalledVersion) {
  seed_release("2.0.0");
  auto minimal = start_installed();
  EXPECT_EQ(minimal->wait_exit(), std::optional<int>(0)) << minimal->output() << log_of(home_.path());
  EXPECT_EQ(fs::read_symlink(root_.path() / "current"), fs::path("versions/2.0.0"));
  std::optional<std::string> relaunched;
  testing::eventually(
      [&] {
        // The minimal instance can end before the new program has written its file, so the file is
        // polled for.
        if (auto text = platform::read_file(home_.path() / "relaunched")) relaunched = *text;
        return relaunched.has_value();
      },
      5s, 10ms);
  // The new version gets the original arguments without an added `--full-app`: after an install it
  // starts from the beginning again, unlike a relaunch of the same version.
  EXPECT_EQ(relaunched, std::optional<std::string>("x --from-autostart\n"));
  // The folder used while downloading must be gone once the version is in place, so nothing half
  // finished stays beside the installed ones.
  EXPECT_FALSE(fs::exists(root_.path() / "versions" / ".2.0.0.download"));
  const std::string log = log_of(home_.path());
  EXPECT_NE(log.find("[shared::updater][INFO] Update available: 1.30.2 -> 2.0.0"), std::string::npos) << log;
  EXPECT_NE(log.find("[tolvex_desktop][INFO] Update found, installing and restarting"), std::string::npos) << log;
  EXPECT_NE(log.find("[shared::updater][INFO] Update download progress: 100%"), std::string::npos) << log;
  EXPECT_NE(log.find("[shared::updater][INFO] Update installed successfully"), std::string::npos) << log;
}

// A signed-in installed copy finds the update at its tray's first build; the
// tray's "Install Update" installs it and restarts into the new version.
TEST_F(MinimalUpdate, TheTraysInstallUpdateInstallsAndRestartsIntoTheNewVersion) {
  seed_release("2.0.0");
  auto tokens = service_->mint_tokens();
  ASSERT_TRUE(tokens.has_value()) << tokens.error().message();
  // Replaces the override that `SetUp` wrote. It must happen before the process below is started
  // with that path.
  write_override(home_.path() / "override.json", service_->program_override());
  testing::TempDir work;
  // The developer sign-in takes its tokens once a .env is found from the working folder up.
  ASSERT_TRUE(platform::write_file_atomic(work.path() / ".env", "# developer sign-in\n").has_value());
  Desktop full(home_.path(), {"--full-app"}, root_.path() / "current" / "bin" / "tolvex-desktop",
               {"TOLVEX_CONFIG_OVERRIDE=" + (home_.path() / "override.json").string(), "DISABLE_KEYRING=1",
                "DEV_ACCESS_TOKEN=" + tokens->access_token, "DEV_REFRESH_TOKEN=" + tokens->refresh_token},
               work.path());
  auto client = wait_initialized(home_.path());
  // False while there is no tray yet and while the entry still has another label, so it can be
  // polled until sign-in and update check are both done. The entry keeps its id and only its label
  // changes when an update is found.
  const auto install_offered = [&] {
    auto tray = client.request(json::Object{{"op", "tray"}});
    if (!tray || (*tray)["value"].is_null()) return false;
    for (const auto& item : *(*tray)["value"]["menu"].as_array()) {
      if (item["id"] == json::Value("check-updates")) return item["label"] == json::Value("Install Update \u2913");
    }
    return false;
  };
  ASSERT_TRUE(testing::eventually(install_offered, 20s, 50ms)) << log_of(home_.path());
  auto clicked = client.request(json::Object{{"op", "tray"}, {"click", "check-updates"}});
  ASSERT_TRUE(clicked.has_value());
  EXPECT_EQ((*clicked)["ok"], json::Value(true)) << json::to_string(*clicked);

  // No signal is sent: the process has to end by itself because of the click, after which the link
  // and the new program's file are checked.
  EXPECT_EQ(full.wait_exit(), std::optional<int>(0)) << full.output() << log_of(home_.path());
  EXPECT_EQ(fs::read_symlink(root_.path() / "current"), fs::path("versions/2.0.0"));
  EXPECT_TRUE(testing::eventually([&] { return fs::exists(home_.path() / "relaunched"); }, 5s, 10ms))
      << log_of(home_.path());
  const std::string log = log_of(home_.path());
  EXPECT_NE(log.find("[shared::updater][INFO] Update installed successfully"), std::string::npos) << log;
}

TEST_F(MinimalUpdate, ACopyOutsideTheVersionedLayoutLeavesUpdatesAloneAndStarts) {
  seed_release("2.0.0");
  Desktop minimal(home_.path(), {"x"}, TOLVEX_DESKTOP_BINARY,
                  {"TOLVEX_CONFIG_OVERRIDE=" + (home_.path() / "override.json").string()});
  // The program is run straight from the build folder, so it is not an installed copy. It is
  // expected to go on as if there were no update, though the feed offers one.
  expect_relaunched(home_.path(), TOLVEX_DESKTOP_BINARY, minimal, {"x"});
  const std::string log = log_of(home_.path());
  EXPECT_NE(log.find("[tolvex_desktop][INFO] Update 2.0.0 available, but this copy of the program is not an "
                     "installed one: updates are managed elsewhere, launching full app"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("Update install failed"), std::string::npos) << log;
  auto requests = service_->requests();
  ASSERT_TRUE(requests.has_value());
  // Reading the feed is allowed, fetching a package is not. The message in the log alone would not
  // show that nothing was downloaded.
  for (const auto& r : *requests) EXPECT_FALSE(r.path().starts_with("/updates/packages/")) << r.target;
}

TEST_F(MinimalUpdate, ATamperedPackageIsRefusedReportedAndTheCurrentVersionRuns) {
  seed_release("2.0.0");
  // Only the package's bytes are replaced. The feed still offers 2.0.0 with the signature made for
  // the real package, so the check of the downloaded bytes has to fail.
  ASSERT_TRUE(service_
                  ->script({.method = "GET",
                            .path = "/updates/packages/*/*/*",
                            .replies = {{.status = 200, .body = "tampered bytes", .count = 0}}})
                  .has_value());
  auto minimal = start_installed();
  // The start went through current/, but the relaunched command names the resolved versions/1.30.2
  // path, which shows that the old version is the one running.
  expect_relaunched(home_.path(), root_.path() / "versions" / "1.30.2" / "bin" / "tolvex-desktop", *minimal,
                    {"x", "--from-autostart"});
  const std::string log = log_of(home_.path());
  EXPECT_NE(log.find("[tolvex_desktop][ERROR] Update install failed: signature verification failed"),
            std::string::npos)
      << log;
  EXPECT_EQ(fs::read_symlink(root_.path() / "current"), fs::path("versions/1.30.2"));
  EXPECT_FALSE(fs::exists(root_.path() / "versions" / "2.0.0"));
  EXPECT_FALSE(fs::exists(root_.path() / "versions" / ".2.0.0.download"));
  // The seeded program would have written this file, so its absence shows that nothing from the
  // release was ever run.
  EXPECT_FALSE(fs::exists(home_.path() / "relaunched"));
}

// The Exec line of the autostart entry under <home>; empty without one.
std::string autostart_exec(const fs::path& home) {
  const std::string text = platform::read_file(home / "config" / "autostart" / "Tolvex.desktop").value_or("");
  // The newline in front keeps a key such as TryExec= from matching. It also means that an entry
  // on the very first line is not found.
  const auto at = text.find("\nExec=");
  if (at == std::string::npos) return {};
  const auto end = text.find('\n', at + 1);
  // `at` is the position of the newline and "\nExec=" is 6 characters long. In "A\nExec=x y\n"
  // `at` is 1 and `end` is 10, so 10 - 1 - 6 = 3 characters are taken from 7: "x y".
  return text.substr(at + 6, end == std::string::npos ? std::string::npos : end - at - 6);
}

TEST_F(MinimalUpdate, AnInstalledCopysAutostartEntryStartsTheCurrentVersion) {
  // Only the root is resolved, since the temporary folder may itself lie behind a link. Resolving
  // the whole path would follow current/ into versions/, which is exactly what the entry must not
  // name.
  const std::string current = (fs::canonical(root_.path()) / "current" / "bin" / "tolvex-desktop").string();
  // No such version exists under the root; the path only serves as text in the outdated entry.
  const std::string older = (fs::canonical(root_.path()) / "versions" / "1.0.0" / "bin" / "tolvex-desktop").string();
  // A first start enables the entry; a later one finds the entry an older
  // version wrote and points it at current/ as well.
  for (bool stale : {false, true}) {
    SCOPED_TRACE(stale ? "entry of an older version" : "first start");
    if (stale) {
      fs::create_directories(home_.path() / "config" / "autostart");
      ASSERT_TRUE(platform::write_file_atomic(home_.path() / "config" / "autostart" / "Tolvex.desktop",
                                              "[Desktop Entry]\nType=Application\nName=Tolvex\nExec=" + older +
                                                  " --from-autostart\n")
                      .has_value());
    }
    Desktop full(home_.path(), {"--full-app"}, root_.path() / "current" / "bin" / "tolvex-desktop");
    auto client = wait_initialized(home_.path());
    const std::string exec = autostart_exec(home_.path());
    EXPECT_NE(exec.find(current), std::string::npos) << exec << "\n" << log_of(home_.path());
    // A path below versions/ would go on starting that one version after an update, whereas
    // current/ follows the link.
    EXPECT_EQ(exec.find("/versions/"), std::string::npos) << exec;
    EXPECT_TRUE(exec.ends_with(" --from-autostart")) << exec;
    full.signal(SIGTERM);
    EXPECT_EQ(full.wait_exit(), std::optional<int>(0)) << full.output();
  }
  // Only the second start can have written this line, since the first one found no entry to
  // correct. The log is still the same, as both starts share the home.
  EXPECT_NE(log_of(home_.path()).find("Autostart entry names '" + older + "', pointing it at '" + current + "'"),
            std::string::npos)
      << log_of(home_.path());
}

TEST(AppProcess, ARestartFromThePageEndsCleanlyBeforeTheNewInstanceStarts) {
  testing::TempDir home;
  // Declared outside the block because the successor outlives the first process and its client,
  // both of which are gone before the test connects to the same socket path again.
  std::optional<pid_t> successor;
  {
    Desktop first(home.path(), {"--full-app"});
    auto client = wait_initialized(home.path());
    auto restarted = client.invoke("main", "plugin:process|restart");
    ASSERT_TRUE(restarted.has_value());
    EXPECT_EQ((*restarted)["ok"], json::Value(true)) << json::to_string(*restarted);
    EXPECT_EQ(first.wait_exit(), std::optional<int>(0)) << first.output();
    // Searched for only after the first process has ended with 0.
    successor = find_instance(home.path(), first.pid());
  }
  ASSERT_TRUE(successor.has_value()) << log_of(home.path());
  // The full instance hands its own arguments on, so `--full-app` appears once and is not added a
  // second time.
  EXPECT_EQ(command_line(*successor),
            (std::vector<std::string>{fs::canonical(TOLVEX_DESKTOP_BINARY).string(), "--full-app"}));
  auto client = wait_initialized(home.path());
  ::kill(*successor, SIGTERM);
  testing::eventually([&] { return ::kill(*successor, 0) != 0; }, 10s, 10ms);
  // The successor found the first run's clean end.
  const std::string log = log_of(home.path());
  const std::string no_crash = "Did previous app run crash? false";
  const auto first_line = log.find(no_crash);
  ASSERT_NE(first_line, std::string::npos) << log;
  // The first hit comes from the first run, which had no predecessor; the second has to come from
  // the successor. Without the clean end before the restart, the successor would report a crash
  // instead.
  EXPECT_NE(log.find(no_crash, first_line + 1), std::string::npos) << log;
  EXPECT_EQ(log.find("Did previous app run crash? true"), std::string::npos) << log;
}

}  // namespace
}  // namespace tolvex::app
