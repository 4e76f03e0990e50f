// base/utf: the one UTF-8 and UTF-16 converter: the UTF-8 rules (which bytes
// form a well-formed sequence, Unicode's table 3-7), decoding and encoding a
// code point, validation, and UTF-16 both ways. The rules are strict: no
// overlong form, no surrogate code point, nothing above U+10FFFF.
//
// What a caller does with ill-formed UTF-8 is its own choice, made from these:
//   utf8_prefix      each maximal ill-formed part becomes one U+FFFD (the JSON
//                    writers, the lossy form)
//   utf8_decode      length 0 where no well-formed sequence starts, so a
//                    caller can replace byte by byte (the registry's wide form)
//   utf8_invalid_at  the index of the first ill-formed sequence (a message)
//   is_valid_utf8    whether there is none
//
//   utf8_invalid_at("ab\xC3")            == 2
//   utf8_decode("\xE2\x82\xAC").length   == 3, code_point U+20AC
//   utf8_of_utf16(u"\xD83D")             fails "invalid utf-16: lone surrogate found"
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex {

// U+FFFD REPLACEMENT CHARACTER, as a code point and as UTF-8 text.
inline constexpr char32_t kReplacementCodePoint = 0xFFFD;
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// A lead byte's sequence length and the range its second byte must fall in:
// length 1 for ASCII, 0 (and {0, 0}) for a byte that cannot start a sequence.
struct Utf8Lead {
  std::size_t length;
  unsigned char second_lo, second_hi;
};

[[nodiscard]] inline constexpr Utf8Lead utf8_lead(unsigned char b0) noexcept {
  if (b0 < 0x80) return {1, 0, 0};
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from p (p < end) follow the UTF-8 rules: the whole
// sequence's length when it is well formed, else the length of its longest
// well-formed start (at least 1: the byte that is not UTF-8 itself). `valid`
// tells which. Unicode's "maximal subpart": each such start is one U+FFFD
// for a caller that replaces.
[[nodiscard]] inline std::size_t utf8_prefix(const char* p, const char* end, bool& valid) noexcept {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(p[0]));
  const auto avail = static_cast<std::size_t>(end - p);
  valid = lead.length == 1;
  if (lead.length <= 1) return 1;
  if (avail < 2) return 1;
  const auto b1 = static_cast<unsigned char>(p[1]);
  if (b1 < lead.second_lo || b1 > lead.second_hi) return 1;
  std::size_t n = 2;
  while (n < lead.length && n < avail) {
    const auto b = static_cast<unsigned char>(p[n]);
    if (b < 0x80 || b > 0xBF) return n;
    ++n;
  }
  valid = n == lead.length;
  return n;
}

// Length of the well-formed sequence at p (p < end), 0 when none starts there.
[[nodiscard]] inline std::size_t utf8_length(const char* p, const char* end) noexcept {
  bool valid = false;
  const std::size_t n = utf8_prefix(p, end, valid);
  return valid ? n : 0;
}

// The code point of the well-formed sequence at p (p < end) and its length;
// length 0 (code point U+FFFD) when none starts there.
struct Utf8Decoded {
  char32_t code_point;
  std::size_t length;
};

[[nodiscard]] inline Utf8Decoded utf8_decode(const char* p, const char* end) noexcept {
  const std::size_t n = utf8_length(p, end);
  if (n == 0) return {kReplacementCodePoint, 0};
  auto byte = [p](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(p[k])); };
  if (n == 1) return {byte(0), 1};
  char32_t cp = byte(0) & (0x7Fu >> n);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (byte(k) & 0x3Fu);
  return {cp, n};
}

[[nodiscard]] inline Utf8Decoded utf8_decode(std::string_view text) noexcept {
  if (text.empty()) return {kReplacementCodePoint, 0};
  return utf8_decode(text.data(), text.data() + text.size());
}

// The index of the first byte of the first ill-formed sequence; none for
// UTF-8 text.
[[nodiscard]] inline std::optional<std::size_t> utf8_invalid_at(std::string_view text) noexcept {
  const char* begin = text.data();
  const char* end = begin + text.size();
  for (const char* p = begin; p != end;) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = utf8_length(p, end);
    if (n == 0) return static_cast<std::size_t>(p - begin);
    p += n;
  }
  return std::nullopt;
}

[[nodiscard]] inline bool is_valid_utf8(std::string_view text) noexcept { return !utf8_invalid_at(text); }

// Appends the UTF-8 form of `cp`, a Unicode scalar value.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The UTF-16 code units of `cp`, a Unicode scalar value: one, or a
// surrogate pair. Answers how many of `units` it filled.
inline std::size_t utf16_units(char32_t cp, char16_t (&units)[2]) noexcept {
  if (cp < 0x10000) {
    units[0] = static_cast<char16_t>(cp);
    return 1;
  }
  cp -= 0x10000;
  units[0] = static_cast<char16_t>(0xD800 + (cp >> 10));
  units[1] = static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
  return 2;
}

// Strict UTF-16 to UTF-8: an unpaired surrogate fails with "invalid utf-16:
// lone surrogate found".
[[nodiscard]] inline Result<std::string> utf8_of_utf16(std::span<const char16_t> units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    if (c >= 0xD800 && c <= 0xDBFF) {
      if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) {
        return fail("invalid utf-16: lone surrogate found");
      }
      c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00u);
    } else if (c >= 0xDC00 && c <= 0xDFFF) {
      return fail("invalid utf-16: lone surrogate found");
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace tolvex
