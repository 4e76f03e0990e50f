// host/asset_hash: the seeded hash of the embedded asset table's perfect
// hash, shared by the build-time generator (tools/asset-pack) and the lookup
// (host/assets). Both sides must compute the same value, so it is pure
// constexpr code with no dependency.
//
// A key's slot among n entries: with h = asset_hash(key, seed) and the
// displacement pair (d1, d2) of bucket (h.bucket % number of pairs),
// slot = (h.f1 + d1 * h.f2 + d2) % n.
#pragma once

#include <cstdint>
#include <string_view>

namespace tolvex::host {

struct AssetHash {
  std::uint32_t bucket = 0;
  std::uint32_t f1 = 0;
  std::uint32_t f2 = 0;
};

[[nodiscard]] constexpr std::uint64_t asset_hash_mix(std::uint64_t x) noexcept {
  x ^= x >> 30;
  x *= 0xbf58476d1ce4e5b9ULL;
  x ^= x >> 27;
  x *= 0x94d049bb133111ebULL;
  x ^= x >> 31;
  return x;
}

[[nodiscard]] constexpr AssetHash asset_hash(std::string_view key, std::uint64_t seed) noexcept {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ seed;
  for (char c : key) {
    h ^= static_cast<unsigned char>(c);
    h *= 0x100000001b3ULL;
  }
  const std::uint64_t a = asset_hash_mix(h);
  const std::uint64_t b = asset_hash_mix(a ^ seed);
  return {.bucket = static_cast<std::uint32_t>(a >> 32),
          .f1 = static_cast<std::uint32_t>(a),
          .f2 = static_cast<std::uint32_t>(b)};
}

[[nodiscard]] constexpr std::uint64_t asset_slot(const AssetHash& h, std::uint32_t d1, std::uint32_t d2,
                                                 std::uint64_t n) noexcept {
  return (std::uint64_t{h.f1} + std::uint64_t{d1} * h.f2 + d2) % n;
}

}  // namespace tolvex::host
