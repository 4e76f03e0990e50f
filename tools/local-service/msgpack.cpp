/*
 * Turns a byte string into a tree of MsgValue by recursive descent. decode_msgpack starts a
 * Decoder at depth 0; value() reads a tag byte and either finishes a scalar itself or passes the
 * length to str, bin, array or map, the last two calling value() again for their elements. All of
 * them advance one shared position, so the order of reads is the order of the bytes. Any failure
 * is passed straight up and no partial tree is returned.
 */
#include "msgpack.h"

#include <bit>
#include <cstring>

#include "json/writer.h"

namespace tolvex::local_service {
namespace {

class Decoder {
 public:
  explicit Decoder(std::string_view bytes) : bytes_(bytes) {}

  Result<MsgValue> value(int depth) {
    // The outermost value has depth 0, so depth 32 still decodes and 33 fails. The bound keeps
    // hostile nesting from using up the stack, since each level is a recursive call.
    if (depth > 32) return fail("MessagePack nesting too deep");
    auto tag = byte();
    if (!tag) return fail(tag.error());
    const std::uint8_t t = *tag;
    MsgValue v;
    if (t <= 0x7f) {
      // Small positive numbers are stored unsigned like the wider unsigned forms, so readers
      // should go through integer() rather than test for one alternative.
      v.data = static_cast<std::uint64_t>(t);
    } else if (t >= 0xe0) {
      // The tag byte is itself the number in two's complement: 0xff is -1 and 0xe0 is -32.
      v.data = static_cast<std::int64_t>(static_cast<std::int8_t>(t));
    } else if ((t & 0xf0) == 0x80) {
      // The low bits of these short forms hold the length: 0x82 is a map of 2 pairs, 0x93 an array
      // of 3 and 0xa5 a string of 5 bytes.
      return map(t & 0x0fU, depth);
    } else if ((t & 0xf0) == 0x90) {
      return array(t & 0x0fU, depth);
    } else if ((t & 0xe0) == 0xa0) {
      return str(t & 0x1fU);
    } else {
      switch (t) {
        case 0xc0: v.data = nullptr; break;
        case 0xc2: v.data = false; break;
        case 0xc3: v.data = true; break;
        case 0xc4: return bin(1);
        case 0xc5: return bin(2);
        case 0xc6: return bin(4);
        case 0xca: {
          auto n = uint(4);
          if (!n) return fail(n.error());
          // The four bytes are the bit pattern of a float, which is reinterpreted first and then
          // widened; converting the integer itself would give a wrong number.
          v.data = static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(*n)));
          break;
        }
        case 0xcb: {
          auto n = uint(8);
          if (!n) return fail(n.error());
          v.data = std::bit_cast<double>(*n);
          break;
        }
        case 0xcc: case 0xcd: case 0xce: case 0xcf: {
          // The tag picks the width: 0xcc, 0xcd, 0xce and 0xcf read 1, 2, 4 and 8 bytes.
          auto n = uint(std::size_t{1} << (t - 0xcc));
          if (!n) return fail(n.error());
          v.data = *n;
          break;
        }
        case 0xd0: case 0xd1: case 0xd2: case 0xd3: {
          const std::size_t size = std::size_t{1} << (t - 0xd0);
          auto n = uint(size);
          if (!n) return fail(n.error());
          // Sign-extend from the encoded width.
          const unsigned shift = static_cast<unsigned>(64 - 8 * size);
          // For 0xd0 0xff the size is 1 and the shift 56: 0xff moves to the top byte, and the
          // signed shift back fills with ones, giving -1. Eight-byte numbers have shift 0.
          v.data = static_cast<std::int64_t>(*n << shift) >> shift;
          break;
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
          return fail("unsupported MessagePack type 0x" + std::to_string(t));
      }
    }
    return v;
  }

  [[nodiscard]] bool at_end() const { return pos_ == bytes_.size(); }

