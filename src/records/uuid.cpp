/*
 * Converts UUIDs between their 16 bytes and text, and makes random ones. Parsing picks the form by
 * length, strips any wrapper and hands the digits to one shared reader. Formatting puts hyphens
 * before the same bytes where that reader expects them, so its output parses back to an equal
 * value.
 */
#include "records/uuid.h"

#include <random>

#include "base/text.h"

namespace tolvex::records {
namespace {

// Reads the hyphenated 36-character form or, with `hyphens` false, 32 digits.
bool read_digits(std::string_view text, bool hyphens, Uuid::Bytes& out) {
  // The text is indexed without bounds checks, so callers must pass exactly 32 characters, or 36
  // with hyphens.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < 16; ++i) {
    if (hyphens && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return false;
      ++pos;
    }
    const int hi = hex_digit_value(text[pos]);
    const int lo = hex_digit_value(text[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
    pos += 2;
  }
  return true;
}

}  // namespace

Uuid Uuid::new_v4() {
  std::random_device device;
  Bytes bytes{};
  for (std::size_t i = 0; i < bytes.size(); i += 4) {
    const std::uint32_t word = device();
    for (std::size_t k = 0; k < 4; ++k) bytes[i + k] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  // The high four bits become the version: 0xAB turns into 0x4B.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  // The top two bits become the variant, binary 10: 0xFF turns into 0xBF.
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  Bytes bytes{};
  bool ok = false;
  constexpr std::string_view urn = "urn:uuid:";
  switch (text.size()) {
    case 32:
      ok = read_digits(text, false, bytes);
      break;
    case 36:
      ok = read_digits(text, true, bytes);
      break;
    case 38:
      ok = text.front() == '{' && text.back() == '}' && read_digits(text.substr(1, 36), true, bytes);
      break;
    case 45:
      // The prefix takes 9 of the 45 characters, leaving 36, and matches in lower case only.
      ok = text.starts_with(urn) && read_digits(text.substr(urn.size()), true, bytes);
      break;
    default:
      break;
  }
  if (!ok) return fail("invalid UUID");
  return Uuid(bytes);
}

std::string Uuid::to_string() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kDigits[bytes_[i] >> 4]);
    text.push_back(kDigits[bytes_[i] & 0x0F]);
  }
  return text;
}

}  // namespace tolvex::records
