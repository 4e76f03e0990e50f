// Log packaging: which files go into the archive (read back with unzip), the
// errors, and the archive's name.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include "background/support_logs.h"
#include "host/service_registry.h"
#include "platform/linux/files.h"
#include "runtime/executor.h"
#include "platform/files.h"
#include "support/child_process.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tolvex::background {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The ASSERT needs a function returning void, and on failure it leaves only this helper: the test
// is marked failed but carries on.
void write(const fs::path& path, std::string_view bytes) {
  ASSERT_TRUE(platform::write_file_atomic(path, bytes).has_value()) << path;
}

// What `unzip -l` lists for `archive`, written to a file first.
std::string unzip_listing(const testing::TempDir& dir, const std::string& archive) {
  const fs::path zip = dir.path() / "out.zip";
  EXPECT_TRUE(platform::write_file_atomic(zip, archive).has_value());
  const fs::path listing = dir.path() / "listing.txt";
  testing::ChildProcess unzip({"/usr/bin/unzip", "-l", zip.string()}, {"PATH=/usr/bin:/bin", "TZ=UTC"}, listing);
  EXPECT_EQ(unzip.wait_exit(), std::optional<int>(0));
  return platform::read_file(listing).value_or("");
}

// The local time `back` before now as the log stem form.
std::string stem_before(std::chrono::system_clock::time_point now, std::chrono::seconds back) {
  const std::time_t t = std::chrono::system_clock::to_time_t(now - back);
  std::tm local{};
  localtime_r(&t, &local);
  char text[32];
  return std::string(text, std::strftime(text, sizeof text, "%Y-%m-%d_%H-%M-%S", &local));
}

// On an error the test is marked failed and gets an empty result, so its later checks still run
// instead of std::get throwing.
PackagedLogs packed(const PackageResult& result) {
  if (const auto* error = std::get_if<SupportTicketError>(&result)) {
    ADD_FAILURE() << error->display_text();
    return {};
  }
  return std::get<PackagedLogs>(result);
}

// The fixed now, 2025-03-04 10:00 UTC, puts the five-day limit at 27 February 10:00. The old log's
// stem lies a day before that and the recent one's a day after, so neither sits on the boundary.
TEST(SupportLogs, TheDayLimitLeavesOutOnlyOldDatedLogs) {
  testing::TempDir logs;
  testing::TempDir work;
  const auto now = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4)) + 10h;
  const std::string old_dated = stem_before(now, 6 * 24h);
  const std::string recent_dated = stem_before(now, 4 * 24h);
  write(logs.path() / (old_dated + ".log"), "old\n");
  write(logs.path() / (recent_dated + "_tolvex.log"), "recent\n");
  // The date doesn't open the name, so this log counts as undated and the day limit leaves it in,
  // however old the date looks.
  write(logs.path() / "app_2020-01-01_00-00-00.log", "undated prefix\n");
  // Covers two edges at once: the extension matches in any case, and an empty log is still packed.
  write(logs.path() / "UPPER.LOG", "");
  write(logs.path() / "notes.txt", "not a log");
  write(logs.path() / "rotated.log.1", "not a log");
  write(logs.path() / "many.logs", "not a log");
  write(logs.path() / "log", "no extension");
  // A modification time outside the ZIP years is stamped with the packing's start.
  const fs::path ancient = logs.path() / "ancient.log";
  // The name has no date, so the log is kept under the five-day limit although its modification
  // time is decades old: the limit goes by the name, not by the file's time.
  write(ancient, "1970");
  // ZIP time stamps begin in 1980, so 1975 can't be stored as it is.
  const std::chrono::sys_seconds in_1975 = std::chrono::sys_days(std::chrono::year(1975) / 1 / 1);
  fs::last_write_time(ancient, fs::file_time_type::clock::from_sys(in_1975));

  testing::LogCapture log;
  const auto five_days = packed(package_logs(logs.path(), 5, now));
  // The four are the recent dated log, the one with the app_ prefix, UPPER.LOG and ancient.log.
  EXPECT_EQ(five_days.files, 4u);
  const std::string listing = unzip_listing(work, five_days.bytes);
  EXPECT_EQ(listing.find(old_dated + ".log"), std::string::npos) << listing;
  for (const std::string& name : {recent_dated + "_tolvex.log", std::string("app_2020-01-01_00-00-00.log"),
                                 std::string("UPPER.LOG"), std::string("ancient.log")}) {
    EXPECT_NE(listing.find(name), std::string::npos) << name << "\n" << listing;
  }
  // The file called just "log" is missing from this list because its name is part of the other
  // entries' names and would always be found; the count of four covers it.
  for (const std::string_view name : {"notes.txt", "rotated.log.1", "many.logs"}) {
    EXPECT_EQ(listing.find(name), std::string::npos) << name << "\n" << listing;
  }
  // unzip shows the stamps as stored (UTC): the ancient file carries the start.
  EXPECT_NE(listing.find("2025-03-04 10:00   ancient.log"), std::string::npos) << listing;
  EXPECT_EQ(log.count("Packaged 4 log files into ZIP (" + std::to_string(five_days.bytes.size()) + " bytes)"), 1u);

  // Without a limit every log is packed.
  EXPECT_EQ(packed(package_logs(logs.path(), std::nullopt, now)).files, 5u);
}

