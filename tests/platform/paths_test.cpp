/*
 * Checks how the application's folders are derived from environment variables and how the private
 * runtime folder is created or refused. The derivation takes a lookup function and a user id, so
 * the tables below feed it made-up environments without touching the real one; a single test uses
 * the process environment. The runtime folder tests work on real directories and take a different
 * route when run as root.
 */
#include "platform/paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// The returned function refers to env and does not copy it, so the map must outlive it. A variable
// set to "" comes back as an empty string and an unset one as nullopt, which lets the cases tell
// the two apart. The map's std::less<> allows a search by string_view without building a string.
EnvLookup lookup(const Env& env) {
  return [&env](std::string_view name) -> std::optional<std::string> {
    if (auto it = env.find(name); it != env.end()) return it->second;
    return std::nullopt;
  };
}

TEST(ResolveFolders, XdgAndTolvexHomeRules) {
  struct Case {
    std::string name;
    Env env;
    Folders expected;
  };
  const std::vector<Case> cases = {
      {"defaults under HOME",
       {{"HOME", "/home/u"}},
       {"/home/u/.local/share/com.tolvex.desktop", "/home/u/.local/state/com.tolvex.desktop/logs",
        "/tmp/tolvex-1000", "/home/u/.config/autostart", "/home/u/.local/share/applications", "/home/u"}},
      {"XDG variables",
       {{"HOME", "/home/u"},
        {"XDG_DATA_HOME", "/d"},
        {"XDG_STATE_HOME", "/s"},
        {"XDG_CONFIG_HOME", "/c"},
        {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {"/d/com.tolvex.desktop", "/s/com.tolvex.desktop/logs", "/run/user/1000/com.tolvex.desktop", "/c/autostart",
        "/d/applications", "/home/u"}},
      {"empty and relative XDG variables are ignored",
       {{"HOME", "/home/u"},
        {"XDG_DATA_HOME", ""},
        {"XDG_STATE_HOME", "rel"},
        {"XDG_CONFIG_HOME", "./c"},
        {"XDG_RUNTIME_DIR", ""}},
       {"/home/u/.local/share/com.tolvex.desktop", "/home/u/.local/state/com.tolvex.desktop/logs",
        "/tmp/tolvex-1000", "/home/u/.config/autostart", "/home/u/.local/share/applications", "/home/u"}},
      {"TOLVEX_HOME wins over XDG and holds the profile folder too",
       {{"HOME", "/home/u"}, {"TOLVEX_HOME", "/inst"}, {"XDG_DATA_HOME", "/d"}, {"XDG_RUNTIME_DIR", "/run/user/1000"}},
       {"/inst/data", "/inst/logs", "/inst/run", "/inst/config/autostart", "/inst/applications", "/inst/home"}},
      {"empty TOLVEX_HOME counts as unset",
       {{"HOME", "/home/u"}, {"TOLVEX_HOME", ""}, {"XDG_CONFIG_HOME", "/c"}},
       {"/home/u/.local/share/com.tolvex.desktop", "/home/u/.local/state/com.tolvex.desktop/logs",
        "/tmp/tolvex-1000", "/c/autostart", "/home/u/.local/share/applications", "/home/u"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The user id shows only in the fallback: with no usable XDG_RUNTIME_DIR, 1000 gives
    // /tmp/tolvex-1000.
    const auto folders = resolve_folders(lookup(c.env), 1000);
    ASSERT_TRUE(folders) << folders.error().message();
    EXPECT_EQ(folders->data, c.expected.data);
    EXPECT_EQ(folders->logs, c.expected.logs);
    EXPECT_EQ(folders->runtime, c.expected.runtime);
    EXPECT_EQ(folders->autostart, c.expected.autostart);
    EXPECT_EQ(folders->applications, c.expected.applications);
    EXPECT_EQ(folders->profile, c.expected.profile);
  }
}

TEST(ResolveFolders, RefusesMissingHomeAndRelativeTolvexHome) {
  struct Case {
    Env env;
    std::string error;
  };
  // A relative HOME or TOLVEX_HOME is an error, unlike a relative XDG variable, which is skipped
  // for its default. The last case has a valid HOME, so its error can come only from TOLVEX_HOME.
  const std::vector<Case> cases = {
      {{}, "HOME is not set"},
      {{{"HOME", "home/u"}}, "HOME is not an absolute path: home/u"},
      {{{"HOME", "/home/u"}, {"TOLVEX_HOME", "inst"}}, "TOLVEX_HOME is not an absolute path: inst"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    const auto folders = resolve_folders(lookup(c.env), 1000);
    ASSERT_FALSE(folders);
    EXPECT_EQ(folders.error().message(), c.error);
  }
}

TEST(ProcessFolders, UsesProcessEnvironment) {
  const auto folders = process_folders();
  ASSERT_TRUE(folders) << folders.error().message();
  // The values depend on the machine running the test, so only their being absolute can be
  // checked. The test needs a usable HOME or TOLVEX_HOME in its environment.
  EXPECT_TRUE(folders->profile.is_absolute());
  EXPECT_TRUE(folders->data.is_absolute());
}

// Uses lstat, so a symbolic link would report its own mode and not its target's. The mask 07777
// drops the file type and keeps the permission bits with setuid, setgid and sticky.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void. If lstat
  // fails, the zeroed struct makes the result 0.
  EXPECT_EQ(::lstat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

TEST(PrepareRuntimeFolder, CreatesPrivateFolderAndAcceptsItAgain) {
  testing::TempDir dir;
  // The parent "inst" does not exist yet, so the call has to create both levels.
  const fs::path run = dir.path() / "inst" / "run";
  ASSERT_TRUE(prepare_runtime_folder(run));
  EXPECT_EQ(mode_of(run), 0700u);
  EXPECT_TRUE(prepare_runtime_folder(run));
}

TEST(PrepareRuntimeFolder, RefusesUnsafeFolders) {
  testing::TempDir dir;
  const fs::path open = dir.path() / "open";
  // The mode is set by a separate chmod because the umask would otherwise decide it. With 0750 the
  // group can read and enter, which is enough to be refused.
  fs::create_directory(open);
  ::chmod(open.c_str(), 0750);
  auto result = prepare_runtime_folder(open);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "runtime folder " + open.string() + " is open to group or others");

  const fs::path link = dir.path() / "link";
  // The link leads to a real directory, so the refusal shows that the link itself is judged.
  fs::create_directory_symlink(dir.path(), link);
  result = prepare_runtime_folder(link);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "runtime folder " + link.string() + " is not a directory");

  // Only root can give a folder away, so other users test with "/", which normally belongs to
  // root. That folder is usually readable by all as well, so the owner has to be reported ahead of
  // the mode.
  const fs::path foreign = ::geteuid() == 0 ? dir.path() / "foreign" : fs::path("/");
  if (::geteuid() == 0) {
    fs::create_directory(foreign);
    ::chmod(foreign.c_str(), 0700);
    ASSERT_EQ(::chown(foreign.c_str(), 12345, 12345), 0);
  }
  result = prepare_runtime_folder(foreign);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "runtime folder " + foreign.string() + " is owned by another user");
}

}  // namespace
}  // namespace tolvex::platform
