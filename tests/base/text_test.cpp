/*
 * Checks trimming and percent coding of strings, mostly through tables of input and expected
 * output. One loop serves a whole table, so SCOPED_TRACE names the input that failed. The Unicode
 * trim has to match whole UTF-8 sequences, not single bytes.
 */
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

// Encoding goes byte by byte in upper-case hex, so text that is not valid UTF-8 also survives the
// round trip: C3 A9 FF gives %C3%A9%FF.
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

TEST(AsciiTrim, OneEndOrTheNamedCharactersOnly) {
  EXPECT_EQ(ascii_trim_start(" \ta \r\n"), "a \r\n");
  EXPECT_EQ(ascii_trim_end(" \ta \r\n"), " \ta");
  EXPECT_EQ(ascii_trim(" \ta\r \n", " \t"), "a\r \n");
  // The start trim may not take the carriage return, so it stops at once and keeps the space
  // behind it; the end trim takes both trailing characters.
  EXPECT_EQ(ascii_trim_end(ascii_trim_start("\r a \r", " \t"), " \t\r\n"), "\r a");
  EXPECT_EQ(ascii_trim_start("  ", " "), "");
  EXPECT_EQ(ascii_trim_end("  ", " "), "");
}

TEST(UnicodeTrim, RemovesWhiteSpaceCharactersAtBothEnds) {
  // Literals are split where a hex digit follows an escape: "\xA0a" would read as one longer
  // escape.
  struct Case {
    std::string text;
    std::string trimmed;
  } cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"\xC2\xA0" "Ada\xE3\x80\x80", "Ada"},  // no-break and ideographic space
      {"\xE2\x80\x82\xC2\x85 Ada Lovelace\xE2\x80\xAF\xE2\x81\x9F", "Ada Lovelace"},
      {"\xE2\x80\x8B" "Ada\xE2\x80\x8B", "\xE2\x80\x8B" "Ada\xE2\x80\x8B"},  // zero width space is not White_Space
      {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},  // inside stays
      {"\xA0" "a\xC2", "\xA0" "a\xC2"},  // a lone byte of a sequence stays
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(unicode_trim(c.text), c.trimmed);
  }
}

}  // namespace
}  // namespace tolvex
