// The test control of the real application binary: a process started
// headless under its own TOLVEX_HOME and driven over its control socket.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "host/headless/test_control.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/open_files.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif


namespace tolvex::host {
namespace {

using tolvex::testing::TestControlClient;

// The application binary running headless with test control on
// <home>/ctl.sock; its output goes to <home>/output.txt.
class Desktop {
 public:
  // The full instance directly: without arguments the binary is the minimal
  // instance, which relaunches itself.
  explicit Desktop(bool manual_clock, std::vector<std::string> extra_environment = {})
      : process_({TOLVEX_DESKTOP_BINARY, "--full-app"}, environment(home_.path(), manual_clock, std::move(extra_environment)),
                 home_.path() / "output.txt") {}

  [[nodiscard]] std::filesystem::path home() const { return home_.path(); }
  // Only composes the path; nothing here checks that the instance is listening yet, so finding
  // that out is left to the client that connects.
  [[nodiscard]] std::filesystem::path socket() const { return home_.path() / "ctl.sock"; }

  // The exit status once the process ended (none within 30 s).
  std::optional<int> wait_exit() { return process_.wait_exit(); }

  // Reads the file afresh on each call, so a failure message shows what the process had written up
  // to that moment. A file that cannot be read gives a placeholder instead of a second error.
  [[nodiscard]] std::string output() const {
    return platform::read_file(home_.path() / "output.txt").value_or("<no output>");
  }

