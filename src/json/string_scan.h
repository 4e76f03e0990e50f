// json/string_scan.h: the string and digit scanning the reader and the
// writers share (internal to the json module); the UTF-8 rules are
// base/utf.h's.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace tolvex::json::detail {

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
[[gnu::always_inline]] inline std::size_t plain_run(const char* p, const char* end) noexcept {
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

// Whether all n bytes from p on are plain string bytes (the writers' test for
// a text that can be copied as is). The last, partial word is read as a
// whole one that overlaps the one before it, or, for a text shorter than a
// word, padded with spaces, so no byte is looked at twice in a loop.
inline bool all_plain(const char* p, std::size_t n) noexcept {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
  // A set lane for each special byte; a lane is only set falsely above a real
  // one, so zero means none.
  const auto special = [](std::uint64_t w) {
    const auto below = [&](std::uint64_t x, std::uint64_t k) { return (x - kOnes * k) & ~x & kHighs; };
    return (w & kHighs) | below(w, 0x20) | below(w ^ (kOnes * '"'), 1) | below(w ^ (kOnes * '\\'), 1);
  };
  std::uint64_t w = kOnes * ' ';
  if (n < 8) {
    std::memcpy(&w, p, n);
    return special(w) == 0;
  }
  std::uint64_t any = 0;
  const char* last = p + n - 8;
  for (; p < last; p += 8) {
    std::memcpy(&w, p, sizeof w);
    any |= special(w);
  }
  std::memcpy(&w, last, sizeof w);
  return (any | special(w)) == 0;
}

// Eight digits at a time (long ids, fractions of doubles): the eight bytes at
// p as a word, whether they are all digits, and their value.
[[gnu::always_inline]] inline std::uint64_t load8(const char* p) noexcept {
  std::uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

[[gnu::always_inline]] inline bool eight_digits(std::uint64_t v) noexcept {
  return (((v & 0xF0F0F0F0F0F0F0F0ULL) | (((v + 0x0606060606060606ULL) & 0xF0F0F0F0F0F0F0F0ULL) >> 4)) ==
          0x3333333333333333ULL);
}

[[gnu::always_inline]] inline std::uint64_t eight_digits_value(std::uint64_t v) noexcept {
  v -= 0x3030303030303030ULL;
  v = (v * 10) + (v >> 8);  // pairs of digits
  return (((v & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32))) +
          (((v >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32)))) >>
         32;
}

// The same for four digits (the bytes at p as a 32-bit word).
[[gnu::always_inline]] inline std::uint32_t load4(const char* p) noexcept {
  std::uint32_t v = 0;
  std::memcpy(&v, p, sizeof v);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

[[gnu::always_inline]] inline bool four_digits(std::uint32_t v) noexcept {
  return ((v & 0xF0F0F0F0U) | (((v + 0x06060606U) & 0xF0F0F0F0U) >> 4)) == 0x33333333U;
}

[[gnu::always_inline]] inline std::uint32_t four_digits_value(std::uint32_t v) noexcept {
  v -= 0x30303030U;
  v = (v * 10) + (v >> 8);  // pairs of digits in the first and third byte
  return (v & 0xFFU) * 100 + ((v >> 16) & 0xFFU);
}

}  // namespace tolvex::json::detail
