// The out-of-process crash reporter: the crash record's reading and its
// event, and the real full instance watched by its reporter process, which
// sends a fatal signal's crash to the local service's sink and goes away
// with its parent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/process_info.h"
#include "core/crash_reporter.h"
#include "json/value.h"
#include "json/writer.h"
#include "platform/crash_handlers.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/eventually.h"
#include "support/local_service_suite.h"
#include "support/temp_dir.h"
#include "support/test_control_client.h"

#ifndef TOLVEX_DESKTOP_BINARY
#error "TOLVEX_DESKTOP_BINARY must name the application binary"
#endif


namespace tolvex::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(CrashRecord, ReadsHeaderAndFramesAndRefusesAnIncompleteHeader) {
  // The executable's path holds a space, so the exe line has to be read to its end rather than
  // split into words. The last line has neither a closing bracket nor a newline, as when the
  // writer dies in the middle of a frame.
  auto record = platform::parse_crash_record(
      "signal 11\nexe /opt/t d/tolvex-desktop\nframes\n/opt/t d/tolvex-desktop(+0x10) [0x1]\n"
      "/lib/libc.so.6(__libc_start_main+0x8a) [0x2]\n/lib/libc.so.6(cut");
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->signal, SIGSEGV);
  EXPECT_EQ(record->signal_name, "SIGSEGV");
  EXPECT_EQ(record->executable, "/opt/t d/tolvex-desktop");
  // The frame cut off by the parent's death is dropped.
  EXPECT_EQ(record->frames, (std::vector<std::string>{"/opt/t d/tolvex-desktop(+0x10) [0x1]",
                                                      "/lib/libc.so.6(__libc_start_main+0x8a) [0x2]"}));
  // In turn: nothing at all, no exe line, no frames line, a signal that is not a number, no exe
  // before frames, and the two header lines swapped. The last shows that the order is fixed, not
  // only the presence of each line.
  for (std::string_view text : {"", "signal 6\n", "signal 6\nexe /x\n", "signal x\nexe /x\nframes\n",
                                "signal 6\nframes\n", "exe /x\nsignal 6\nframes\n"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(platform::parse_crash_record(text).has_value());
  }
  // The frames line ends the header, so a record with no frame after it is still accepted and
  // keeps its signal.
  EXPECT_EQ(platform::parse_crash_record("signal 6\nexe /x\nframes\n")->signal_name, "SIGABRT");
  EXPECT_EQ(platform::fatal_signal_name(SIGFPE), "SIGFPE");
  // A number with no known name falls back to "signal <n>", so the text is never empty.
  EXPECT_EQ(platform::fatal_signal_name(99), "signal 99");
}

TEST(CrashEvent, FramesAreDemangledAndOutermostFirst) {
  struct Case {
    std::string line;
    std::string function;
    std::optional<std::string> package;
    std::optional<std::string> address;
  };
  // An offset without a symbol gives "<unknown>" but keeps the package. "/opt/a
  // (b)/app(main+0x5)[0x10]" has parentheses in its path, so the symbol must be taken from the
  // last pair. The space before the bracket is optional, and a bare address leaves the package
  // unset.
  for (const auto& c : std::vector<Case>{
           {"/opt/app(_ZN6tolvex3app3runEv+0x1f) [0x55d0]", "tolvex::app::run()", "/opt/app", "0x55d0"},
           {"/lib/libc.so.6(+0x3bfd0) [0x7f10]", "<unknown>", "/lib/libc.so.6", "0x7f10"},
           {"/opt/a (b)/app(main+0x5)[0x10]", "main", "/opt/a (b)/app", "0x10"},
           {"/opt/app(+0x2cfe1)[0x55f5]", "<unknown>", "/opt/app", "0x55f5"},
           {"[0x10]", "<unknown>", std::nullopt, "0x10"},
       }) {
    SCOPED_TRACE(c.line);
    auto frame = crash_frame(c.line);
    EXPECT_EQ(frame.function, c.function);
    EXPECT_EQ(frame.package, c.package);
    EXPECT_EQ(frame.instruction_addr, c.address);
  }
  // The record lists the innermost frame first, as the crash handler sees the stack. The event
  // turns this round: "main", second here, comes out as frame 0 and "handler" as frame 1.
  platform::CrashRecord record{.signal = SIGABRT,
                               .signal_name = "SIGABRT",
                               .executable = "/opt/app",
                               .frames = {"/opt/app(handler+0x1) [0x1]", "/opt/app(main+0x2) [0x2]"}};
  auto event = crash_event(record);
  EXPECT_EQ(event.level, "fatal");
  ASSERT_EQ(event.exceptions.size(), 1u);
  EXPECT_EQ(event.exceptions[0].type, "SIGABRT");
  EXPECT_EQ(event.exceptions[0].value, std::optional<std::string>("Fatal signal SIGABRT (6)"));
  ASSERT_EQ(event.exceptions[0].frames.size(), 2u);
  EXPECT_EQ(event.exceptions[0].frames[0].function, "main");
  EXPECT_EQ(event.exceptions[0].frames[1].function, "handler");
}

