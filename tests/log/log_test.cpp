/*
 * Checks line formatting, target thresholds, hook delivery and file rotation by logging and then
 * reading back what was written. The first two suites call format_line and threshold_for directly;
 * LoggerTest goes through init and the level functions into a temporary folder, then compares
 * Tolvex.log, the names of rotated files and the captured hook lines. Logger, hook and clock are
 * shared by the whole process, so the fixture resets them after each of its tests. Lines carry UTC
 * and rotated names carry local time, so hour 09 in a line goes with hour 04 in a name.
 */
#include "log/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/line_format.h"
#include "runtime/clock.h"
#include "support/fixed_clock.h"
#include "support/eventually.h"
#include "support/open_files.h"
#include "support/temp_dir.h"

namespace tolvex::log {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

using testing::FixedClock;

// 2 March 2025, 09:05:07 UTC.
runtime::SystemTime example_time() {
  using namespace std::chrono;
  return sys_days{year{2025} / March / 2} + 9h + 5min + 7s;
}

// A missing file reads as empty text, so an emptiness check on the result can't tell a missing log
// from an empty one.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// An unfinished last line is returned like any other; tests that care about the final newline
// compare the raw text or the file size.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Directory order is unspecified, which is why results with more than one name are compared with
// UnorderedElementsAre.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Every test gets a fixed clock, a local time zone five hours behind UTC (so
// UTC and local times differ) and a logger without standard output.
class LoggerTest : public ::testing::Test {
 protected:
  // In the POSIX form EST5 a positive number lies west of UTC, and there is no daylight saving
  // rule. The C library picks the zone up when tzset is called.
  void SetUp() override {
    ::setenv("TZ", "EST5", 1);
    ::tzset();
    runtime::set_clock(clock_);
  }
  // The hook set by start captures the fixture, so it must be removed before the fixture's members
  // are destroyed.
  void TearDown() override {
    shutdown();
    set_webview_hook({});
    runtime::set_clock(nullptr);
  }

