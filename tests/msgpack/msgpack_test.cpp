// The MessagePack codec against fixed byte sequences: every form the writer
// chooses, every form the decoder reads, and the faults it refuses.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "msgpack/msgpack.h"

namespace tolvex::msgpack {
namespace {

// Takes numbers and not a string literal, because a literal would end at the first zero byte.
// Character constants work too, as in {0xa2, 'h', 'i'}.
std::string bytes(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out.push_back(static_cast<char>(b));
  return out;
}

std::string hex(std::string_view s) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    // char may be signed, and a byte such as 0xc0 would then shift to a negative index; as
    // unsigned it gives "c0".
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4U];
    out += kDigits[b & 0x0fU];
    out += ' ';
  }
  return out;
}

// Each value is written in its shortest form and decodes back to itself.
TEST(MsgpackTest, WritesTheShortestFormAndReadsItBack) {
  struct Case {
    const char* name;
    Value value;
    std::string encoded;
  };
  // Neighbouring rows sit on the limits between forms: 127 fits in one byte and 128 needs the 0xcc
  // prefix, -32 is one byte and -33 needs 0xd0. Negative numbers are two's complement, high byte
  // first: -129 is 65536 - 129 = 0xff7f. Likewise a string of 32 bytes, one of 256 bytes and an
  // array of 16 elements are the first too long for the form before.
  const std::vector<Case> cases{
      {"nil", nullptr, bytes({0xc0})},
      {"false", false, bytes({0xc2})},
      {"true", true, bytes({0xc3})},
      {"fixint 0", std::uint64_t{0}, bytes({0x00})},
      {"fixint 127", std::uint64_t{127}, bytes({0x7f})},
      {"uint8", std::uint64_t{128}, bytes({0xcc, 0x80})},
      {"uint16", std::uint64_t{256}, bytes({0xcd, 0x01, 0x00})},
      {"uint32", std::uint64_t{65536}, bytes({0xce, 0x00, 0x01, 0x00, 0x00})},
      {"uint64", std::uint64_t{1} << 32U, bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0})},
      {"negative fixint", std::int64_t{-1}, bytes({0xff})},
      {"negative fixint -32", std::int64_t{-32}, bytes({0xe0})},
      {"int8", std::int64_t{-33}, bytes({0xd0, 0xdf})},
      {"int16", std::int64_t{-129}, bytes({0xd1, 0xff, 0x7f})},
      {"int32", std::int64_t{-32769}, bytes({0xd2, 0xff, 0xff, 0x7f, 0xff})},
      {"int64", std::numeric_limits<std::int64_t>::min(), bytes({0xd3, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {"float64", 1.5, bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0})},
      {"fixstr", std::string("hi"), bytes({0xa2, 'h', 'i'})},
      {"str8", std::string(32, 'x'), bytes({0xd9, 0x20}) + std::string(32, 'x')},
      {"str16", std::string(256, 'y'), bytes({0xda, 0x01, 0x00}) + std::string(256, 'y')},
      {"bin8", Value::Bin{bytes({1, 2, 3})}, bytes({0xc4, 0x03, 1, 2, 3})},
      {"bin16", Value::Bin{std::string(300, 'b')}, bytes({0xc5, 0x01, 0x2c}) + std::string(300, 'b')},
      {"fixarray", Value::Array{std::uint64_t{1}, std::string("a")}, bytes({0x92, 0x01, 0xa1, 'a'})},
      {"array16", Value::Array(16, nullptr), bytes({0xdc, 0x00, 0x10}) + std::string(16, '\xc0')},
      {"fixmap", Value::Map{{"a", Value::Array{std::uint64_t{1}}}, {"b", Value::Map{}}},
       bytes({0x82, 0xa1, 'a', 0x91, 0x01, 0xa1, 'b', 0x80})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = encode(c.value);
    EXPECT_EQ(hex(encoded), hex(c.encoded));
    auto decoded = decode(encoded);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.value);
  }
}

