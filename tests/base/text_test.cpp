#include "base/text.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvex {
namespace {

TEST(AsciiTrim, RemovesAsciiWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" TRUE ", "TRUE"},
      {"\tone two\r\n", "one two"},
      {"x", "x"},
      {"\xC2\xA0on\xC2\xA0", "\xC2\xA0on\xC2\xA0"},  // no-break space is not ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ascii_trim(c.text), c.trimmed);
  }
}

TEST(PercentEncode, KeepsOnlyUnreservedBytesAndDecodesBack) {
  struct Case {
    std::string text;
    std::string encoded;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b c", "a%2Fb%20c"},
      {"..", ".."},
      {"?#%&=+", "%3F%23%25%26%3D%2B"},
      {"\\x:\r\n", "%5Cx%3A%0D%0A"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_encode(c.text), c.encoded);
    EXPECT_EQ(percent_decode(c.encoded, false), c.text);
  }
}

}  // namespace
}  // namespace tolvex