TEST(SupportLogs, FailuresNameTheFolderOrTheFile) {
  testing::TempDir logs;
  // The first pass sees an empty folder, the second one holding only a text file; both must give
  // the same error.
  for (bool with_other_file : {false, true}) {
    if (with_other_file) write(logs.path() / "only.txt", "x");
    auto none = package_logs(logs.path(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<SupportTicketError>(none));
    EXPECT_EQ(std::get<SupportTicketError>(none).display_text(), "no .log files found in " + logs.path().string());
  }

  auto missing = package_logs(logs.path() / "absent", std::nullopt);
  ASSERT_TRUE(std::holds_alternative<SupportTicketError>(missing));
  // Only the start is compared, as the system's own reason follows the colon.
  EXPECT_TRUE(std::get<SupportTicketError>(missing).display_text().starts_with(
      "failed to read log directory " + (logs.path() / "absent").string() + ": "));

  if (geteuid() != 0) {  // root reads any file
    const fs::path locked = logs.path() / "locked.log";
    write(locked, "secret");
    // With no permission bits left the file can't be opened. One unreadable log fails the whole
    // packaging with its path in the error, rather than being left out of the archive unnoticed.
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    auto unreadable = package_logs(logs.path(), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<SupportTicketError>(unreadable));
    EXPECT_EQ(std::get<SupportTicketError>(unreadable).display_text(),
              "failed to read " + locked.string() + ": Permission denied");
  }
}

TEST(SupportLogs, TheArchiveNameJoinsTheLocalDateTheUserAndTheKind) {
  ASSERT_EQ(setenv("TZ", "Europe/Berlin", 1), 0);
  // Makes the C library read TZ again; localtime_r alone isn't required to notice the change.
  tzset();
  // 23:30 UTC on 3 March is already 4 March in Berlin.
  const auto late = std::chrono::system_clock::time_point(std::chrono::sys_days(std::chrono::year(2025) / 3 / 3)) +
                    23h + 30min;
  EXPECT_EQ(log_archive_name("logs", std::nullopt, late), "2025-03-04-logs.zip");
  EXPECT_EQ(log_archive_name("logs", std::string("42"), late), "2025-03-04-42-logs.zip");
  EXPECT_EQ(log_archive_name("crash_logs", std::string("42"), late), "2025-03-04-42-crash_logs.zip");
  // TZ belongs to the whole process, so it is removed and read again here; otherwise later tests
  // would go on computing local times for Berlin.
  ASSERT_EQ(unsetenv("TZ"), 0);
  tzset();
}

// The commands' packager: the support archive written into the log folder
// (replaced whole by a later one), the crash archive kept in memory, and the
// folder's resolution failure as the answer.
TEST(SupportLogs, ThePackagerWritesTheSupportArchiveIntoTheLogFolderAndHandsTheCrashOneOver) {
  testing::TempDir dir;
  testing::LogCapture log;
  runtime::Runtime rt;
  host::Registry registry;  // no signed-in user
  write(dir.path() / "Tolvex.log", "a line\n");
  SupportLogPackager packager(rt, dir.path(), platform::linux_impl::posix_files(), registry);

  // Nobody is signed in, so the name has no user part. Both runs below write to this same name.
  const std::string name = log_archive_name("logs", std::nullopt);
  {
    // Two layers are checked: the outer one comes from block_on, the inner one is the packager's
    // own answer.
    auto packed = rt.block_on(packager.package_logs());
    ASSERT_TRUE(packed.has_value() && packed->has_value());
  }
  // Different content for the second run, which has to replace the archive the first one left
  // under the same name.
  write(dir.path() / "Tolvex.log", "a longer line\n");
  {
    auto packed = rt.block_on(packager.package_logs());
    ASSERT_TRUE(packed.has_value() && packed->has_value());
  }
  auto written = platform::read_file(dir.path() / name);
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(unzip_listing(dir, *written).find("Tolvex.log"), std::string::npos);
  std::size_t wrote = 0;
  for (const auto& line : log.lines()) {
    // The archive's size stands in the middle of the line and isn't known here, so the line is
    // matched by the text on both sides of it. Two matches mean one line for each run.
    if (line.find("] Wrote " + name + " (") != std::string::npos &&
        line.ends_with(" bytes) to " + (dir.path() / name).string())) {
      ++wrote;
    }
  }
  EXPECT_EQ(wrote, 2u);

  // By now the folder also holds the support archive and the helper's files, none of which ends in
  // .log.
  auto crash = rt.block_on(packager.log_archive(core::LogArchiveKind::crash));
  ASSERT_TRUE(crash.has_value());
  ASSERT_TRUE(crash->has_value()) << crash->error().message();
  EXPECT_EQ((*crash)->name, log_archive_name("crash_logs", std::nullopt));
  EXPECT_NE(unzip_listing(dir, (*crash)->bytes).find("Tolvex.log"), std::string::npos);

  // The folder's error is handed over at construction but surfaces only when packaging is asked
  // for, as the inner result and with the packager's own words in front.
  SupportLogPackager unresolved(rt, std::unexpected(Error("HOME is not set")), platform::linux_impl::posix_files(),
                                registry);
  auto refused = rt.block_on(unresolved.package_logs());
  ASSERT_TRUE(refused.has_value());
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().message(), "failed to resolve log directory: HOME is not set");
}

}  // namespace
}  // namespace tolvex::background
