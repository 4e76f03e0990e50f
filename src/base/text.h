// base/text: the small text helpers every module needs: ASCII case folding
// for names that compare without regard to case (header names, schemes,
// hosts, registry keys), trimming of ASCII or Unicode white space and
// percent-encoding and -decoding of URL parts.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tolvex {

// 'A'..'Z' to 'a'..'z'; every other byte unchanged.
[[nodiscard]] inline char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

[[nodiscard]] inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Equal when ASCII letters are compared without case.
[[nodiscard]] inline bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  return std::ranges::equal(a, b, [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// The ASCII white space: blank, tab, line feed, vertical tab, form feed,
// carriage return.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `text` without the bytes of `characters` at its start, at its end, or at
// both ends. A rule that trims fewer characters (a header value's blanks and
// tabs) names them.
//
//   ascii_trim(" on\n") == "on"
//   ascii_trim(" a\t\r", " \t") == "a\t\r"
[[nodiscard]] inline std::string_view ascii_trim_start(std::string_view text,
                                                       std::string_view characters = kAsciiWhiteSpace) noexcept {
  const auto first = text.find_first_not_of(characters);
  return first == std::string_view::npos ? text.substr(text.size()) : text.substr(first);
}

[[nodiscard]] inline std::string_view ascii_trim_end(std::string_view text,
                                                     std::string_view characters = kAsciiWhiteSpace) noexcept {
  const auto last = text.find_last_not_of(characters);
  return last == std::string_view::npos ? text.substr(0, 0) : text.substr(0, last + 1);
}

[[nodiscard]] inline std::string_view ascii_trim(std::string_view text,
                                                 std::string_view characters = kAsciiWhiteSpace) noexcept {
  return ascii_trim_end(ascii_trim_start(text, characters), characters);
}

// The characters of the Unicode White_Space property as UTF-8 sequences:
// the ASCII white space, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028,
// U+2029, U+202F, U+205F and U+3000.
inline constexpr std::string_view kUnicodeWhiteSpace[] = {
    " ",            "\t",           "\n",           "\v",           "\f",           "\r",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// The length of the White_Space character `text` starts (or ends) with; 0
// when it starts (ends) with another character or is empty.
[[nodiscard]] inline std::size_t unicode_white_space_at(std::string_view text, bool at_start) noexcept {
  for (const std::string_view ws : kUnicodeWhiteSpace) {
    if (at_start ? text.starts_with(ws) : text.ends_with(ws)) return ws.size();
  }
  return 0;
}

// `text` without the White_Space characters at its start, at its end, or at
// both ends. Works on bytes: a text that is not valid UTF-8 loses only whole
// white-space sequences.
//
//   unicode_trim("\xC2\xA0" "Ada\xE3\x80\x80") == "Ada"
[[nodiscard]] inline std::string_view unicode_trim_start(std::string_view text) noexcept {
  while (const std::size_t n = unicode_white_space_at(text, true)) text.remove_prefix(n);
  return text;
}

[[nodiscard]] inline std::string_view unicode_trim_end(std::string_view text) noexcept {
  while (const std::size_t n = unicode_white_space_at(text, false)) text.remove_suffix(n);
  return text;
}

[[nodiscard]] inline std::string_view unicode_trim(std::string_view text) noexcept {
  return unicode_trim_end(unicode_trim_start(text));
}

// The value of a hexadecimal digit; -1 for any other character.
[[nodiscard]] inline int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" becomes its byte; a "%" not followed by two hex digits stays as it
// is. With `plus_is_space` (form encoding) "+" becomes a blank.
//
//   percent_decode("a%20b+c", true) == "a b c"
[[nodiscard]] inline std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (plus_is_space && c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
               hex_digit_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Every byte but the unreserved ones (ASCII letters, digits, "-", ".", "_",
// "~") as "%XX" (upper-case hex), so that any text is one path segment or
// query value.
//
//   percent_encode("a/b c") == "a%2Fb%20c"
[[nodiscard]] inline std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 0xF]);
    }
  }
  return out;
}

}  // namespace tolvex
