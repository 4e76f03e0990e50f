// records/uuid: the 128-bit identifiers of stored records (queue items).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tolvex::records {

// A UUID as its 16 bytes. Written as the 36-character lower-case hyphenated
// text; read from any of the four usual text forms. Plain value, no locking.
//
//   auto id = Uuid::parse("{67E55044-10B1-426F-9247-BB680E5FE0C8}");
//   id->to_string() == "67e55044-10b1-426f-9247-bb680e5fe0c8"
class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;
  constexpr explicit Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 (variant 1) UUID from the standard random device.
  [[nodiscard]] static Uuid new_v4();

  // Accepts: 32 hex digits; the 36-character hyphenated form (hyphens after
  // the 8th, 12th, 16th and 20th digit); that form in curly braces (38); or
  // "urn:uuid:" followed by the hyphenated form (45). Hex digits in either case.
  [[nodiscard]] static Result<Uuid> parse(std::string_view text);

  // "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", lower case.
  [[nodiscard]] std::string to_string() const;

  [[nodiscard]] constexpr const Bytes& bytes() const { return bytes_; }
  friend constexpr bool operator==(const Uuid&, const Uuid&) = default;

 private:
  Bytes bytes_{};
};

}  // namespace tolvex::records