// Forms the writer never chooses still read: wider headers, signed forms of
// positive numbers, 32-bit floats.
TEST(MsgpackTest, ReadsTheLongerFormsOtherWritersUse) {
  struct Case {
    const char* name;
    std::string input;
    Value value;
  };
  // The width comes from the prefix and not from the value: 0xcc 0x01 is 1 although one byte would
  // do. The float32 0x3fc00000 is 1.5, exactly the same number as a double. Map keys need not be
  // strings, as the last row shows.
  const std::vector<Case> cases{
      {"int8 positive", bytes({0xd0, 0x05}), std::int64_t{5}},
      {"int16", bytes({0xd1, 0xff, 0x00}), std::int64_t{-256}},
      {"int32", bytes({0xd2, 0xff, 0xff, 0xff, 0xfe}), std::int64_t{-2}},
      {"uint8 small", bytes({0xcc, 0x01}), std::uint64_t{1}},
      {"float32", bytes({0xca, 0x3f, 0xc0, 0x00, 0x00}), 1.5},
      {"str8 short", bytes({0xd9, 0x02, 'o', 'k'}), std::string("ok")},
      {"str32", bytes({0xdb, 0, 0, 0, 1, 'z'}), std::string("z")},
      {"bin32", bytes({0xc6, 0, 0, 0, 1, 9}), Value::Bin{bytes({9})}},
      {"array32", bytes({0xdd, 0, 0, 0, 1, 0xc3}), Value::Array{true}},
      {"map16", bytes({0xde, 0, 1, 0xa1, 'k', 0xc2}), Value::Map{{"k", false}}},
      {"map32 with an integer key", bytes({0xdf, 0, 0, 0, 1, 0x01, 0xc0}), Value::Map{{std::uint64_t{1}, nullptr}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.input);
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(*decoded, c.value);
  }
}

TEST(MsgpackTest, RefusesTruncatedReservedTrailingAndTooDeepInput) {
  // 0x91 opens an array of one element, so a run of them nests one level a byte, with nil in the
  // innermost. kMaxDepth levels must decode and one more must not, which pins the limit on both
  // sides.
  std::string deep(static_cast<std::size_t>(kMaxDepth) + 1, '\x91');
  deep += '\xc0';
  std::string deepest(static_cast<std::size_t>(kMaxDepth), '\x91');
  deepest += '\xc0';
  ASSERT_TRUE(decode(deepest));
  struct Case {
    const char* name;
    std::string input;
    const char* message;
  };
  // Lengths and counts in the input may promise more than is there: the huge array announces
  // 4294967295 elements and brings one byte, and must end with the ordinary error. The extension
  // and 0xc1 rows expect the prefix byte in the message. A complete value followed by more bytes
  // is refused as well, so one call decodes exactly one value.
  const std::vector<Case> cases{
      {"empty", bytes({}), "MessagePack data ends early"},
      {"reserved 0xc1", bytes({0xc1}), "unsupported MessagePack type 0xc1"},
      {"extension", bytes({0xd4, 0x01, 0x00}), "unsupported MessagePack type 0xd4"},
      {"short string", bytes({0xa3, 'a'}), "MessagePack data ends early"},
      {"short bin length", bytes({0xc5, 0x00}), "MessagePack data ends early"},
      {"missing element", bytes({0x92, 0x01}), "MessagePack data ends early"},
      {"huge array count", bytes({0xdd, 0xff, 0xff, 0xff, 0xff, 0x01}), "MessagePack data ends early"},
      {"map without value", bytes({0x81, 0xa1, 'k'}), "MessagePack data ends early"},
      {"trailing byte", bytes({0x01, 0x02}), "bytes follow the MessagePack value"},
      {"too deep", deep, "MessagePack nesting too deep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode(c.input);
    ASSERT_FALSE(decoded);
    EXPECT_EQ(decoded.error().message(), c.message);
  }
}

TEST(MsgpackTest, LooksUpMapMembersAndIntegers) {
  // The integer key comes first, so a lookup by text has to pass over a key of another type. The
  // largest unsigned value, 2^64 - 1, is beyond std::int64_t, and integer() answers nullopt
  // instead of a wrapped -1.
  const Value v = Value::Map{{std::uint64_t{1}, "not a string key"},
                             {"seq", std::uint64_t{7}},
                             {"seq", std::uint64_t{8}},
                             {"neg", std::int64_t{-3}},
                             {"big", std::numeric_limits<std::uint64_t>::max()}};
  ASSERT_NE(v.find("seq"), nullptr);
  EXPECT_EQ(v.find("seq")->integer(), 7);  // the first of a repeated key
  EXPECT_EQ(v.find("neg")->integer(), -3);
  EXPECT_EQ(v.find("big")->integer(), std::nullopt);
  EXPECT_EQ(v.find("missing"), nullptr);
  // A lookup in a value that is not a map finds nothing and is no error.
  EXPECT_EQ(Value(std::string("x")).find("seq"), nullptr);
}

// The writer's primitives build the same bytes as a value would, so a sender
// can stream a message without building it first.
TEST(MsgpackTest, StreamedMessageEqualsTheEncodedValue) {
  const std::string packet = bytes({0xfc, 0x00, 0x11});
  Writer w;
  // A header states its count before the content, so exactly three keys with their values must
  // follow, and two pairs after the inner map_header(2). Here 300 becomes 0xcd 0x01 0x2c and -40
  // becomes 0xd0 0xd8.
  w.map_header(3);
  w.str("audio");
  w.bin(packet);
  w.str("seq");
  w.uint(300);
  w.str("speakers");
  w.array_header(1);
  w.map_header(2);
  w.str("name");
  w.str("Ada");
  w.str("timestamp_ms");
  w.sint(-40);
  const Value expected = Value::Map{
      {"audio", Value::Bin{packet}},
      {"seq", std::uint64_t{300}},
      {"speakers", Value::Array{Value::Map{{"name", "Ada"}, {"timestamp_ms", std::int64_t{-40}}}}}};
  EXPECT_EQ(hex(w.bytes()), hex(encode(expected)));
  // A NaN is unequal to itself, so comparing values cannot show the round trip; the test looks at
  // the double inside and then at the encoded bytes.
  auto nan = decode(bytes({0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(nan);
  const double* d = std::get_if<double>(&nan->data);
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(std::isnan(*d));
  EXPECT_EQ(encode(*nan), bytes({0xcb, 0x7f, 0xf8, 0, 0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace tolvex::msgpack
