/*
 * Turns MessagePack bytes into a Value tree by recursive descent. A cursor moves over the input:
 * each value starts with a tag byte that holds the value or its length, or tells how many length
 * or number bytes follow, and arrays and maps call back into the same routine one level deeper.
 * The first error ends the whole decode, and no partial tree is returned. The lookup helpers of
 * Value are defined here too.
 */
#include <bit>
#include <climits>

#include "msgpack/msgpack.h"

namespace tolvex::msgpack {
namespace {

// Holds a view, so the input must outlive the decoder. pos_ never passes bytes_.size(); the length
// checks subtract the two and rely on that to avoid wrapping.
class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  Result<Value> value(int depth) {
    // Bounds the recursion, and with it the stack that input can use: a scalar inside 32 nested
    // arrays sits at depth 32 and passes, one level more fails.
    if (depth > kMaxDepth) return fail("MessagePack nesting too deep");
    auto tag = byte();
    if (!tag) return fail(tag.error());
    const std::uint8_t t = *tag;
    if (t <= 0x7f) return Value(static_cast<std::uint64_t>(t));
    // The tag byte is itself the number in two's complement: 0xff is -1 and 0xe0 is -32.
    if (t >= 0xe0) return Value(static_cast<std::int64_t>(static_cast<std::int8_t>(t)));
    // The low bits of these short forms are the count or length: 0x82 is a map of two pairs, 0xa5
    // a string of five bytes.
    if ((t & 0xf0U) == 0x80) return map(t & 0x0fU, depth);
    if ((t & 0xf0U) == 0x90) return array(t & 0x0fU, depth);
    if ((t & 0xe0U) == 0xa0) return str(t & 0x1fU);
    switch (t) {
      case 0xc0: return Value(nullptr);
      case 0xc2: return Value(false);
      case 0xc3: return Value(true);
      case 0xc4: return bin(1);
      case 0xc5: return bin(2);
      case 0xc6: return bin(4);
      case 0xca: {
        auto n = uint(4);
        if (!n) return fail(n.error());
        return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*n))));
      }
      case 0xcb: {
        auto n = uint(8);
        if (!n) return fail(n.error());
        return Value(std::bit_cast<double>(*n));
      }
      case 0xcc: case 0xcd: case 0xce: case 0xcf: {
        // Neighbouring tags double the width: 0xcc to 0xcf give 1, 2, 4 and 8 bytes.
        auto n = uint(std::size_t{1} << (t - 0xcc));
        if (!n) return fail(n.error());
        return Value(*n);
      }
      case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
        const std::size_t size = std::size_t{1} << (t - 0xd0);
        auto n = uint(size);
        if (!n) return fail(n.error());
        // Sign-extend from the encoded width.
        const auto shift = static_cast<unsigned>(64 - 8 * size);
        // For 0xd1 the shift is 48, so the bytes ff 7f move to the top and the signed shift back
        // yields -129. With 8 bytes the shift is 0.
        return Value(static_cast<std::int64_t>(*n << shift) >> shift);
      }
      case 0xd9: case 0xda: case 0xdb: {
        auto n = uint(std::size_t{1} << (t - 0xd9));
        if (!n) return fail(n.error());
        return str(*n);
      }
      case 0xdc: case 0xdd: {
        auto n = uint(t == 0xdc ? 2 : 4);
        if (!n) return fail(n.error());
        return array(*n, depth);
      }
      case 0xde: case 0xdf: {
        auto n = uint(t == 0xde ? 2 : 4);
        if (!n) return fail(n.error());
        return map(*n, depth);
      }
      default:
        // Reached by 0xc1 and the extension tags 0xc7 to 0xc9 and 0xd4 to 0xd8.
        return fail("unsupported MessagePack type 0x" + hex(t));
    }
  }

  [[nodiscard]] bool at_end() const { return pos_ == bytes_.size(); }

 private:
  static std::string hex(std::uint8_t b) {
    constexpr char kDigits[] = "0123456789abcdef";
    return {kDigits[b >> 4U], kDigits[b & 0x0fU]};
  }
  Result<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return fail("MessagePack data ends early");
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  Result<std::uint64_t> uint(std::size_t size) {
    // Comparing with what is left, rather than adding to pos_, cannot overflow however large the
    // size is; take does the same.
    if (bytes_.size() - pos_ < size) return fail("MessagePack data ends early");
    std::uint64_t n = 0;
    // Most significant byte first: 01 02 gives 258.
    for (std::size_t i = 0; i < size; ++i) n = (n << 8U) | static_cast<std::uint8_t>(bytes_[pos_++]);
    return n;
  }
  Result<std::string> take(std::uint64_t size) {
    if (bytes_.size() - pos_ < size) return fail("MessagePack data ends early");
    std::string out(bytes_.substr(pos_, static_cast<std::size_t>(size)));
    pos_ += static_cast<std::size_t>(size);
    return out;
  }
  Result<Value> str(std::uint64_t size) {
    auto s = take(size);
    if (!s) return fail(s.error());
    return Value(std::move(*s));
  }
  Result<Value> bin(std::size_t length_size) {
    auto n = uint(length_size);
    if (!n) return fail(n.error());
    auto s = take(*n);
    if (!s) return fail(s.error());
    return Value(Value::Bin{std::move(*s)});
  }
  // Every element takes at least one byte, so a count larger than what is
  // left fails before anything is built for it.
  Result<void> check_count(std::uint64_t count, std::uint64_t bytes_per_item) const {
    // Dividing avoids the overflow that count * bytes_per_item could have. With ten bytes left, a
    // map may claim at most five pairs, so a forged count of four billion never reaches reserve.
    if (count > (bytes_.size() - pos_) / bytes_per_item) return fail("MessagePack data ends early");
    return {};
  }
  Result<Value> array(std::uint64_t count, int depth) {
    if (auto ok = check_count(count, 1); !ok) return fail(ok.error());
    Value::Array items;
    items.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      auto item = value(depth + 1);
      if (!item) return fail(item.error());
      items.push_back(std::move(*item));
    }
    return Value(std::move(items));
  }
  Result<Value> map(std::uint64_t count, int depth) {
    if (auto ok = check_count(count, 2); !ok) return fail(ok.error());
    Value::Map members;
    members.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
      auto key = value(depth + 1);
      if (!key) return fail(key.error());
      auto val = value(depth + 1);
      if (!val) return fail(val.error());
      members.emplace_back(std::move(*key), std::move(*val));
    }
    return Value(std::move(members));
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// Scans in order, so the first of repeated keys wins, and keys that are not strings are skipped.
// The result points into this value and lives no longer than it does.
const Value* Value::find(std::string_view key) const {
  const auto* members = map();
  if (members == nullptr) return nullptr;
  for (const auto& [k, v] : *members) {
    if (const auto* s = k.str(); s != nullptr && *s == key) return &v;
  }
  return nullptr;
}

std::optional<std::int64_t> Value::integer() const {
  if (const auto* i = std::get_if<std::int64_t>(&data)) return *i;
  // Larger unsigned values would turn negative in the cast, so they give nullopt, as do doubles.
  if (const auto* u = std::get_if<std::uint64_t>(&data); u != nullptr && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

Result<Value> decode(std::string_view bytes) {
  Decoder decoder(bytes);
  auto v = decoder.value(0);
  if (!v) return v;
  // The input must be one whole value: 07 07 fails because a byte is left after the first 7.
  if (!decoder.at_end()) return fail("bytes follow the MessagePack value");
  return v;
}

}  // namespace tolvex::msgpack