 private:
  // Static because it runs in the constructor's initialiser list, while process_ does not exist
  // yet; what it needs is passed in.
  static std::vector<std::string> environment(const std::filesystem::path& home, bool manual_clock,
                                              std::vector<std::string> extra) {
    auto env = tolvex::testing::desktop_environment(home);
    // Without this variable the instance still runs, but it answers advance with an error.
    if (manual_clock) env.push_back("TOLVEX_CLOCK=manual");
    // extra was taken by value, so its strings can be moved out without touching anything the
    // caller still uses.
    env.insert(env.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    return env;
  }

  // Must stay declared before process_. Members are built in this order, and process_ is given
  // home_.path() while it is being built. They are destroyed in reverse, so the folder also
  // outlives the process object that uses it.
  tolvex::testing::TempDir home_;
  tolvex::testing::ChildProcess process_;
};


// Dereferences without a check, so pass only text known to be valid JSON, such as the literals in
// these tests.
json::Value parsed(std::string_view text) { return *json::parse(text); }

// Folds both outcomes into one string, so a single EXPECT_EQ covers a request that failed and a
// reply that differs. A failure reads like "<message>", and since no JSON text starts with "<", it
// can never equal an expected reply.
std::string text_of(const Result<json::Value>& r) { return r ? json::to_string(*r) : "<" + r.error().message() + ">"; }

// Runs one instance through a whole session on a single connection. The order matters at the end:
// the runtime file is read while the instance is up, exit comes last because it ends the process,
// and the output is searched after that.
TEST(TestControl, DrivesARunningInstanceWithoutDisplay) {
  Desktop desktop(/*manual_clock=*/true);
  auto client = TestControlClient::connect(desktop.socket());
  ASSERT_TRUE(client.has_value()) << client.error().message() << "\n" << desktop.output();

  // The struct keyword is needed because stat also names the function called below.
  struct stat info {};
  ASSERT_EQ(::stat(desktop.socket().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: a socket's mode of 0140600
  // becomes 0600, read and write for the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // The notification window is built on the main thread right after the
  // set-up; wait for it.
  Result<json::Value> windows = fail("not asked");
  // Up to 200 tries with 10 ms between them, so about two seconds of waiting at most. If the third
  // window never comes, the last answer is still compared below and the mismatch shows what was
  // there.
  for (int i = 0; i < 200; ++i) {
    windows = client->windows();
    // The checks run left to right: the result must hold a value before it is dereferenced, and
    // as_array gives null for a value that is not an array, so size is asked last.
    if (windows && (*windows)["value"].as_array() != nullptr && (*windows)["value"].as_array()->size() == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The expected text is parsed and written out again, so both sides carry the writer's own
  // formatting, for instance of 1.0.
  EXPECT_EQ(text_of(windows),
            json::to_string(parsed(R"({"ok":true,"value":[{"label":"main","visible":true,)"
                                   R"("minimized":false,"focused":true,"width":1200,"height":1000,)"
                                   R"("x":360,"y":20,"zoom":1.0,"min_width":700,"min_height":728},)"
                                   R"({"label":"notification","visible":false,"minimized":false,"focused":false,)"
                                   R"("width":600,"height":1000,"x":1308,"y":28,"zoom":1.0},)"
                                   R"({"label":"toolbar","visible":false,"minimized":false,"focused":false,)"
                                   R"("width":320,"height":55,"x":0,"y":0,"zoom":1.0}]})")));

  // Subscribing comes before the emit, so that the event has a receiver. The answer to the emit
  // and the event itself are then read separately.
  auto subscribed = client->subscribe("test-control/ping");
  ASSERT_TRUE(subscribed.has_value());
  EXPECT_EQ((*subscribed)["ok"], json::Value(true)) << text_of(subscribed);
  EXPECT_EQ(text_of(client->emit("test-control/ping", json::Object{{"n", 1}})), R"({"ok":true,"value":null})");
  EXPECT_EQ(text_of(client->next_event()), R"({"event":"test-control/ping","payload":{"n":1}})");
  EXPECT_EQ(text_of(client->emit("bad name!", json::Value())), R"({"ok":false,"error":"invalid event name"})");

  EXPECT_EQ(text_of(client->invoke("main", "no_such_command")),
            R"({"ok":false,"error":"Command no_such_command not found"})");
  // The command is as unknown as in the call before, yet the error names the window: the window is
  // looked up first.
  EXPECT_EQ(text_of(client->invoke("nowhere", "no_such_command")), R"({"ok":false,"error":"window `nowhere` not found"})");
  // Only the start is compared, because the rest is the parser's own wording. The next request
  // goes over the same client, so malformed text must not end the connection.
  EXPECT_EQ(text_of(client->request_text("not json"))
                .starts_with(R"({"ok":false,"error":"invalid request: )"),
            true);
  EXPECT_EQ(text_of(client->request(json::Object{{"op", "dance"}})), R"({"ok":false,"error":"unknown op `dance`"})");

  EXPECT_EQ(text_of(client->advance(std::chrono::milliseconds(1500))), R"({"ok":true,"value":null})");

  // The headless server of the instance announced itself in its runtime folder.
  auto state = platform::read_file(desktop.home() / "run" / "headless.json");
  ASSERT_TRUE(state.has_value());
  auto announced = json::parse(*state);
  ASSERT_TRUE(announced.has_value());
  // Only the address is fixed here; the port is left open, so the comparison stops at the colon.
  EXPECT_TRUE((*announced)["url"].as_string()->starts_with("http://127.0.0.1:"));
  // A copy that is kept until after the exit, when the output is searched for it.
  const std::string token = *(*announced)["token"].as_string();
  EXPECT_EQ(token.size(), 64u);

  // A code other than 0 on purpose: with 0 the check below could not tell the handler's status
  // from the requested one.
  EXPECT_EQ(text_of(client->exit(3)), R"({"ok":true,"value":null})");
  // The full instance's Exit handler ends the process with 0 whatever code
  // asked for it.
  EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
  // Searched only now because the process has ended and writes no more. The token may stand in the
  // runtime file but not in the output.
  EXPECT_EQ(desktop.output().find(token), std::string::npos);
}

// The refused advance must leave the instance working, which the exit that follows on the same
// connection shows.
TEST(TestControl, AdvanceAnswersAnErrorWithoutTheManualClock) {
  Desktop desktop(/*manual_clock=*/false);
  auto client = TestControlClient::connect(desktop.socket());
  ASSERT_TRUE(client.has_value()) << client.error().message() << "\n" << desktop.output();
  EXPECT_EQ(text_of(client->advance(std::chrono::milliseconds(10))),
            R"({"ok":false,"error":"advance needs TOLVEX_CLOCK=manual"})");
  EXPECT_EQ(text_of(client->exit(0)), R"({"ok":true,"value":null})");
  EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
}

// No page may show a notification; test control's own operation runs the
// command as the native side does.
TEST(TestControl, ShowsANotificationThatNoPageMayShow) {
  Desktop desktop(/*manual_clock=*/false);
  auto client = TestControlClient::connect(desktop.socket());
  ASSERT_TRUE(client.has_value()) << client.error().message() << "\n" << desktop.output();
  // The windows exist once the instance is ready; an ask before that finds no `main`.
  ASSERT_TRUE(client->wait_ready(std::chrono::seconds(60))) << desktop.output();
  // The same payload goes through both ways in, first as a page's invoke and then as the control's
  // operation, so the different answers cannot come from the payload.
  const auto payload = parsed(R"({"type":"meeting-detected","data":{"platform":"zoom","platform_display_name":"Zoom","detected_platform":"zoom"}})");
  EXPECT_EQ(text_of(client->invoke("main", "show_notification", json::Object{{"payload", payload}})),
            R"({"ok":false,"error":"Command show_notification not allowed by ACL"})");
  // A card type that does not exist reaches the command and fails there. The test requires the
  // command's name in the reply and leaves the rest of the wording open.
  auto bad = client->request(parsed(R"({"op":"show_notification","payload":{"type":"no-such-card"}})"));
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ((*bad)["ok"], json::Value(false)) << json::to_string(*bad);
  EXPECT_NE(json::to_string(*bad).find("show_notification"), std::string::npos) << json::to_string(*bad);
  EXPECT_EQ(text_of(client->request(json::Object{{"op", "show_notification"}, {"payload", payload}})),
            R"({"ok":true,"value":null})");
  EXPECT_EQ(text_of(client->exit(0)), R"({"ok":true,"value":null})");
  EXPECT_EQ(desktop.wait_exit(), std::optional<int>(0)) << desktop.output();
}

// Scripts are used up one chooser at a time: the first open takes the scripted path, the second
// finds nothing left and is cancelled, the third takes the scripted error. A second instance
// without the variable then refuses the operation.
TEST(TestControl, ScriptsTheSimulatedFileChooserOnlyWithTolvexDialogsSim) {
  Desktop simulated(/*manual_clock=*/false, {"TOLVEX_DIALOGS=sim"});
  auto client = TestControlClient::connect(simulated.socket());
  ASSERT_TRUE(client.has_value()) << client.error().message() << "\n" << simulated.output();
  // The windows the commands are invoked from exist once the program is ready.
  ASSERT_TRUE(client->wait_ready(std::chrono::seconds(30))) << simulated.output();
  const json::Value options = parsed(R"({"options":{"directory":true,"title":"Recording folder"}})");
  // The value in the answer lists the choosers opened so far, so it is empty here. The one
  // scripted path comes back from the command as a plain string, not a list.
  EXPECT_EQ(text_of(client->request(parsed(R"({"op":"dialog","open":["/home/u/Recordings"]})"))),
            R"({"ok":true,"value":[]})");
  EXPECT_EQ(text_of(client->invoke("main", "plugin:dialog|open", options)), R"({"ok":true,"value":"/home/u/Recordings"})");
  // Unscripted, the chooser is cancelled; a scripted error is the command's error.
  EXPECT_EQ(text_of(client->invoke("main", "plugin:dialog|open", options)), R"({"ok":true,"value":null})");
  // Scripting an error is itself a successful request; the failure shows only in the next open.
  auto scripted = client->request(parsed(R"({"op":"dialog","error":"portal gone"})"));
  ASSERT_TRUE(scripted.has_value());
  EXPECT_EQ((*scripted)["ok"].as_bool(), true) << json::to_string(*scripted);
  auto failed = client->invoke("main", "plugin:dialog|open", options);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ((*failed)["ok"].as_bool(), false) << json::to_string(*failed);
  // Without a script the operation just reports. All three opens are listed, the cancelled and the
  // failed one too, and the scripting request in between cleared nothing. multiple is false
  // although the options never gave it.
  EXPECT_EQ(text_of(client->request(parsed(R"({"op":"dialog"})"))),
            R"({"ok":true,"value":[{"title":"Recording folder","directory":true,"multiple":false},)"
            R"({"title":"Recording folder","directory":true,"multiple":false},)"
            R"({"title":"Recording folder","directory":true,"multiple":false}]})");
  EXPECT_EQ(text_of(client->request(parsed(R"({"op":"dialog","open":"/not/a/list"})"))),
            R"({"ok":false,"error":"dialog: `open` must be a list of paths or null"})");
  // The report pages' save goes through the same choosers: unscripted, it is cancelled.
  EXPECT_EQ(text_of(client->invoke("main", "cmd_save_report_asset",
                                   parsed(R"({"url":"data:text/plain,notes","defaultName":"Notes"})"))),
            R"({"ok":false,"error":"Cancelled"})");
  EXPECT_EQ(text_of(client->exit(0)), R"({"ok":true,"value":null})");
  EXPECT_EQ(simulated.wait_exit(), std::optional<int>(0)) << simulated.output();

  Desktop system(/*manual_clock=*/false);
  auto plain = TestControlClient::connect(system.socket());
  ASSERT_TRUE(plain.has_value()) << plain.error().message() << "\n" << system.output();
  // null is an accepted form of open, so the refusal can only come from the missing variable.
  EXPECT_EQ(text_of(plain->request(parsed(R"({"op":"dialog","open":null})"))),
            R"({"ok":false,"error":"dialog needs TOLVEX_DIALOGS=sim"})");
  EXPECT_EQ(text_of(plain->exit(0)), R"({"ok":true,"value":null})");
  EXPECT_EQ(system.wait_exit(), std::optional<int>(0)) << system.output();
}

// A socket file whose server has gone, as a killed run leaves it.
void leave_stale_socket(const std::filesystem::path& path) {
  // bind creates the file and close does not remove it, so the path stays behind with nobody
  // listening.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // ASSERT macros return from the function they stand in, which must therefore be void. A failure
  // here ends this helper, not the calling test.
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The structure starts zeroed and the copy leaves its last byte alone, so the path stays
  // terminated; a longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(TestControl, ReplacesOnlyAStaleSocketAtItsPath) {
  namespace fs = std::filesystem;
  tolvex::testing::TempDir dir;
  testing::HostHarness harness;

  const fs::path stale = dir.path() / "stale.sock";
  leave_stale_socket(stale);
  {
    TestControl control(harness.app(), {.socket_path = stale});
    ASSERT_TRUE(control.start());
    EXPECT_TRUE(TestControlClient::connect(stale).has_value());
    control.stop();
    // symlink_status does not follow links, so this would also notice a dangling link left at the
    // path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(stale)));
  }

  const fs::path file = dir.path() / "notes.txt";
  ASSERT_TRUE(platform::write_file_atomic(file, "keep me"));
  // The folder is given a file so that a removal of its contents would show.
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  ASSERT_TRUE(platform::write_file_atomic(folder / "inside", "keep me too"));
  const fs::path link = dir.path() / "link";
  fs::create_symlink(file, link);
  // A plain file, a folder with content and a link to the file must each make start fail, with an
  // error naming the path.
  for (const fs::path& taken : {file, folder, link}) {
    SCOPED_TRACE(taken.string());
    TestControl control(harness.app(), {.socket_path = taken});
    const auto started = control.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "test control socket " + taken.string() + ": the path exists and is not a socket");
  }
  // The link points at this file, so its text also shows that nothing was written through the
  // link. An unreadable file gives an empty string and fails the comparison.
  EXPECT_EQ(platform::read_file(file).value_or(""), "keep me");
  EXPECT_EQ(platform::read_file(folder / "inside").value_or(""), "keep me too");
  EXPECT_TRUE(fs::is_symlink(link));
}

// The web view's processes outlive the instance for a moment: a control
// socket they inherited would take the next instance's clients at the same
// path and never answer them.
TEST(TestControl, ItsSocketsAreNotInheritedByStartedPrograms) {
  tolvex::testing::TempDir dir;
  testing::HostHarness harness;
  const auto path = dir.path() / "ctl.sock";
  TestControl control(harness.app(), {.socket_path = path});
  ASSERT_TRUE(control.start());
  auto client = TestControlClient::connect(path);
  ASSERT_TRUE(client.has_value());
  // Answered: the connection is accepted by now.
  ASSERT_TRUE(client->request(json::Object{{"op", "plugins"}}).has_value());

  // Control and client both run in this test process, so its own descriptor table can be searched.
  // Sockets are matched by target against those bound to the path.
  const auto sockets = tolvex::testing::unix_sockets_at(path);
  // Counted so that a loop which matched nothing cannot pass.
  std::size_t held = 0;
  for (const auto& file : tolvex::testing::open_files()) {
    if (std::find(sockets.begin(), sockets.end(), file.target) == sockets.end()) continue;
    ++held;
    // A started program gets copies of the descriptors at fork; this flag closes them at exec.
    EXPECT_TRUE(file.close_on_exec) << "descriptor " << file.fd << " " << file.target;
  }
  EXPECT_EQ(held, 2U);  // the listening socket and the accepted connection
  control.stop();
}

}  // namespace
}  // namespace tolvex::host
