/*
 * Checks the path of a log line from the page or the program to the log file, the log event and
 * the plugin command. Tests that read the file start logging in a temporary folder, write, flush,
 * read the file back and then shut logging down, since the log is shared by the whole process.
 * Page text arrives with a numeric level, which is checked before anything is written. The
 * environment rule for the log filter is tested through callbacks over a map, so the real
 * environment stays untouched.
 */
#include "core/logging.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "fakes.h"
#include "host/events.h"

namespace tolvex::core {
namespace {

using host::Answer;
using host::testing::eventually;

platform::Folders folders_in(const std::filesystem::path& root) {
  platform::Folders f;
  f.data = root / "data";
  f.logs = root / "logs";
  return f;
}

// A target below a listed one shares its level: pulse::simple is Off just as pulse is.
TEST(Logging, LevelsOfTheProgramAndItsLibraries) {
  auto config = log_plugin_config(folders_in("/x"));
  EXPECT_EQ(config.log_dir, std::filesystem::path("/x/logs"));
  EXPECT_EQ(config.max_file_size_bytes, 50'000'000u);
  struct Case {
    const char* target;
    log::Level level;
  };
  const Case cases[] = {
      {"tolvex_desktop", log::Level::Trace},        {"tolvex_desktop::shared", log::Level::Trace},
      {"webview", log::Level::Trace},               {"websocket", log::Level::Warn},
      {"websocket_tls", log::Level::Warn},          {"pulse", log::Level::Off},
      {"pulse::simple", log::Level::Off},           {"hyperx", log::Level::Info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    EXPECT_EQ(log::threshold_for(config.target_levels, config.default_level, c.target), c.level);
  }
}

TEST(Logging, WebViewLinesReachTheFileAndTheLogEvent) {
  tolvex::testing::TempDir dir;
  auto folders = folders_in(dir.path());
  ASSERT_TRUE(init_logging(folders));

  host::testing::HostHarness h;
  // Events can arrive on another thread, so the listener and the checks both take this lock around
  // the payloads.
  std::mutex mutex;
  std::vector<std::string> payloads;
  ASSERT_TRUE(h.app().events().listen(kLogEvent, [&](const host::Event& e) {
    std::lock_guard lock(mutex);
    payloads.push_back(e.payload);
  }));
  attach_webview_output(h.app().events());
  // Page levels are numbers: 2 is written as DEBUG, 3 as INFO and 4 as WARN, while 0 and 7 are
  // refused.
  ASSERT_TRUE(log_from_webview(2, "page says hi"));
  log::debug("some_library", "not written");
  log::warn("some_library", "written");
  EXPECT_EQ(log_from_webview(7, "x").error().message(), "invalid log level 7");
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mutex);
    // Two payloads are the page's line and the library's warning. The library's debug line is
    // below its threshold and the level 7 call is refused, so neither adds one.
    return payloads.size() == 2;
  }));
  // Ends the forwarding while the harness that owns the events still exists.
  detach_webview_output();
  {
    std::lock_guard lock(mutex);
    // The message holds the whole formatted line, from its opening bracket to the text, without
    // the line end that the file has.
    EXPECT_NE(payloads[0].find(R"("level":2,"message":"[)"), std::string::npos) << payloads[0];
    EXPECT_NE(payloads[0].find(R"([webview][DEBUG] page says hi"})"), std::string::npos) << payloads[0];
  }
  // Lines still buffered would be absent from the file read next.
  log::flush();
  auto file = platform::read_file(folders.logs / log::kLogFileName);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("][webview][DEBUG] page says hi\n"), std::string::npos);
  EXPECT_NE(file->find("][some_library][WARN] written\n"), std::string::npos);
  EXPECT_EQ(file->find("not written"), std::string::npos);
  log::shutdown();
}

// Page text cannot start a line of its own in the log.
TEST(Logging, ControlCharactersInPageTextAreEscaped) {
  tolvex::testing::TempDir dir;
  auto folders = folders_in(dir.path());
  ASSERT_TRUE(init_logging(folders));
  // Has the shape of a real log line, so it would pass for one if it began a line.
  const std::string forged = "[2025-03-02][09:05:07][shared::updater][ERROR] Update install failed";
  // The literal is split after \x85 because the "e" of "end" is a hex digit and would be read as
  // part of the escape.
  ASSERT_TRUE(log_from_webview(3, "hi\n" + forged + "\r\x1b[31m\tred\x7f\xC2\x85" "end \xC3\xA9\\n"));
  log::flush();
  auto file = platform::read_file(folders.logs / log::kLogFileName);
  ASSERT_TRUE(file);
  EXPECT_NE(file->find("][webview][INFO] hi\\n" + forged + "\\r\\u001b[31m\\tred\\u007f\\u0085end \xC3\xA9\\n\n"),
            std::string::npos)
      << *file;
  EXPECT_EQ(file->find("\n" + forged), std::string::npos);
  log::shutdown();
}

// An absent or readable value is replaced by the default filter, so "debug" does not survive. A
// value that is not UTF-8 is left alone and still counts as success; only a refused set is an
// error.
TEST(Logging, LogFilterVariable) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    bool set_works;
    std::optional<std::string> after;
    bool ok;
  };
  const std::string filter(log::kDefaultLogFilter);
  const Case cases[] = {
      {"absent", std::nullopt, true, filter, true},
      {"valid text", "debug", true, filter, true},
      {"not UTF-8", std::string("de\xff"), true, std::string("de\xff"), true},
      {"refused", std::nullopt, false, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The transparent comparison lets find take a string_view without building a string.
    std::map<std::string, std::string, std::less<>> env;
    if (c.before) env[std::string(log::kLogFilterVariable)] = *c.before;
    auto r = apply_log_filter_variable(
        [&](std::string_view n) -> std::optional<std::string> {
          auto it = env.find(n);
          if (it == env.end()) return std::nullopt;
          return it->second;
        },
        [&](std::string_view n, std::string_view v) {
          if (!c.set_works) return false;
          env[std::string(n)] = std::string(v);
          return true;
        });
    EXPECT_EQ(r.has_value(), c.ok);
    auto it = env.find(log::kLogFilterVariable);
    EXPECT_EQ(it == env.end() ? std::nullopt : std::optional(it->second), c.after);
  }
}

struct LoggingPluginTest : testing::CoreFixture {
  void SetUp() override {
    ASSERT_TRUE(app.plugins().add(logging_plugin()));
    harness.start();
  }
};

// A page's call through the plugin ends in the same webview line as a direct one, and a bad level
// comes back as the command's error.
TEST_F(LoggingPluginTest, LoggingPluginCommand) {
  EXPECT_EQ(harness.call("plugin:log|log", R"({"level":4,"message":"from the page","location":"f@x:1:2"})"),
            Answer::null());
  EXPECT_EQ(logs.count("from the page"), 1u);
  auto lines = logs.lines();
  EXPECT_NE(lines.back().find("[webview][WARN] from the page"), std::string::npos);
  EXPECT_EQ(harness.call("plugin:log|log", R"({"level":0,"message":"x"})"), Answer::error("invalid log level 0"));
}

}  // namespace
}  // namespace tolvex::core
