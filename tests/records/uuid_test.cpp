/*
 * Checks which texts are read as a UUID, the one form they are written in, and the fixed bits of a
 * generated id.
 */
#include "records/uuid.h"

#include <gtest/gtest.h>

namespace tolvex::records {
namespace {

constexpr const char* kCanonical = "67e55044-10b1-426f-9247-bb680e5fe0c8";

TEST(UuidTest, FourTextFormsReadAsOneId) {
  // Plain hex, hyphenated, braced and urn:uuid: forms are accepted, and hex digits may be upper
  // case. Output is hyphenated and lower case in each case.
  const char* forms[] = {
      "67e5504410b1426f9247bb680e5fe0c8",
      "67e55044-10b1-426f-9247-bb680e5fe0c8",
      "67E55044-10B1-426F-9247-BB680E5FE0C8",
      "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
      "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
  };
  for (const char* text : forms) {
    SCOPED_TRACE(text);
    auto id = Uuid::parse(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->to_string(), kCanonical);
  }
}

TEST(UuidTest, MalformedTextsRefused) {
  // Braces and the urn prefix need a hyphenated body, and the prefix must be lower case. The text
  // with misplaced hyphens has the right 36 characters, 32 digits and four hyphens, so counting
  // alone would not catch it.
  const char* refused[] = {
      "",
      "67e55044-10b1-426f-9247-bb680e5fe0c",     // 35 characters
      "67e55044-10b1-426f-9247-bb680e5fe0c8a",   // 37
      "67e5504410b1-426f-9247-bb680e5fe0c8-",    // hyphens misplaced
      "67e55044-10b1-426f-9247-bb680e5fe0cg",    // not hex
      "(67e55044-10b1-426f-9247-bb680e5fe0c8)",
      "{67e5504410b1426f9247bb680e5fe0c8}",
      "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",
      "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",
  };
  for (const char* text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(Uuid::parse(text).has_value());
  }
}

TEST(UuidTest, NewV4CarriesVersionAndVariant) {
  const Uuid a = Uuid::new_v4();
  const std::string text = a.to_string();
  // Stops the test before the fixed positions below are read from a shorter text.
  ASSERT_EQ(text.size(), 36u);
  // Index 14 is the first digit of the third group, the version. Index 19 starts the fourth group,
  // whose top two bits are 10, which leaves 8, 9, a or b.
  EXPECT_EQ(text[14], '4');
  EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos);
  EXPECT_NE(a, Uuid::new_v4());
}

}  // namespace
}  // namespace tolvex::records
