/*
 * Writes MessagePack by appending to the writer's one output string. Scalars pick a tag by size
 * and pass through the shared header helper when number or length bytes follow. Container headers
 * carry only a count, so the caller must then write exactly that many members; the tree walk for a
 * Value does this itself, recursing into each one.
 */
#include <bit>
#include <limits>

#include "msgpack/msgpack.h"

namespace tolvex::msgpack {

void Writer::big_endian(std::uint64_t v, int size) {
  // Highest byte first: 258 in two bytes is written as 01 02.
  for (int i = size - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * static_cast<unsigned>(i))));
}

void Writer::header(std::uint8_t tag, std::uint64_t v, int size) {
  byte(tag);
  big_endian(v, size);
}

void Writer::nil() { byte(0xc0); }

void Writer::boolean(bool b) { byte(b ? 0xc3 : 0xc2); }

// 7 is the single byte 07, 200 becomes cc c8 and 300 becomes cd 01 2c.
void Writer::uint(std::uint64_t u) {
  if (u <= 0x7f) {
    byte(static_cast<std::uint8_t>(u));
  } else if (u <= 0xff) {
    header(0xcc, u, 1);
  } else if (u <= 0xffff) {
    header(0xcd, u, 2);
  } else if (u <= 0xffff'ffff) {
    header(0xce, u, 4);
  } else {
    header(0xcf, u, 8);
  }
}

void Writer::sint(std::int64_t i) {
  if (i >= 0) {
    // The sign form is lost here: a signed 7 is written as 07, which decode returns as an unsigned
    // Value.
    uint(static_cast<std::uint64_t>(i));
    return;
  }
  const auto bits = static_cast<std::uint64_t>(i);
  if (i >= -32) {
    // The low byte of the two's complement form is also the tag: -5 is written as 0xfb.
    byte(static_cast<std::uint8_t>(bits & 0xffU));
  } else if (i >= std::numeric_limits<std::int8_t>::min()) {
    // The mask drops the sign-extension bits above the chosen width: -100 becomes d0 9c.
    header(0xd0, bits & 0xffU, 1);
  } else if (i >= std::numeric_limits<std::int16_t>::min()) {
    header(0xd1, bits & 0xffffU, 2);
  } else if (i >= std::numeric_limits<std::int32_t>::min()) {
    header(0xd2, bits & 0xffff'ffffU, 4);
  } else {
    header(0xd3, bits, 8);
  }
}

void Writer::f64(double d) { header(0xcb, std::bit_cast<std::uint64_t>(d), 8); }

void Writer::str(std::string_view s) {
  const std::uint64_t n = s.size();
  if (n <= 31) {
    // The length shares the tag byte, which has five bits for it, hence the limit of 31.
    byte(static_cast<std::uint8_t>(0xa0U | n));
  } else if (n <= 0xff) {
    header(0xd9, n, 1);
  } else if (n <= 0xffff) {
    header(0xda, n, 2);
  } else {
    header(0xdb, n, 4);
  }
  out_.append(s);
}

// Unlike str there is no single-byte header, so even empty data takes two bytes, c4 00.
void Writer::bin(std::string_view b) {
  const std::uint64_t n = b.size();
  if (n <= 0xff) {
    header(0xc4, n, 1);
  } else if (n <= 0xffff) {
    header(0xc5, n, 2);
  } else {
    header(0xc6, n, 4);
  }
  out_.append(b);
}

void Writer::bin(std::span<const std::uint8_t> b) {
  bin(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}

void Writer::array_header(std::size_t count) {
  if (count <= 15) {
    byte(static_cast<std::uint8_t>(0x90U | count));
  } else if (count <= 0xffff) {
    header(0xdc, count, 2);
  } else {
    header(0xdd, count, 4);
  }
}

// Counts pairs, not values: a count of 2 writes 0x82 and must be followed by four values.
void Writer::map_header(std::size_t count) {
  if (count <= 15) {
    byte(static_cast<std::uint8_t>(0x80U | count));
  } else if (count <= 0xffff) {
    header(0xde, count, 2);
  } else {
    header(0xdf, count, 4);
  }
}

void Writer::value(const Value& v) {
  // std::visit needs a call that fits each alternative of Value::Data, so a new alternative needs
  // an overload here.
  struct Visitor {
    Writer& w;
    void operator()(std::nullptr_t) const { w.nil(); }
    void operator()(bool b) const { w.boolean(b); }
    void operator()(std::int64_t i) const { w.sint(i); }
    void operator()(std::uint64_t u) const { w.uint(u); }
    void operator()(double d) const { w.f64(d); }
    void operator()(const std::string& s) const { w.str(s); }
    void operator()(const Value::Bin& b) const { w.bin(std::string_view(b.bytes)); }
    void operator()(const Value::Array& a) const {
      w.array_header(a.size());
      for (const auto& item : a) w.value(item);
    }
    void operator()(const Value::Map& m) const {
      w.map_header(m.size());
      for (const auto& [k, item] : m) {
        w.value(k);
        w.value(item);
      }
    }
  };
  std::visit(Visitor{*this}, v.data);
}

std::string encode(const Value& v) {
  Writer w;
  w.value(v);
  return w.take();
}

}  // namespace tolvex::msgpack
