// json/utf8.h: the UTF-8 rules and the string scanning the reader and the
// writers share (internal to the json module).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvex::json::detail {

// U+FFFD REPLACEMENT CHARACTER, which the writers put in place of bytes that
// are not UTF-8.
inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// The range the byte after lead byte `b0` must fall in; {0, 0} and length 0
// for a byte that cannot start a sequence.
struct Utf8Lead {
  std::size_t length;
  unsigned char second_lo, second_hi;
};

inline constexpr Utf8Lead utf8_lead(unsigned char b0) noexcept {
  if (b0 >= 0xC2 && b0 <= 0xDF) return {2, 0x80, 0xBF};
  if (b0 == 0xE0) return {3, 0xA0, 0xBF};
  if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) return {3, 0x80, 0xBF};
  if (b0 == 0xED) return {3, 0x80, 0x9F};
  if (b0 == 0xF0) return {4, 0x90, 0xBF};
  if (b0 >= 0xF1 && b0 <= 0xF3) return {4, 0x80, 0xBF};
  if (b0 == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

// How many bytes from p (lead byte >= 0x80) follow the UTF-8 rules: the whole
// sequence's length when it is well formed, else the length of its longest
// well-formed start (at least 1: the byte that is not UTF-8 itself). `valid`
// tells which. Unicode's "maximal subpart": each such start becomes one U+FFFD.
inline std::size_t utf8_prefix(const char* p, const char* end, bool& valid) noexcept {
  const Utf8Lead lead = utf8_lead(static_cast<unsigned char>(p[0]));
  const auto avail = static_cast<std::size_t>(end - p);
  valid = false;
  if (lead.length == 0) return 1;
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

// Whether a byte of a JSON string can be copied without a second look: not a
// quote, not a backslash, not a control character and not part of a
// multi-byte sequence.
inline constexpr bool is_plain_string_byte(unsigned char c) noexcept {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

// How many bytes from p on are plain string bytes, eight at a time: a byte
// below 0x20, a quote, a backslash or a byte from 0x80 sets the high bit of
// its lane in `special`. Borrows run only toward later lanes, so the lowest
// set lane is always a real one.
inline std::size_t plain_run(const char* p, const char* end) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  const char* start = p;
  while (end - p >= 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);
    const auto below = [&](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHighs; };
    const std::uint64_t special =
        (w & kHighs) | below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
    if (special != 0) return static_cast<std::size_t>(p - start) + static_cast<std::size_t>(std::countr_zero(special)) / 8;
    p += 8;
  }
  while (p != end && is_plain_string_byte(static_cast<unsigned char>(*p))) ++p;
  return static_cast<std::size_t>(p - start);
}

// Length of the valid UTF-8 sequence at p (lead byte >= 0x80), 0 when invalid.
inline std::size_t utf8_length(const char* p, const char* end) noexcept {
  bool valid = false;
  const std::size_t n = utf8_prefix(p, end, valid);
  return valid ? n : 0;
}

}  // namespace tolvex::json::detail
