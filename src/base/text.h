// base/text: the small ASCII text helpers every module needs: case folding for
// names that compare without regard to case (header names, schemes, hosts,
// registry keys), trimming of ASCII white space and percent-encoding and
// -decoding of URL parts.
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

// `text` without the ASCII white space (blank, tab, line feed, vertical tab,
// form feed, carriage return) at both ends.
//
//   ascii_trim(" on\n") == "on"
[[nodiscard]] inline std::string_view ascii_trim(std::string_view text) noexcept {
  constexpr std::string_view kWhiteSpace = " \t\n\v\f\r";
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return text.substr(text.size());
  return text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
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
