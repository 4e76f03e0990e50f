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

}  // namespace
}  // namespace tolvex
