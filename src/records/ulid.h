// records/ulid: 26-character identifiers that sort by the time they were
// made: 48 bits of Unix milliseconds, then 80 random bits, written in
// Crockford's base32 (digits and upper-case letters without I, L, O and U).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <string>

namespace tolvex::records {

// The text of the identifier made of `unix_ms` (a time before the epoch counts
// as 0, one beyond 48 bits as the largest 48-bit value) and `random`, most
// significant bits first. Pure; any thread.
//
//   format_ulid(0, {}) == "00000000000000000000000000"
[[nodiscard]] std::string format_ulid(std::int64_t unix_ms, const std::array<std::uint8_t, 10>& random);

// A new identifier for the time `now` (the caller's clock: the records module
// reads none) with random bits from the standard random device. Any thread.
//
//   std::string id = records::new_ulid(runtime::clock().utc_now());
[[nodiscard]] std::string new_ulid(std::chrono::system_clock::time_point now);

}  // namespace tolvex::records
