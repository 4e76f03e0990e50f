// Streamed file reads and writes, and moves that never replace a file.
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace tolvex::platform {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// A file that cannot be opened reads as empty, so a comparison with some text also proves that the
// file is there.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(FileIo, ReadsAFileInPiecesAndKnowsItsSize) {
  testing::TempDir dir;
  write(dir.path() / "a.bin", "0123456789");
  auto in = InputFile::open(dir.path() / "a.bin");
  ASSERT_TRUE(in) << in.error().message();
  EXPECT_EQ(in->size().value_or(0), 10u);
  std::string got;
  // Smaller than the file on purpose: if each read fills the buffer, the ten bytes come as 4, 4
  // and 2, and then a 0 marks the end.
  char buffer[4];
  for (;;) {
    auto n = in->read(buffer);
    ASSERT_TRUE(n);
    if (*n == 0) break;
    got.append(buffer, *n);
  }
  EXPECT_EQ(got, "0123456789");
  auto missing = InputFile::open(dir.path() / "none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(FileIo, WritesAHiddenFileBesideItsPlace) {
  testing::TempDir dir;
  // The hidden file is made in the target's own folder, so putting it in place later does not
  // cross file systems.
  auto out = OutputFile::create_hidden(dir.path(), "clip.mp4");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->path().parent_path(), dir.path());
  EXPECT_TRUE(out->path().filename().string().starts_with(".clip.mp4.part-")) << out->path();
  ASSERT_TRUE(out->write("abc"));
  // Writing nothing succeeds and leaves the content alone; the write after close() is refused.
  ASSERT_TRUE(out->write(""));
  ASSERT_TRUE(out->sync());
  ASSERT_TRUE(out->close());
  EXPECT_FALSE(out->write("x"));
  EXPECT_EQ(read(out->path()), "abc");
  ASSERT_TRUE(replace_file(out->path(), dir.path() / "clip.mp4"));
  EXPECT_EQ(read(dir.path() / "clip.mp4"), "abc");
}

TEST(FileIo, PrivateFilesAndFoldersAreTheUsersAlone) {
  tolvex::testing::TempDir dir;
  const fs::path folder = dir.path() / "a" / "b";
  // Here a true result is an error, the reverse of the calls above that return a value or an
  // error.
  EXPECT_FALSE(create_private_folders(folder));
  EXPECT_FALSE(create_private_folders(folder)) << "already there: no error";
  // The parent created on the way must be as private as the folder asked for. The mask drops the
  // special bits, such as set-group-id, from the comparison.
  for (const auto& made : {dir.path() / "a", folder}) {
    EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
  }
  std::FILE* file = create_private_file(folder / "f.m4a");
  ASSERT_NE(file, nullptr);
  std::fclose(file);
  EXPECT_EQ(fs::status(folder / "f.m4a").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Cleared first, so the EEXIST below comes from this call and not from an earlier one.
  errno = 0;
  EXPECT_EQ(create_private_file(folder / "f.m4a"), nullptr);
  EXPECT_EQ(errno, EEXIST);
  std::ofstream(dir.path() / "plain") << "x";
  // A plain file stands where a parent folder is needed, so this must report an error.
  EXPECT_TRUE(create_private_folders(dir.path() / "plain" / "sub"));
}

TEST(FileIo, AMoveNeverReplacesAFile) {
  testing::TempDir dir;
  write(dir.path() / "a", "A");
  write(dir.path() / "b", "B");
  auto blocked = move_file_no_replace(dir.path() / "a", dir.path() / "b");
  // A taken target is an outcome and not an error, and both files keep their content. An error is
  // left for cases such as the missing source at the end.
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(*blocked, MoveOutcome::target_exists);
  EXPECT_EQ(read(dir.path() / "a"), "A");
  EXPECT_EQ(read(dir.path() / "b"), "B");
  auto moved = move_file_no_replace(dir.path() / "a", dir.path() / "c");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, MoveOutcome::moved);
  EXPECT_FALSE(fs::exists(dir.path() / "a"));
  EXPECT_EQ(read(dir.path() / "c"), "A");
  auto gone = move_file_no_replace(dir.path() / "a", dir.path() / "d");
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().message().find("No such file or directory (os error 2)"), std::string::npos);
}

TEST(FileIo, AMoveToAnotherFileSystemCopiesSyncsAndThenRemoves) {
  testing::TempDir dir;
  // A memory file system on Linux, normally apart from the one with the temporary folder, so a
  // plain rename cannot do the move.
  const fs::path other = "/dev/shm";
  std::error_code ec;
  if (!fs::is_directory(other, ec) || fs::status(other).permissions() == fs::perms::none) GTEST_SKIP();
  // Borrows the temporary folder's name to keep this one apart from other runs.
  const fs::path target_folder = other / ("tolvex-file-io-" + dir.path().filename().string());
  fs::create_directory(target_folder, ec);
  if (ec) GTEST_SKIP() << ec.message();
  // 3 << 20 is 3145728 bytes, enough that a copy through a small buffer takes many rounds.
  write(dir.path() / "rec.m4a", std::string(3 << 20, 'x'));
  write(target_folder / "taken.m4a", "keep");
  auto blocked = move_file_no_replace(dir.path() / "rec.m4a", target_folder / "taken.m4a");
  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(*blocked, MoveOutcome::target_exists);
  EXPECT_EQ(read(target_folder / "taken.m4a"), "keep");
  EXPECT_TRUE(fs::exists(dir.path() / "rec.m4a"));
  auto moved = move_file_no_replace(dir.path() / "rec.m4a", target_folder / "rec.m4a");
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, MoveOutcome::moved);
  EXPECT_FALSE(fs::exists(dir.path() / "rec.m4a"));
  EXPECT_EQ(fs::file_size(target_folder / "rec.m4a"), std::uintmax_t{3} << 20);
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target_folder)) ++entries;
  // The two are taken.m4a and rec.m4a; a partial copy left by either move would make it three.
  EXPECT_EQ(entries, 2u);  // no temporary file left
  // This folder lies outside the TempDir, so the test removes it itself.
  fs::remove_all(target_folder, ec);
}

}  // namespace
}  // namespace tolvex::platform