// The full instance with its own TOLVEX_HOME, headless, reporting to the
// local service; output in <home>/output.txt.
class FullInstance {
 public:
  // The arguments are evaluated before process_ is constructed, so environment() has written the
  // override file by the time the child starts.
  FullInstance(const fs::path& home, const testing::LocalService& service)
      : process_({TOLVEX_DESKTOP_BINARY, "--full-app"}, environment(home, service), home / "output.txt") {}

  [[nodiscard]] pid_t pid() const { return process_.pid(); }
  void signal(int sig) const { process_.signal(sig); }
  // The exit status (128 + signal when killed); none within 30 s.
  std::optional<int> wait_exit() { return process_.wait_exit(); }

 private:
  // Writes the override that points error reporting at `service`.
  static std::vector<std::string> environment(const fs::path& home, const testing::LocalService& service) {
    json::Object members;
    // The path's last segment, 7, is the project that the sink reports back with each envelope;
    // the port is known only at run time.
    members.set("error_reporting_dsn", json::Value("https://0123456789abcdef0123456789abcdef@127.0.0.1:" +
                                                   std::to_string(service.https_port()) + "/7"));
    members.set("ca_file", json::Value(service.ca_file().string()));
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which does not compile in a
    // function that returns one.
    EXPECT_TRUE(platform::write_file_atomic(home / "override.json", json::to_string(json::Value(members))));
    auto env = testing::desktop_environment(home);
    env.push_back("TOLVEX_CONFIG_OVERRIDE=" + (home / "override.json").string());
    return env;
  }

  testing::ChildProcess process_;
};

// A file that is missing or unreadable counts as empty, so this can be streamed into a failure
// message however early the instance stopped.
std::string log_of(const fs::path& home) {
  return platform::read_file(home / "logs" / "Tolvex.log").value_or("") +
         platform::read_file(home / "output.txt").value_or("");
}

// Waits until the instance answers that Ready was handled.
bool wait_initialized(const fs::path& home) {
  auto client = testing::TestControlClient::connect(home / "ctl.sock");
  return client && client->wait_ready();
}

// The reporter process: the child of `parent` started with only
// "--crash-reporter-server".
std::optional<pid_t> reporter_of(pid_t parent) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Only the all-digit entries of /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and this read; the empty text then has no ')' and the
    // entry is skipped.
    auto stat = platform::read_file(entry.path() / "stat").value_or("");
    // The command name may itself contain ')' and spaces, so the fields are counted from the last
    // one. In "42 (a) b) S 7 1", close + 2 is the state S and close + 4 starts the parent's pid;
    // stoi stops at the space after the 7.
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    // "<pid> (<comm>) <state> <ppid> ..."
    if (std::stoi(stat.substr(close + 4)) != parent) continue;
    const auto pid = static_cast<pid_t>(std::stoi(name));
    auto args = testing::command_line(pid);
    if (args.size() == 2 && args[1] == "--crash-reporter-server") return pid;
  }
  return std::nullopt;
}

