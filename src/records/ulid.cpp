#include "records/ulid.h"

#include <algorithm>
#include <random>

namespace tolvex::records {

namespace {

constexpr char kCrockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
constexpr std::int64_t kMaxTimeMs = (std::int64_t{1} << 48) - 1;

}  // namespace

std::string format_ulid(std::int64_t unix_ms, const std::array<std::uint8_t, 10>& random) {
  const auto time = static_cast<std::uint64_t>(std::clamp<std::int64_t>(unix_ms, 0, kMaxTimeMs));
  // 128 bits as two halves: the time in the top 48, the random bits below.
  std::uint64_t high = time << 16 | std::uint64_t{random[0]} << 8 | random[1];
  std::uint64_t low = 0;
  for (std::size_t i = 2; i < random.size(); ++i) low = low << 8 | random[i];
  // 26 digits of 5 bits cover 130 bits: the first digit holds the top 3.
  std::string out(26, '0');
  for (std::size_t i = 26; i-- > 0;) {
    out[i] = kCrockford[low & 0x1F];
    low = low >> 5 | (high & 0x1F) << 59;
    high >>= 5;
  }
  return out;
}

std::string new_ulid(std::chrono::system_clock::time_point now) {
  std::random_device device;
  std::array<std::uint8_t, 10> random{};
  for (std::size_t i = 0; i < random.size(); i += 2) {
    const std::uint32_t word = device();
    random[i] = static_cast<std::uint8_t>(word);
    random[i + 1] = static_cast<std::uint8_t>(word >> 8);
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return format_ulid(static_cast<std::int64_t>(ms), random);
}

}  // namespace tolvex::records
