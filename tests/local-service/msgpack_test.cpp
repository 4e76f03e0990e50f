// Unit tests of the local service's MessagePack decoder.
#include <gtest/gtest.h>

#include "json/writer.h"
#include "msgpack.h"

namespace tolvex::local_service {
namespace {

// Feeds hand-written MessagePack bytes to decode_msgpack and compares the decoded value, converted
// to JSON text, with the expected text; malformed input must give an error result. bytes() appends
// the numbers one by one, so zero bytes stay in the input, where a C string would end at the first
// one.
std::string bytes(std::initializer_list<unsigned> list) {
  std::string out;
  for (unsigned b : list) out.push_back(static_cast<char>(b));
  return out;
}

TEST(MsgpackTest, DecodesEveryIntegerWidthAndScalar) {
  struct Case {
    std::string input;
    const char* json;
  };
  const std::vector<Case> cases{
      {bytes({0x7f}), "127"},
      {bytes({0xff}), "-1"},
      {bytes({0xd0, 0x80}), "-128"},
      {bytes({0xd1, 0xff, 0x00}), "-256"},
      {bytes({0xd2, 0xff, 0xff, 0xff, 0xfe}), "-2"},
      {bytes({0xcc, 0xff}), "255"},
      {bytes({0xcd, 0x01, 0x00}), "256"},
      {bytes({0xcf, 0, 0, 0, 1, 0, 0, 0, 0}), "4294967296"},
      {bytes({0xc0}), "null"},
      {bytes({0xc3}), "true"},
      {bytes({0xcb, 0x3f, 0xf8, 0, 0, 0, 0, 0, 0}), "1.5"},
      {bytes({0xa2, 'h', 'i'}), "\"hi\""},
      {bytes({0xc4, 0x03, 1, 2, 3}), "{\"bin_bytes\":3}"},
      {bytes({0x82, 0xa1, 'a', 0x91, 0x01, 0xa1, 'b', 0x80}), "{\"a\":[1],\"b\":{}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto v = decode_msgpack(c.input);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(json::to_string(v->to_json()), c.json);
  }
}

TEST(MsgpackTest, TruncatedReservedOrTrailingBytesFail) {
  // In order: no input, the reserved byte 0xc1, a string of 3 with one byte present, a bin 16
  // header with half its length, an array of 2 with one item, and a complete 1 followed by a spare
  // byte.
  for (const std::string& input : {bytes({}), bytes({0xc1}), bytes({0xa3, 'a'}), bytes({0xc5, 0x00}),
                                   bytes({0x92, 0x01}), bytes({0x01, 0x02})}) {
    SCOPED_TRACE(input.size());
    EXPECT_FALSE(decode_msgpack(input));
  }
}

}  // namespace
}  // namespace tolvex::local_service