  // Installs the logger writing into the temp folder and captures hook lines.
  void start(std::uint64_t max_file_size_bytes = 50'000'000) {
    // The default limit of 50 MB is far above what these tests write, so rotation happens only
    // where a test passes a small one. A failed assertion leaves this helper, not the test that
    // called it.
    ASSERT_TRUE(init({.log_dir = dir_.path(), .max_file_size_bytes = max_file_size_bytes, .stdout_output = false}));
    set_webview_hook([this](const HookLine& line) {
      // The hook can run on several logging threads at once, so the list is guarded. The text is
      // copied into a string of its own and stays valid after the call.
      const std::lock_guard lock(mutex_);
      hooked_.emplace_back(line.line);
    });
  }
  std::vector<std::string> hooked() {
    const std::lock_guard lock(mutex_);
    return hooked_;
  }
  // Covers the current file only; lines that were rotated away no longer appear here.
  std::vector<std::string> file_lines() { return lines_of(read_all(dir_.path() / "Tolvex.log")); }

  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>(example_time());
  testing::TempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> hooked_;
};

TEST(LineFormat, TargetLevelAndPaddedUtcTime) {
  struct Case {
    std::string_view target;
    Level level;
    std::string expected;
  };
  using namespace std::chrono;
  // Single-digit fields show the zero padding, and the 999 ms show that fractions are cut, not
  // rounded: the second stays 03.
  const auto early = sys_days{year{2007} / January / 5} + 1h + 2min + 3s + 999ms;
  // The "tolvex_desktop::" prefix is dropped only when something follows it. The bare name, the
  // name with nothing after the colons and the longer "tolvex_desktopx" stay whole.
  const std::vector<Case> cases = {
      {"tolvex_desktop::shared::updater", Level::Warn, "[2025-03-02][09:05:07][shared::updater][WARN] m"},
      {"tolvex_desktop", Level::Info, "[2025-03-02][09:05:07][tolvex_desktop][INFO] m"},
      {"tolvex_desktop::windows", Level::Error, "[2025-03-02][09:05:07][windows][ERROR] m"},
      {"tolvex_desktop::", Level::Debug, "[2025-03-02][09:05:07][tolvex_desktop::][DEBUG] m"},
      {"tolvex_desktopx::a", Level::Trace, "[2025-03-02][09:05:07][tolvex_desktopx::a][TRACE] m"},
      {"webview", Level::Trace, "[2025-03-02][09:05:07][webview][TRACE] m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(format_line(c.target, c.level, "m", example_time()), c.expected);
  }
  EXPECT_EQ(format_line("x", Level::Info, "[Tag] a b", early), "[2007-01-05][01:02:03][x][INFO] [Tag] a b");
}

TEST(TargetLevels, SubTargetsAndLongestMatch) {
  struct Case {
    std::string_view target;
    Level expected;
  };
  const auto defaults = default_target_levels();
  // A target matches an entry when it is equal to it or continues it with "::". So
  // "tolvex_desktopx" and "web" match nothing and get the fallback, Info.
  for (const Case& c : std::vector<Case>{{"tolvex_desktop", Level::Trace},
                                         {"tolvex_desktop::services::upload_queue", Level::Trace},
                                         {"tolvex_desktopx", Level::Info},
                                         {"webview", Level::Trace},
                                         {"webview::console", Level::Trace},
                                         {"web", Level::Info},
                                         {"other_library", Level::Info}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(threshold_for(defaults, Level::Info, c.target), c.expected);
  }
  // The entries are out of length order, so neither the first nor the last match gives the right
  // answers. "a::b::x" matches "a" and "a::b" and takes Off from the longer; "a::b::c::d" matches
  // all three and takes Trace. "a::bc" matches only "a", and "ab" falls back to Debug.
  const std::vector<TargetLevel> custom = {{"a::b::c", Level::Trace}, {"a", Level::Warn}, {"a::b", Level::Off}};
  for (const Case& c : std::vector<Case>{{"a", Level::Warn},
                                         {"a::x", Level::Warn},
                                         {"a::b", Level::Off},
                                         {"a::bc", Level::Warn},
                                         {"a::b::x", Level::Off},
                                         {"a::b::c::d", Level::Trace},
                                         {"ab", Level::Debug}}) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(threshold_for(custom, Level::Debug, c.target), c.expected);
  }
}

TEST_F(LoggerTest, WritesSameLinesToFileAndHookByLevel) {
  start();
  info("tolvex_desktop::shared::updater", "[updater] version {}", "1.2.3");
  trace("tolvex_desktop", "root {}", 1);
  debug("other_library", "dropped");
  warn("other_library", "kept {:03}", 7);
  trace("webview", "from ui");
  // Off is a threshold, not a level to log at, so this is dropped even for a target that lets
  // Trace through. With the debug line below Info also dropped, six calls leave four lines.
  at(Level::Off, "tolvex_desktop", "never");
  const std::vector<std::string> expected = {
      "[2025-03-02][09:05:07][shared::updater][INFO] [updater] version 1.2.3",
      "[2025-03-02][09:05:07][tolvex_desktop][TRACE] root 1",
      "[2025-03-02][09:05:07][other_library][WARN] kept 007",
      "[2025-03-02][09:05:07][webview][TRACE] from ui",
  };
  EXPECT_EQ(file_lines(), expected);
  EXPECT_EQ(hooked(), expected);
  EXPECT_FALSE(enabled("other_library", Level::Debug));
  EXPECT_TRUE(enabled("tolvex_desktop::x", Level::Trace));
}

// Standard output into a pipe is buffered in blocks by the C library; each line must still
// reach the reader as it is logged.
TEST_F(LoggerTest, EachLineReachesStandardOutputAsItIsLogged) {
  ASSERT_TRUE(init({.log_dir = dir_.path(), .stdout_output = true}));
  int ends[2];
  // Without O_NONBLOCK the read below would hang when no line has arrived; with it the read
  // returns -1 and the test fails with a message.
  ASSERT_EQ(::pipe2(ends, O_NONBLOCK), 0);
  // Empties what is already buffered into the real output, so that it doesn't end up in the pipe.
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  ::dup2(ends[1], STDOUT_FILENO);
  info("tolvex_desktop", "first line");
  char text[256] = {};
  // Reads right after the call, with no flush in between. One byte is left unread so that the
  // zero-filled buffer stays terminated.
  const auto got = ::read(ends[0], text, sizeof text - 1);
  ::dup2(saved, STDOUT_FILENO);
  // The real output is back and the descriptors are closed before the assertions, so a failure is
  // reported in the usual place and leaks nothing.
  for (int fd : {saved, ends[0], ends[1]}) ::close(fd);
  ASSERT_GT(got, 0) << "the line stayed in the output's buffer";
  EXPECT_THAT(std::string(text), ::testing::EndsWith("[tolvex_desktop][INFO] first line\n"));
}

TEST_F(LoggerTest, TargetSetOffNeverWrites) {
  // Off silences "audio" and its sub-target even for errors, and "net::ws" takes Warn from "net",
  // which drops its info line. One of the four calls gets through.
  ASSERT_TRUE(init({.log_dir = dir_.path(),
                    .stdout_output = false,
                    .target_levels = {{"audio", Level::Off}, {"net", Level::Warn}}}));
  error("audio", "a");
  error("audio::low", "b");
  info("net::ws", "c");
  error("net::ws", "d");
  EXPECT_THAT(file_lines(), ElementsAre("[2025-03-02][09:05:07][net::ws][ERROR] d"));
}

TEST_F(LoggerTest, LineLoggedFromHookIsNotFedBack) {
  start();
  std::atomic<int> calls = 0;
  set_webview_hook([&](const HookLine& line) {
    ++calls;
    EXPECT_EQ(line.level, Level::Info);
    EXPECT_EQ(line.target, "tolvex_desktop::a");
    // This line must reach the file but not the hook; feeding it back would call the hook again
    // without end. The file order also shows that the outer line is written before the hook runs.
    info("tolvex_desktop::hook", "inner");
  });
  info("tolvex_desktop::a", "outer");
  EXPECT_EQ(calls.load(), 1);
  EXPECT_THAT(file_lines(), ElementsAre("[2025-03-02][09:05:07][a][INFO] outer",
                                        "[2025-03-02][09:05:07][hook][INFO] inner"));
}

TEST_F(LoggerTest, ReplacingTheHookWaitsForItsCallsUnderWay) {
  // What the hook refers to may go away as soon as the replacement returns,
  // so a call under way on another thread must have ended by then.
  start();
  std::atomic<bool> entered = false;
  std::atomic<bool> replaced = false;
  std::atomic<bool> replaced_during_call = false;
  // The hook stays in its call for up to 200 ms, watching for the replacement to return. If
  // set_webview_hook waits, replaced is set only after this call has ended, and the recorded
  // result is false.
  set_webview_hook([&](const HookLine&) {
    entered = true;
    // Gives a replacement that does not wait the time to return.
    replaced_during_call = tolvex::testing::eventually([&] { return replaced.load(); }, 200ms);
  });
  std::thread logging([] { info("tolvex_desktop", "late line"); });
  // The replacement must start while the hook is running; otherwise there would be no call to wait
  // for and the test would prove nothing.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return entered.load(); }));
  set_webview_hook({});
  replaced = true;
  logging.join();
  EXPECT_FALSE(replaced_during_call.load());

  // A hook may replace itself from its own call.
  set_webview_hook([](const HookLine&) { set_webview_hook({}); });
  // Returning at all is the check: a replacement that waited for the call it is made from would
  // never finish.
  info("tolvex_desktop", "replaces itself");
}

TEST_F(LoggerTest, NothingIsWrittenWithoutLogger) {
  info("tolvex_desktop", "before init");
  start();
  shutdown();
  // The hook from start is still set here, so the empty list shows that shutdown stops hook
  // delivery as well as file output. The line logged before init isn't kept for later either.
  info("tolvex_desktop", "after shutdown");
  EXPECT_FALSE(enabled("tolvex_desktop", Level::Error));
  EXPECT_THAT(file_lines(), IsEmpty());
  EXPECT_THAT(hooked(), IsEmpty());
}

TEST_F(LoggerTest, ExistingFileIsAppendedTo) {
  start();
  info("x", "one");
  // Calling init again without shutdown replaces the running logger, and the file is opened for
  // appending, so the first line survives.
  ASSERT_TRUE(init({.log_dir = dir_.path(), .stdout_output = false}));
  info("x", "two");
  EXPECT_THAT(file_lines(), ElementsAre("[2025-03-02][09:05:07][x][INFO] one", "[2025-03-02][09:05:07][x][INFO] two"));
}

TEST_F(LoggerTest, TheLogAndTheFoldersMadeForItArePrivate) {
  namespace fs = std::filesystem;
  // Neither level exists yet, so init has to create both, and both are checked. Masking with
  // perms::all leaves out special bits such as an inherited set-group-ID.
  const fs::path logs = dir_.path() / "state" / "logs";
  ASSERT_TRUE(init({.log_dir = logs, .stdout_output = false}));
  info("x", "one");
  EXPECT_EQ(fs::status(dir_.path() / "state").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
  for (const auto& entry : fs::directory_iterator(logs)) {
    SCOPED_TRACE(entry.path().string());
    EXPECT_EQ(entry.status().permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  // A log file left readable by an earlier run is made private too.
  fs::permissions(logs / "Tolvex.log", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                           fs::perms::others_read);
  ASSERT_TRUE(init({.log_dir = logs, .stdout_output = false}));
  EXPECT_EQ(fs::status(logs / "Tolvex.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(LoggerTest, InitFailsWhenFolderCannotBeCreated) {
  // A regular file in the middle of the path makes creation fail for every user, which missing
  // permissions wouldn't do for root.
  std::ofstream(dir_.path() / "file") << "x";
  const auto result = init({.log_dir = dir_.path() / "file" / "logs", .stdout_output = false});
  ASSERT_FALSE(result);
  EXPECT_THAT(result.error().message(), ::testing::StartsWith("failed to create log folder "));
}

// Each line below is 37 bytes with its newline.
constexpr std::string_view kLine = "[2025-03-02][09:05:07][x][INFO] 0000";
// The sizes in the rotation tests hold only for target "x", level INFO and four-character
// messages: 12 + 10 + 3 + 6 + 1 + 4 = 36, plus the newline.
constexpr std::uint64_t kLineBytes = kLine.size() + 1;

TEST_F(LoggerTest, RotatesWhenFileReachesExactlyMaxSize) {
  // The limit is 111 bytes. Two lines make 74 and stay; the third makes exactly 111, and the file
  // is rotated right after that write, leaving an empty Tolvex.log.
  start(3 * kLineBytes);
  for (int i = 0; i < 2; ++i) info("x", "{:04}", i);
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("Tolvex.log"));
  info("x", "{:04}", 2);
  // Local time of the rotation is five hours behind the UTC time in the lines.
  EXPECT_THAT(names_in(dir_.path()), UnorderedElementsAre("Tolvex.log", "2025-03-02_04-05-07_Tolvex.log"));
  EXPECT_EQ(fs::file_size(dir_.path() / "2025-03-02_04-05-07_Tolvex.log"), 3 * kLineBytes);
  EXPECT_THAT(file_lines(), IsEmpty());
  info("x", "{:04}", 3);
  EXPECT_THAT(file_lines(), ElementsAre("[2025-03-02][09:05:07][x][INFO] 0003"));
}

// The programs the process starts (the web view's sandboxed processes among
// them) get no handle on the log, before and after a rotation reopens it.
TEST_F(LoggerTest, TheLogFileIsNotInheritedByStartedPrograms) {
  start(3 * kLineBytes);
  // Collects the close-on-exec flag of each descriptor this process has open on the current log
  // path. Expecting exactly one true therefore also checks that there is a single handle.
  const auto held = [this] {
    std::vector<bool> close_on_exec;
    for (const auto& file : testing::open_files()) {
      if (file.target == (dir_.path() / "Tolvex.log").string()) close_on_exec.push_back(file.close_on_exec);
    }
    return close_on_exec;
  };
  info("x", "{:04}", 0);
  EXPECT_THAT(held(), ElementsAre(true));
  for (int i = 1; i < 4; ++i) info("x", "{:04}", i);
  ASSERT_THAT(names_in(dir_.path()), UnorderedElementsAre("Tolvex.log", "2025-03-02_04-05-07_Tolvex.log"));
  EXPECT_THAT(held(), ElementsAre(true));
}

TEST_F(LoggerTest, FileOneByteBelowMaxIsNotRotated) {
  // With a limit of 112, three lines (111 bytes) stay. The fourth is written whole before the size
  // is compared, so the rotated file has 148 bytes.
  start(3 * kLineBytes + 1);
  for (int i = 0; i < 3; ++i) info("x", "{:04}", i);
  EXPECT_THAT(names_in(dir_.path()), ElementsAre("Tolvex.log"));
  info("x", "{:04}", 3);  // a line crossing the limit ends up in the rotated file
  EXPECT_EQ(fs::file_size(dir_.path() / "2025-03-02_04-05-07_Tolvex.log"), 4 * kLineBytes);
}

TEST_F(LoggerTest, SameSecondRotationsGetSuffixAndOnlyTwoNewestRemain) {
  // The limit equals one line, so each line causes a rotation of its own.
  start(kLineBytes);
  info("x", "0000");
  info("x", "0001");
  EXPECT_THAT(names_in(dir_.path()),
              UnorderedElementsAre("Tolvex.log", "2025-03-02_04-05-07_Tolvex.log", "2025-03-02_04-05-07_1_Tolvex.log"));
  info("x", "0002");
  EXPECT_THAT(names_in(dir_.path()), UnorderedElementsAre("Tolvex.log", "2025-03-02_04-05-07_1_Tolvex.log",
                                                          "2025-03-02_04-05-07_2_Tolvex.log"));
  clock_->advance(1s);
  // This name isn't that of a rotated log, so it is neither counted among the two kept files nor
  // removed.
  std::ofstream(dir_.path() / "unrelated.log") << "kept";
  info("x", "0003");
  EXPECT_THAT(names_in(dir_.path()), UnorderedElementsAre("Tolvex.log", "unrelated.log", "2025-03-02_04-05-07_2_Tolvex.log",
                                                          "2025-03-02_04-05-08_Tolvex.log"));
  EXPECT_EQ(read_all(dir_.path() / "2025-03-02_04-05-07_2_Tolvex.log"), "[2025-03-02][09:05:07][x][INFO] 0002\n");
  EXPECT_EQ(read_all(dir_.path() / "2025-03-02_04-05-08_Tolvex.log"), "[2025-03-02][09:05:08][x][INFO] 0003\n");
}

// A clock set back gives a newer rotated file an older name: pruning follows
// the order of rotation, never the names.
TEST_F(LoggerTest, PruningFollowsTheOrderOfRotationNotTheNames) {
  start(kLineBytes);
  info("x", "0000");  // rotated as 04-05-07 local
  clock_->advance(-1h);
  info("x", "0001");  // 03-05-07
  clock_->advance(30min);
  info("x", "0002");  // 03-35-07
  // The file removed is 04-05-07, rotated first but last by name. Sorting by name would have
  // removed 03-05-07 instead.
  EXPECT_THAT(names_in(dir_.path()), UnorderedElementsAre("Tolvex.log", "2025-03-02_03-05-07_Tolvex.log",
                                                          "2025-03-02_03-35-07_Tolvex.log"));
  EXPECT_EQ(read_all(dir_.path() / "2025-03-02_03-05-07_Tolvex.log"), "[2025-03-02][08:05:07][x][INFO] 0001\n");
}

// Files an earlier run rotated under a clock far ahead (later names and later
// modification times) never push out the file just rotated.
TEST_F(LoggerTest, TheNewestRotatedFileIsNeverRemoved) {
  for (const char* name : {"2030-01-01_00-00-00_Tolvex.log", "2030-01-02_00-00-00_Tolvex.log"}) {
    // The stream is closed at the end of this statement, so its write can't overwrite the
    // modification time set next.
    std::ofstream(dir_.path() / name) << "from a clock far ahead\n";
    fs::last_write_time(dir_.path() / name, fs::last_write_time(dir_.path() / name) + 48h);
  }
  start(kLineBytes);
  info("x", "0000");
  EXPECT_THAT(names_in(dir_.path()), UnorderedElementsAre("Tolvex.log", "2030-01-02_00-00-00_Tolvex.log",
                                                          "2025-03-02_04-05-07_Tolvex.log"));
  info("x", "0001");  // rotated within the same second
  // The second rotation pushes out the remaining 2030 file, not the one made a moment earlier in
  // the same second.
  EXPECT_THAT(names_in(dir_.path()), UnorderedElementsAre("Tolvex.log", "2025-03-02_04-05-07_Tolvex.log",
                                                          "2025-03-02_04-05-07_1_Tolvex.log"));
}

TEST_F(LoggerTest, FullFileLeftByEarlierRunIsRotatedFirst) {
  std::ofstream(dir_.path() / "Tolvex.log") << std::string(kLineBytes + 1, 'o');
  // The old file has 38 bytes, exactly the limit, so it is rotated before the first line is added
  // and holds nothing but its own text. The new 37-byte line stays below the limit and remains in
  // Tolvex.log.
  start(kLineBytes + 1);
  info("x", "0000");
  EXPECT_EQ(read_all(dir_.path() / "2025-03-02_04-05-07_Tolvex.log"), std::string(kLineBytes + 1, 'o'));
  EXPECT_THAT(file_lines(), ElementsAre("[2025-03-02][09:05:07][x][INFO] 0000"));
}

TEST_F(LoggerTest, ConcurrentWritersProduceWholeLines) {
  // 1600 lines of 37 bytes make 59200, over the limit of 37000, so one rotation happens while the
  // threads write. A single rotated file is within the two that are kept, so no line is lost and
  // both files are counted together.
  start(1000 * kLineBytes);
  constexpr int kThreads = 8;
  constexpr int kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // One digit for the thread and three for the index keep the message at four characters.
      for (int i = 0; i < kLines; ++i) info("x", "{}{:03}", t, i);
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<std::string> all;
  for (const auto& name : names_in(dir_.path())) {
    for (auto& line : lines_of(read_all(dir_.path() / name))) all.push_back(std::move(line));
  }
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : all) ASSERT_THAT(line, ::testing::MatchesRegex(R"(\[2025-03-02\]\[09:05:07\]\[x\]\[INFO\] [0-7][0-9]{3})"));
  EXPECT_EQ(hooked().size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tolvex::log
