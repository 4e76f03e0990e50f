#include "platform/files.h"

#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(Files, WriteReplacesAndReadReturnsBytes) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "store.json";
  const std::string binary("a\0b\xff\n", 5);
  ASSERT_TRUE(write_file_atomic(path, "old"));
  ASSERT_TRUE(write_file_atomic(path, binary));
  const auto content = read_file(path);
  ASSERT_TRUE(content) << content.error().message();
  EXPECT_EQ(*content, binary);
  ASSERT_TRUE(write_file_atomic(path, ""));
  EXPECT_EQ(read_file(path).value(), "");
  EXPECT_EQ(fs::status(path).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_THAT(names_in(dir.path()), ElementsAre("store.json"));
}

TEST(Files, LargeContentRoundTrips) {
  testing::TempDir dir;
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); i += 997) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(write_file_atomic(dir.path() / "big", big));
  EXPECT_EQ(read_file(dir.path() / "big").value(), big);
}

// The file size limit makes the write fail part-way, as a full disk would.
TEST(Files, FailedWriteLeavesOldContentAndNoTemporaryFile) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "store.json";
  ASSERT_TRUE(write_file_atomic(path, "old content"));

  std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto result = write_file_atomic(path, std::string(4096, 'n'));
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
  EXPECT_THAT(names_in(dir.path()), ElementsAre("folder"));
}

}  // namespace
}  // namespace tolvex::platform
