/*
 * Turns registry requests into plain data: a key path into one of two known keys, UTF-8 text into
 * the bytes of a string value, and those bytes into the caller's buffer. The wide form decodes one
 * code point at a time and writes it as UTF-16 units, low byte first. No function keeps state
 * between calls.
 */
#include "platform/registry.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace tolvex::platform::registry_detail {
namespace {

void push_unit(std::vector<std::byte>& out, std::uint32_t unit) {
  out.push_back(static_cast<std::byte>(unit & 0xFFu));
  out.push_back(static_cast<std::byte>((unit >> 8) & 0xFFu));
}

// Decodes one UTF-8 sequence at `i`; U+FFFD (consuming one byte) when invalid.
std::uint32_t decode_utf8(std::string_view text, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(text[k])); };
  std::uint32_t first = byte(i);
  // The leading bits give the length: 0xE2 starts three bytes, while a stray continuation byte
  // such as 0x80 gives 0.
  std::size_t length = first < 0x80 ? 1 : (first >> 5) == 0x6 ? 2 : (first >> 4) == 0xE ? 3 : (first >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the payload bits of the first byte. For E2 82 AC it leaves 2, and the loop then
  // builds 0x82 and 0x20AC.
  std::uint32_t cp = length == 1 ? first : first & (0x7Fu >> length);
  for (std::size_t k = 1; k < length; ++k) {
    if ((byte(i + k) & 0xC0u) != 0x80u) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3Fu);
  }
  static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
  // Refuses overlong forms, surrogates and values past the Unicode range. C0 80 decodes to 0,
  // below the two-byte minimum 0x80, and ends up as two U+FFFD.
  if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return cp;
}

}  // namespace

std::optional<MappedKey> mapped_key(RegistryHive hive, std::string_view subkey) {
  if (hive == RegistryHive::current_user && ascii_iequals(subkey, kRunKey)) return MappedKey::run;
  if (hive == RegistryHive::local_machine && ascii_iequals(subkey, kCryptographyKey)) {
    return MappedKey::cryptography;
  }
  return std::nullopt;
}

std::vector<std::byte> text_bytes(RegistryText form, std::string_view text) {
  std::vector<std::byte> out;
  if (form == RegistryText::ansi) {
    // resize fills with zeros, so the extra byte is already the terminator.
    out.resize(text.size() + 1);
    std::memcpy(out.data(), text.data(), text.size());
    return out;
  }
  for (std::size_t i = 0; i < text.size();) {
    std::uint32_t cp = decode_utf8(text, i);
    if (cp >= 0x10000) {
      // Surrogate pair: U+1F600 leaves 0xF600, which gives D83D and DE00.
      cp -= 0x10000;
      push_unit(out, 0xD800 + (cp >> 10));
      push_unit(out, 0xDC00 + (cp & 0x3FF));
    } else {
      push_unit(out, cp);
    }
  }
  push_unit(out, 0);
  return out;
}

RegistryStatus copy_out(std::uint32_t type, std::span<const std::byte> data,
                        std::optional<std::span<std::byte>> buffer, RegistryValueInfo& info) {
  info.type = type;
  auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), std::numeric_limits<std::uint32_t>::max()));
  info.size_bytes = size;
  if (!buffer) return registry_status::success;
  // The needed size is already in info, so the caller can enlarge its buffer and ask again;
  // nothing has been copied.
  if (buffer->size() < data.size()) return registry_status::more_data;
  std::copy(data.begin(), data.end(), buffer->begin());
  return registry_status::success;
}

}  // namespace tolvex::platform::registry_detail
