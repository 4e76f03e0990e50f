/*
 * Checks reading, atomic replacing and syncing against real files, with a fresh temporary folder
 * per test. The free functions come first and put the action and the path in front of the system's
 * error text; the file layer object is checked next and answers with the system's text alone.
 * Where a write could leave a temporary file behind, the folder is listed afterwards. The last
 * test wraps the real layer in a simulated one, parks a write on a second thread and compares the
 * recorded writes.
 */
#include "platform/files.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/linux/files.h"
#include "platform/sim/files.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Directory iteration has no fixed order, so the names are sorted to let ElementsAre compare them.
// Names starting with a dot are listed too, so a hidden temporary file would also show up.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, WriteReplacesAndReadReturnsBytes) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "store.json";
  // The length is passed because the content holds a NUL; without it the string would stop after
  // "a" and the test would no longer cover binary data.
  const std::string binary("a\0b\xff\n", 5);
  ASSERT_TRUE(write_file_atomic(path, "old"));
  ASSERT_TRUE(write_file_atomic(path, binary));
  const auto content = read_file(path);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, binary);
  ASSERT_TRUE(write_file_atomic(path, ""));
  EXPECT_EQ(read_file(path).value(), "");
  // An exact comparison with mode 0600: a single group or other bit makes it fail.
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(names_in(dir.path()), ElementsAre("store.json"));
}

TEST(Files, LargeContentRoundTrips) {
  testing::TempDir dir;
  std::string big(1 << 20, 'x');
  // Puts a letter on every 997th byte so that lost or shifted blocks show up. Byte 0 becomes 'a',
  // and byte 997 becomes 'j' because 997 % 26 is 9.
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file_atomic(dir.path() / "big", big));
  EXPECT_EQ(read_file(dir.path() / "big").value(), big);
}

// The file size limit makes the write fail part-way, as a full disk would.
TEST(Files, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "old content"));

  // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write returns an error instead.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  // Only the soft limit is lowered, since an unprivileged process could not raise the hard limit
  // again. The 4096 bytes written below run into the limit at 16.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = write_file_atomic(path, std::string(4096, 'n'));
  // The limit covers the whole process, so it is restored before the result is checked; a failing
  // check returns from the test at once.
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, SIG_DFL);

  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "failed to write " + path.string() + ": File too large");
  EXPECT_EQ(read_file(path).value(), "old content");
  EXPECT_THAT(names_in(dir.path()), ElementsAre("store.json"));
}

TEST(Files, ErrorsNameThePathAndOsError) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / "missing";
  auto read = read_file(missing);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "failed to read " + missing.string() + ": No such file or directory");

  // Linux lets a directory be opened for reading and fails only the read itself, so this covers a
  // later error than the missing file above.
  read = read_file(dir.path());
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().message(), "failed to read " + dir.path().string() + ": Is a directory");

  auto written = write_file_atomic(missing / "x", "y");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to write " + (missing / "x").string() + ": No such file or directory");

  // Renaming over a folder fails after the temporary file was written.
  const fs::path folder = dir.path() / "folder";
  fs::create_directory(folder);
  written = write_file_atomic(folder, "y");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "failed to write " + folder.string() + ": Is a directory");
  // Only the folder is left, so the temporary file was removed after the failed rename.
  EXPECT_THAT(names_in(dir.path()), ElementsAre("folder"));
}

TEST(Files, SyncToDiskTakesFilesAndFoldersAndNamesAMissingPath) {
  testing::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "data", "bytes"));
  EXPECT_TRUE(sync_to_disk(dir.path() / "data"));
  EXPECT_TRUE(sync_to_disk(dir.path()));
  const auto missing = sync_to_disk(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "failed to sync " + (dir.path() / "missing").string() + ": No such file or directory");
}

TEST(Files, TheFileLayersFolderOperationsAnswerTheCauseAlone) {
  testing::TempDir dir;
  auto files = linux_impl::posix_files();
  const fs::path file = dir.path() / "store.json";
  EXPECT_EQ(files->exists(file), Result<bool>(false));
  ASSERT_TRUE(files->write_atomic(file, "{}"));
  EXPECT_EQ(files->exists(file), Result<bool>(true));
  EXPECT_EQ(files->read(file), Result<std::string>("{}"));
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  // The link counts as existing although its target does not, so the link itself is looked at and
  // not followed.
  EXPECT_EQ(files->exists(dir.path() / "dangling"), Result<bool>(true));
  EXPECT_EQ(files->exists(file / "below"), Result<bool>(false));  // a path through a file names nothing

  ASSERT_TRUE(files->create_folders(dir.path() / "a" / "b"));
  EXPECT_TRUE(fs::is_directory(dir.path() / "a" / "b"));
  // Creating folders below a file is an error, while asking whether something exists there just
  // answers false.
  EXPECT_EQ(files->create_folders(file / "b").error().message(), "Not a directory");

  ASSERT_TRUE(files->rename(file, dir.path() / "aside.json"));
  EXPECT_EQ(files->exists(file), Result<bool>(false));
  EXPECT_EQ(files->rename(file, dir.path() / "x").error().message(), "No such file or directory");

  EXPECT_EQ(files->remove(dir.path() / "aside.json"), Result<bool>(true));
  // Removing something that is already gone is not an error; the false tells the caller that
  // nothing was there.
  EXPECT_EQ(files->remove(dir.path() / "aside.json"), Result<bool>(false));
  // Folder "a" still holds "b", so removal does not descend into folders.
  EXPECT_EQ(files->remove(dir.path() / "a").error().message(), "Directory not empty");
}

TEST(SimFiles, AHeldWriteWaitsUntilReleasedAndWritesAreRecordedInOrder) {
  testing::TempDir dir;
  auto files = std::make_shared<sim::SimFiles>(linux_impl::posix_files());
  const fs::path path = dir.path() / "store.json";
  ASSERT_TRUE(files->write_atomic(path, "first"));

  files->hold_writes();
  Result<void> held_result;
  std::thread writer([&] { held_result = files->write_atomic(path, "second"); });
  // The thread may not have reached the write yet, so the test waits for the held count before it
  // looks at the file.
  ASSERT_TRUE(tolvex::testing::eventually([&] { return files->held_writes() == 1; }));
  EXPECT_EQ(read_file(path).value(), "first");
  // Only "first" is recorded: a held write joins the record after its release, not on arrival.
  EXPECT_EQ(files->writes().size(), 1u);
  files->release_writes();
  // The join must come before held_result is read, because the writer thread assigns it without a
  // lock.
  writer.join();
  EXPECT_TRUE(held_result);
  EXPECT_EQ(files->held_writes(), 0u);
  EXPECT_EQ(read_file(path).value(), "second");

  // Released: writes go straight on; a failed one is recorded too.
  ASSERT_TRUE(files->write_atomic(path, "third"));
  EXPECT_FALSE(files->write_atomic(dir.path() / "missing" / "x", "lost"));
  const auto writes = files->writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes[0].bytes, "first");
  EXPECT_EQ(writes[1].bytes, "second");
  EXPECT_EQ(writes[2].bytes, "third");
  EXPECT_EQ(writes[2].path, path);
  EXPECT_TRUE(writes[2].ok);
  EXPECT_FALSE(writes[3].ok);
}

}  // namespace
}  // namespace tolvex::platform