// Gone or a zombie waiting for its new parent.
bool process_ended(pid_t pid) {
  auto stat = platform::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  // No stat file means the process has already been reaped.
  if (!stat) return true;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

class CrashReporterProcess : public testing::LocalServiceSuite {
 protected:
  // The envelopes once `count` have arrived (or what arrived within 20 s).
  json::Value wait_reports(std::size_t count) {
    // Stays a default value if the service never answers with an array, so callers check
    // is_array() before using the size. The count is a minimum: more envelopes than asked for are
    // returned too.
    json::Value reports;
    testing::eventually(
        [&] {
          auto got = service().error_reports();
          if (!got || !got->is_array()) return false;
          reports = *got;
          return got->as_array()->size() >= count;
        },
        20s, 10ms);
    return reports;
  }
};

TEST_F(CrashReporterProcess, AFatalSignalIsSentAsOneEventWithItsStackTrace) {
  for (int sig : {SIGSEGV, SIGABRT}) {
    SCOPED_TRACE(platform::fatal_signal_name(sig));
    // Empties the sink between the signals, since the check below wants exactly one envelope for
    // each.
    ASSERT_TRUE(service().reset());
    // Declared before the instance, so the directory is removed only after the instance has been
    // destroyed.
    testing::TempDir home;
    FullInstance instance(home.path(), service());
    ASSERT_TRUE(wait_initialized(home.path())) << log_of(home.path());
    // Must run while the instance lives: once it dies the reporter gets a new parent and the
    // search by parent pid no longer finds it.
    auto reporter = reporter_of(instance.pid());
    ASSERT_TRUE(reporter.has_value());
    instance.signal(sig);
    // The default action still ends the process, so its status names the signal.
    EXPECT_EQ(instance.wait_exit(), std::optional<int>(128 + sig)) << log_of(home.path());

    const json::Value reports = wait_reports(1);
    // The reporter outlives the crashed instance while it sends, so its end is awaited separately;
    // the check that follows decides the result.
    testing::eventually([&] { return process_ended(*reporter); }, 10s, 10ms);
    EXPECT_TRUE(process_ended(*reporter));
    ASSERT_TRUE(reports.is_array()) << json::to_string(reports);
    ASSERT_EQ(reports.as_array()->size(), 1u) << json::to_string(reports);
    EXPECT_EQ(reports[0]["project"], json::Value("7"));
    const json::Value& payload = reports[0]["items"][0]["payload"];
    EXPECT_EQ(payload["level"], json::Value("fatal")) << json::to_string(payload);
    EXPECT_EQ(payload["release"], json::Value("tolvex_desktop@1.30.2"));
    const json::Value& exception = payload["exception"]["values"][0];
    const std::string name = platform::fatal_signal_name(sig);
    EXPECT_EQ(exception["type"], json::Value(name)) << json::to_string(payload);
    EXPECT_EQ(exception["value"], json::Value("Fatal signal " + name + " (" + std::to_string(sig) + ")"));
    const json::Array* frames = exception["stacktrace"]["frames"].as_array();
    ASSERT_NE(frames, nullptr) << json::to_string(payload);
    // Guards the back() below and asks for a real stack rather than the handler alone.
    ASSERT_GT(frames->size(), 2u) << json::to_string(payload);
    // Innermost last: the handler in the program itself.
    const json::Value& innermost = frames->back();
    EXPECT_EQ(innermost["package"], json::Value(std::string(TOLVEX_DESKTOP_BINARY))) << json::to_string(payload);
    EXPECT_TRUE(innermost["instruction_addr"].is_string());
  }
}

TEST_F(CrashReporterProcess, TheReporterEndsWithItsParentAndSendsNothingForAKillOrACleanExit) {
  // SIGKILL cannot be caught, so no handler runs and the status is 128 + 9 = 137. SIGTERM is
  // handled as an orderly shutdown with status 0.
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    testing::TempDir home;
    FullInstance instance(home.path(), service());
    ASSERT_TRUE(wait_initialized(home.path())) << log_of(home.path());
    auto reporter = reporter_of(instance.pid());
    ASSERT_TRUE(reporter.has_value());
    instance.signal(sig);
    EXPECT_EQ(instance.wait_exit(), std::optional<int>(sig == SIGKILL ? 128 + SIGKILL : 0));
    // Waiting for the reporter's end gives the empty sink below its meaning: no process is left
    // that could still send a report.
    testing::eventually([&] { return process_ended(*reporter); }, 10s, 10ms);
    EXPECT_TRUE(process_ended(*reporter));
  }
  // Read once after the loop, so a report caused by either signal would show up here.
  auto reports = service().error_reports();
  ASSERT_TRUE(reports.has_value());
  EXPECT_EQ(json::to_string(*reports), "[]");
}

}  // namespace
}  // namespace tolvex::core
