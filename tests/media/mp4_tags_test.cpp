/*
 * Writes named text items into a recording's MP4 metadata and reads them back, using TagLib
 * directly as a second witness. A test starts from a fresh 2.5 s recording made in SetUp, and the
 * checks go through the file on disk, so what is read is what was saved. Besides the items
 * themselves, the tests check that audio samples, another program's title and the number of files
 * in the folder stay as they should.
 */
#include "media/mp4_tags.h"

#include <gtest/gtest.h>
#include <taglib/mp4file.h>
#include <taglib/mp4tag.h>

#include <filesystem>
#include <map>
#include <string>

#include "media/media_files.h"
#include "support/decoded_audio.h"
#include "support/temp_dir.h"

namespace tolvex::media {
namespace {

using testing::read_bytes;
using testing::write_bytes;
using testing::write_tone;
using tolvex::testing::decode_mono_48k;

class Mp4TagsTest : public ::testing::Test {
 protected:
  void SetUp() override { write_tone(recording_, 440.0, 2.5); }

  // A failed read is reported as a test failure and then looks like a missing item, so nullopt
  // alone does not tell the two apart.
  std::optional<std::string> read(std::string_view mean, std::string_view name) {
    auto r = tags_->read_freeform(recording_, mean, name);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r.value_or(std::nullopt);
  }

  tolvex::testing::TempDir dir_;
  std::filesystem::path recording_ = dir_.path() / "recording.m4a";
  std::unique_ptr<Mp4Tags> tags_ = make_mp4_tags();
};

TEST_F(Mp4TagsTest, SetsReadsAndReplacesItemsKeepingTheOthers) {
  EXPECT_EQ(read(kSessionTagMean, kSessionTagName), std::nullopt);
  {
    // An ordinary item another program may have put there.
    TagLib::MP4::File mp4(recording_.c_str(), false);
    ASSERT_TRUE(mp4.isValid());
    mp4.tag()->setTitle(TagLib::String("Weekly sync", TagLib::String::UTF8));
    ASSERT_TRUE(mp4.save());
  }
  ASSERT_TRUE(tags_->write_freeform(recording_, kSessionTagMean, kSessionTagName, "session-1").has_value());
  ASSERT_TRUE(tags_->write_freeform(recording_, "org.example", "note", "Zoë – 会議").has_value());
  EXPECT_EQ(read(kSessionTagMean, kSessionTagName), "session-1");
  ASSERT_TRUE(tags_->write_freeform(recording_, kSessionTagMean, kSessionTagName, "session-2").has_value());

  EXPECT_EQ(read(kSessionTagMean, kSessionTagName), "session-2");
  EXPECT_EQ(read("org.example", "note"), "Zoë – 会議");
  EXPECT_EQ(read(kSessionTagMean, "other"), std::nullopt);
  TagLib::MP4::File mp4(recording_.c_str(), false);
  EXPECT_EQ(mp4.tag()->title().to8Bit(true), "Weekly sync");
  // "----:mean:name" is TagLib's key for a freeform item. Two writes under one name must leave one
  // value in it, not a list of two.
  const auto key = "----:" + std::string(kSessionTagMean) + ":" + std::string(kSessionTagName);
  EXPECT_EQ(mp4.tag()->item(TagLib::String(key, TagLib::String::UTF8)).toStringList().size(), 1u);
  // Only the recording is in the folder: the copy it was written through is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 1);
}

TEST_F(Mp4TagsTest, ATaggedFileDecodesToTheSameSamples) {
  auto before = decode_mono_48k(recording_);
  ASSERT_TRUE(before.has_value());
  // The 300 characters make the metadata grow, which can move the media data behind it. Equal
  // samples show that the audio is still found and was not encoded again.
  ASSERT_TRUE(tags_->write_freeform(recording_, kSessionTagMean, kSessionTagName, std::string(300, 's')).has_value());
  auto after = decode_mono_48k(recording_);
  ASSERT_TRUE(after.has_value()) << after.error().message();
  EXPECT_EQ(*after, *before);
}

TEST_F(Mp4TagsTest, RefusesWhatItCannotTagAndKeepsTheFile) {
  write_bytes(dir_.path() / "notes.m4a", "not an mp4 file at all, just text\n");
  const auto recording_bytes = read_bytes(recording_);
  struct Case {
    std::filesystem::path file;
    std::string mean;
    std::string name;
    std::string error;
  };
  const auto notes = dir_.path() / "notes.m4a";
  const auto missing = dir_.path() / "missing.m4a";
  // {} stands for the operation, filled in below, since reading and writing fail with otherwise
  // equal messages. The last two rows use the real recording, so the name check is what refuses
  // them; ":" separates the parts of an item's key.
  const Case cases[] = {
      {notes, "com.tolvex.desktop", "session_id", "failed to {} the metadata of " + notes.string() + ": not an MP4 file"},
      {missing, "com.tolvex.desktop", "session_id",
       "failed to {} the metadata of " + missing.string() + ": No such file or directory"},
      {recording_, "com:tolvex", "session_id",
       "invalid freeform item \"com:tolvex\"/\"session_id\": mean and name must be non-empty and hold no \":\""},
      {recording_, "com.tolvex.desktop", "", "invalid freeform item \"com.tolvex.desktop\"/\"\": mean and name must "
                                             "be non-empty and hold no \":\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string() + " " + c.mean + " " + c.name);
    auto expected = [&](std::string_view op) {
      auto text = c.error;
      if (auto at = text.find("{}"); at != std::string::npos) text.replace(at, 2, op);
      return text;
    };
    // Called directly and not through the fixture's read, which would count the expected failure
    // as a test failure.
    auto read = tags_->read_freeform(c.file, c.mean, c.name);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message(), expected("read"));
    auto written = tags_->write_freeform(c.file, c.mean, c.name, "session-1");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().message(), expected("write"));
  }
  EXPECT_EQ(read_bytes(notes), "not an mp4 file at all, just text\n");
  EXPECT_EQ(read_bytes(recording_), recording_bytes);
  // The recording and notes.m4a: writing to missing.m4a must not have created it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), std::filesystem::directory_iterator()), 2);
}

}  // namespace
}  // namespace tolvex::media