 private:
  Result<std::uint8_t> byte() {
    if (pos_ >= bytes_.size()) return fail("MessagePack data ends early");
    return static_cast<std::uint8_t>(bytes_[pos_++]);
  }
  // Big-endian: the bytes 0x01 0x2c give 1 * 256 + 44 = 300. The position never passes the end, so
  // the subtraction in the check cannot wrap.
  Result<std::uint64_t> uint(std::size_t size) {
    if (bytes_.size() - pos_ < size) return fail("MessagePack data ends early");
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < size; ++i) n = (n << 8) | static_cast<std::uint8_t>(bytes_[pos_++]);
    return n;
  }
  // The claimed size is compared with what is left before anything is allocated, so a huge length
  // in a short message just fails.
  Result<std::string> take(std::uint64_t size) {
    if (bytes_.size() - pos_ < size) return fail("MessagePack data ends early");
    std::string out(bytes_.substr(pos_, static_cast<std::size_t>(size)));
    pos_ += static_cast<std::size_t>(size);
    return out;
  }
  Result<MsgValue> str(std::uint64_t size) {
    auto s = take(size);
    if (!s) return fail(s.error());
    MsgValue v;
    v.data = std::move(*s);
    return v;
  }
  Result<MsgValue> bin(std::size_t length_size) {
    auto n = uint(length_size);
    if (!n) return fail(n.error());
    auto s = take(*n);
    if (!s) return fail(s.error());
    MsgValue v;
    v.data = MsgValue::Bin{std::move(*s)};
    return v;
  }
  // Memory is not reserved from the count, which can claim four billion items in five bytes. The
  // list grows only with decoded items, and each needs at least one byte.
  Result<MsgValue> array(std::uint64_t count, int depth) {
    MsgValue::Array items;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto item = value(depth + 1);
      if (!item) return fail(item.error());
      items.push_back(std::move(*item));
    }
    MsgValue v;
    v.data = std::move(items);
    return v;
  }
  // Pairs keep their order, keys may be of any type, and duplicates are kept.
  Result<MsgValue> map(std::uint64_t count, int depth) {
    MsgValue::Map members;
    for (std::uint64_t i = 0; i < count; ++i) {
      auto key = value(depth + 1);
      if (!key) return fail(key.error());
      auto val = value(depth + 1);
      if (!val) return fail(val.error());
      members.emplace_back(std::move(*key), std::move(*val));
    }
    MsgValue v;
    v.data = std::move(members);
    return v;
  }

  std::string_view bytes_;
  std::size_t pos_ = 0;
};

}  // namespace

// With duplicate keys the first one wins. The pointer refers into this value and is valid only
// while the value lives unchanged.
const MsgValue* MsgValue::find(std::string_view key) const {
  const auto* members = std::get_if<Map>(&data);
  if (members == nullptr) return nullptr;
  for (const auto& [k, v] : *members) {
    if (const auto* s = k.str(); s != nullptr && *s == key) return &v;
  }
  return nullptr;
}

// Unsigned numbers above INT64_MAX give nullopt instead of turning negative, and floating-point
// numbers are not converted.
std::optional<std::int64_t> MsgValue::integer() const {
  if (const auto* i = std::get_if<std::int64_t>(&data)) return *i;
  if (const auto* u = std::get_if<std::uint64_t>(&data); u != nullptr && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

json::Value MsgValue::to_json() const {
  struct Visitor {
    json::Value operator()(std::nullptr_t) const { return nullptr; }
    json::Value operator()(bool b) const { return b; }
    json::Value operator()(std::int64_t i) const { return i; }
    json::Value operator()(std::uint64_t u) const { return u; }
    json::Value operator()(double d) const { return d; }
    json::Value operator()(const std::string& s) const { return s; }
    json::Value operator()(const Bin& b) const { return json::Object{{"bin_bytes", b.bytes.size()}}; }
    json::Value operator()(const Array& a) const {
      json::Array out;
      for (const auto& item : a) out.push_back(item.to_json());
      return out;
    }
    json::Value operator()(const Map& m) const {
      json::Object out;
      for (const auto& [k, v] : m) out.set(k.str() != nullptr ? *k.str() : json::to_string(k.to_json()), v.to_json());
      return out;
    }
  };
  return std::visit(Visitor{}, data);
}

Result<MsgValue> decode_msgpack(std::string_view bytes) {
  Decoder decoder(bytes);
  auto v = decoder.value(0);
  if (!v) return v;
  // The bytes 0x01 0x02 decode to 1 with one byte left over, which is an error rather than a
  // second value.
  if (!decoder.at_end()) return fail("bytes follow the MessagePack value");
  return v;
}

}  // namespace tolvex::local_service
