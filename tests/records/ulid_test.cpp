/*
 * Checks that a ULID is 48 bits of milliseconds followed by 80 random bits, written as 26 base-32
 * digits. The first test passes fixed random bytes to get exact text, the second generates ids and
 * checks what must hold for any of them.
 */
#include "records/ulid.h"

#include <gtest/gtest.h>

#include <set>

namespace tolvex::records {
namespace {

TEST(UlidTest, TimeThenRandomInCrockfordDigits) {
  struct Case {
    std::int64_t unix_ms;
    std::array<std::uint8_t, 10> random;
    const char* text;
  };
  const std::array<std::uint8_t, 10> ones{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Ten digits hold the time and sixteen the random part. A last byte of 31 sets the lowest five
  // bits and gives a final Z; 0x80 in the first byte sets the top random bit and gives G, digit
  // 16, in the eleventh place. Out-of-range times are clamped: -5 becomes 0, and 2^50 becomes
  // 2^48-1, where masking would give 0.
  const Case cases[] = {
      {0, {}, "00000000000000000000000000"},
      {1, {}, "00000000010000000000000000"},
      {1469922850259, {}, "01ARZ3NDEK0000000000000000"},
      {(std::int64_t{1} << 48) - 1, ones, "7ZZZZZZZZZZZZZZZZZZZZZZZZZ"},
      {0, {0, 0, 0, 0, 0, 0, 0, 0, 0, 31}, "0000000000000000000000000Z"},
      {0, {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "0000000000G000000000000000"},
      {-5, {}, "00000000000000000000000000"},                               // before the epoch
      {std::int64_t{1} << 50, {}, "7ZZZZZZZZZ0000000000000000"},             // beyond 48 bits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(format_ulid(c.unix_ms, c.random), c.text);
  }
}

TEST(UlidTest, NewIdsCarryTheirTimeAndDiffer) {
  const auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1469922850259));
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = new_ulid(at);
    ASSERT_EQ(id.size(), 26u);
    EXPECT_EQ(id.substr(0, 10), "01ARZ3NDEK");
    // The alphabet leaves out I, L, O and U.
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEFGHJKMNPQRSTVWXYZ"), std::string::npos) << id;
    seen.insert(id);
  }
  // All ids share one instant, so only the random part can make them differ.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace tolvex::records
