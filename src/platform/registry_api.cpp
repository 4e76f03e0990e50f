/*
 * Recognises the two supported registry keys, encodes value text and applies the buffer rules of a
 * query. The bytes text_bytes makes carry their terminator, so the size copy_out reports for them
 * counts it too. Decoding and UTF-16 conversion come from the base text helpers.
 */
#include "platform/registry_api.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/text.h"
#include "base/utf.h"

namespace tolvex::platform::registry_detail {
namespace {

void push_unit(std::vector<std::byte>& out, std::uint32_t unit) {
  out.push_back(static_cast<std::byte>(unit & 0xFFu));
  out.push_back(static_cast<std::byte>((unit >> 8) & 0xFFu));
}

}  // namespace

std::optional<MappedKey> mapped_key(RegistryHive hive, std::string_view subkey) {
  // The hive is part of the match: the Run path under local_machine gives nullopt.
  if (hive == RegistryHive::current_user && ascii_iequals(subkey, kRunKey)) return MappedKey::run;
  if (hive == RegistryHive::local_machine && ascii_iequals(subkey, kCryptographyKey)) {
    return MappedKey::cryptography;
  }
  return std::nullopt;
}

std::vector<std::byte> text_bytes(RegistryText form, std::string_view text) {
  std::vector<std::byte> out;
  if (form == RegistryText::ansi) {
    out.resize(text.size() + 1);
    std::memcpy(out.data(), text.data(), text.size());
    return out;
  }
  // Each byte that starts no well-formed sequence becomes one U+FFFD.
  const char* end = text.data() + text.size();
  for (const char* p = text.data(); p != end;) {
    const Utf8Decoded decoded = utf8_decode(p, end);
    // Length 0 marks an invalid sequence; stepping one byte anyway keeps the loop moving to the
    // end.
    p += decoded.length == 0 ? 1 : decoded.length;
    char16_t units[2];
    const std::size_t count = utf16_units(decoded.code_point, units);
    for (std::size_t k = 0; k < count; ++k) push_unit(out, units[k]);
  }
  // The terminator is a whole unit, so "ab" takes 6 bytes and empty text 2.
  push_unit(out, 0);
  return out;
}

RegistryStatus copy_out(std::uint32_t type, std::span<const std::byte> data,
                        std::optional<std::span<std::byte>> buffer, RegistryValueInfo& info) {
  info.type = type;
  // The size field has 32 bits, so a larger size is capped instead of wrapping; the buffer check
  // below uses the full size.
  auto size = static_cast<std::uint32_t>(std::min<std::size_t>(data.size(), std::numeric_limits<std::uint32_t>::max()));
  info.size_bytes = size;
  if (!buffer) return registry_status::success;
  if (buffer->size() < data.size()) return registry_status::more_data;
  std::copy(data.begin(), data.end(), buffer->begin());
  return registry_status::success;
}

}  // namespace tolvex::platform::registry_detail
