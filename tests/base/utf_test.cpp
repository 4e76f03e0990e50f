#include "base/utf.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolvex {
namespace {

// The text with each maximal ill-formed part as one U+FFFD, as the JSON
// writers replace.
std::string maximal_parts_replaced(std::string_view text) {
  std::string out;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p != end;) {
    bool valid = false;
    const std::size_t n = utf8_prefix(p, end, valid);
    if (valid) {
      out.append(p, n);
    } else {
      out.append(kReplacementCharacter);
    }
    p += n;
  }
  return out;
}

// The code points with each byte that starts no sequence as one U+FFFD, as
// the registry's wide form replaces.
std::u32string bytes_replaced(std::string_view text) {
  std::u32string out;
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p != end;) {
    const Utf8Decoded decoded = utf8_decode(p, end);
    out.push_back(decoded.code_point);
    p += decoded.length == 0 ? 1 : decoded.length;
  }
  return out;
}

TEST(Utf8, WellFormedSequencesDecodeAndEncodeBack) {
  struct Case {
    std::string text;
    char32_t code_point;
  } cases[] = {
      {"A", U'A'},
      {"\x7F", 0x7F},
      {"\xC2\x80", 0x80},
      {"\xDF\xBF", 0x7FF},
      {"\xE0\xA0\x80", 0x800},
      {"\xED\x9F\xBF", 0xD7FF},
      {"\xEE\x80\x80", 0xE000},
      {"\xEF\xBF\xBD", 0xFFFD},
      {"\xF0\x90\x80\x80", 0x10000},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Utf8Decoded decoded = utf8_decode(c.text);
    EXPECT_EQ(decoded.code_point, c.code_point);
    EXPECT_EQ(decoded.length, c.text.size());
    EXPECT_TRUE(is_valid_utf8(c.text));
    std::string encoded;
    append_utf8(encoded, c.code_point);
    EXPECT_EQ(encoded, c.text);
  }
}

// Each ill-formed input with the three views callers take of it: where the
// first ill-formed sequence starts, the maximal parts replaced, and the bytes
// replaced one by one.
TEST(Utf8, IllFormedInputPerReplacementRule) {
  const std::string r(kReplacementCharacter);
  constexpr char32_t R = kReplacementCodePoint;
  struct Case {
    std::string text;
    std::size_t invalid_at;
    std::string maximal_parts;
    std::u32string bytes;
  } cases[] = {
      {"a\xFF", 1, "a" + r, {U'a', R}},
      {"\x80z", 0, r + "z", {R, U'z'}},
      {"\xC0\xAF", 0, r + r, {R, R}},                      // overlong '/'
      {"\xC1\xBF", 0, r + r, {R, R}},
      {"\xE0\x80\xAF", 0, r + r + r, {R, R, R}},           // overlong, three bytes
      {"\xED\xA0\x80", 0, r + r + r, {R, R, R}},           // surrogate U+D800
      {"\xF4\x90\x80\x80", 0, r + r + r + r, {R, R, R, R}},  // above U+10FFFF
      {"\xF5\x80\x80\x80", 0, r + r + r + r, {R, R, R, R}},
      {"ab\xE2\x82", 2, "ab" + r, {U'a', U'b', R, R}},     // cut at the end
      {"\xE2\x82z", 0, r + "z", {R, R, U'z'}},             // cut by a letter
      {"\xF0\x9F\x98", 0, r, {R, R, R}},
      {"\xC3\xA9\xC3", 2, "\xC3\xA9" + r, {0xE9, R}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(utf8_invalid_at(c.text), std::optional<std::size_t>(c.invalid_at));
    EXPECT_FALSE(is_valid_utf8(c.text));
    EXPECT_EQ(maximal_parts_replaced(c.text), c.maximal_parts);
    EXPECT_EQ(bytes_replaced(c.text), c.bytes);
  }
  EXPECT_EQ(utf8_invalid_at(""), std::nullopt);
  EXPECT_EQ(utf8_invalid_at("plain \xC3\xA9\xF0\x9F\x98\x80"), std::nullopt);
  EXPECT_EQ(utf8_decode("").length, 0U);
}

TEST(Utf16, SurrogatePairsBothWaysAndLoneSurrogatesFail) {
  char16_t units[2] = {};
  ASSERT_EQ(utf16_units(0x1F600, units), 2U);
  EXPECT_EQ(units[0], 0xD83D);
  EXPECT_EQ(units[1], 0xDE00);
  ASSERT_EQ(utf16_units(0xE9, units), 1U);
  EXPECT_EQ(units[0], 0xE9);

  const std::vector<char16_t> text = {u'a', 0xE9, 0x20AC, 0xD83D, 0xDE00};
  auto converted = utf8_of_utf16(text);
  ASSERT_TRUE(converted) << converted.error().message();
  EXPECT_EQ(*converted, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(utf8_of_utf16({}).value_or("failed"), "");

  const std::vector<std::vector<char16_t>> lone = {{0xD83D}, {0xD83D, u'a'}, {u'a', 0xDE00}, {0xDE00, 0xD83D}};
  for (const auto& units16 : lone) {
    auto failed = utf8_of_utf16(units16);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "invalid utf-16: lone surrogate found");
  }
}

}  // namespace
}  // namespace tolvex
