// The strict text reader: syntax errors with their exact texts and positions,
// number classes, the nesting limit and very deep input.
#include <gtest/gtest.h>

#include <charconv>

#include <cmath>
#include <limits>
#include <string>

#include "json/json.h"

namespace json = tolvex::json;

namespace {

struct SyntaxCase {
  std::string text;
  std::string error;
};

TEST(TextReaderSyntax, ErrorsCarryTheirPosition) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({1:2})", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a":})", "expected value at line 1 column 6"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"trUe", "expected ident at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"[1]\n  x", "trailing characters at line 2 column 3"},
      {"{\n\"a\":\n}", "expected value at line 3 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e5", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {"+1", "expected value at line 1 column 1"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"\\", "EOF while parsing a string at line 1 column 2"},
      {R"("a\x")", "invalid escape at line 1 column 4"},
      {R"("\u12g4")", "invalid escape at line 1 column 7"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"a\xc3\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 6"},
      {"\xef\xbb\xbf{}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_FALSE(v) << json::to_string(*v);
    EXPECT_EQ(v.error().message(), c.error);
  }
}

TEST(TextReaderSyntax, ValidTextsReadAndWriteBack) {
  const std::pair<std::string, std::string> cases[] = {
      {" {\"a\" : [ 1 , 2 ] }\n", R"({"a":[1,2]})"},
      {R"("\u00e9\ud83d\ude00\n\/")", "\"\xc3\xa9\xf0\x9f\x98\x80\\n/\""},
      {"\"\xe2\x82\xac\"", "\"\xe2\x82\xac\""},
      {R"("\u0000")", R"("\u0000")"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"[true,false,null]", "[true,false,null]"},
      {R"({"b":1,"a":2,"b":3})", R"({"b":3,"a":2})"},
  };
  for (const auto& [text, written] : cases) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(json::to_string(*v), written);
  }
}

TEST(TextReaderSyntax, RepeatedKeysInLargeObjectKeepFirstPosition) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"k3\":\"late\"}";
  auto v = json::parse(text);
  ASSERT_TRUE(v) << v.error().message();
  const auto& o = v->object_unchecked();
  ASSERT_EQ(o.size(), 40U);
  EXPECT_EQ((o.begin() + 3)->first, "k3");
  EXPECT_EQ((o.begin() + 3)->second, json::Value("late"));
}

TEST(TextReaderNumbers, ClassesOverTheFullRange) {
  using T = json::Value::Type;
  struct Case {
    std::string text;
    T type;
    std::string written;
  };
  const Case cases[] = {
      {"0", T::unsigned_integer, "0"},
      {"-0", T::floating, "-0.0"},
      {"1", T::unsigned_integer, "1"},
      {"-1", T::signed_integer, "-1"},
      {"9223372036854775807", T::unsigned_integer, "9223372036854775807"},
      {"9223372036854775808", T::unsigned_integer, "9223372036854775808"},
      {"18446744073709551615", T::unsigned_integer, "18446744073709551615"},
      {"18446744073709551616", T::floating, "1.8446744073709552e19"},
      {"-9223372036854775808", T::signed_integer, "-9223372036854775808"},
      {"-9223372036854775809", T::floating, "-9.223372036854776e18"},
      {"100000000000000000000000", T::floating, "1e23"},
      {"1.0", T::floating, "1.0"},
      {"1e2", T::floating, "100.0"},
      {"1E2", T::floating, "100.0"},
      {"2.5e-3", T::floating, "0.0025"},
      {"0.1", T::floating, "0.1"},
      {"1e16", T::floating, "1e16"},
      {"1e15", T::floating, "1000000000000000.0"},
      {"1.5e-7", T::floating, "1.5e-7"},
      {"1e-400", T::floating, "0.0"},
      {"-1e-400", T::floating, "-0.0"},
      {"0." + std::string(400, '0') + "1", T::floating, "0.0"},
      {"0." + std::string(317, '0') + "1", T::floating, "1e-318"},
      {"1.7976931348623157e308", T::floating, "1.7976931348623157e308"},
      {"5e-324", T::floating, "5e-324"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->type(), c.type);
    EXPECT_EQ(json::to_string(*v), c.written);
    // The written form reads back as the same value and class.
    auto again = json::parse(json::to_string(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *v);
  }
}

// Numbers of every length up to 20 digits, alone and with other text right
// after them, as integers and as fractions with and without leading zeros.
TEST(TextReaderNumbers, EveryDigitCount) {
  const std::string digits = "1234567890123456789";
  for (std::size_t n = 1; n <= 20; ++n) {
    const std::string integer = "1" + digits.substr(20 - n);
    std::uint64_t expected = 0;
    std::from_chars(integer.data(), integer.data() + integer.size(), expected);
    for (const std::string& text : {integer, "[" + integer + "," + integer + "]", "[" + integer + "]"}) {
      SCOPED_TRACE(text);
      auto v = json::parse(text);
      ASSERT_TRUE(v) << v.error().message();
      const json::Value& first = v->is_array() ? (*v)[std::size_t{0}] : *v;
      EXPECT_EQ(first, json::Value(expected));
    }
    for (const std::string& zeros : {std::string(), std::string("0"), std::string(9, '0')}) {
      const std::string fraction = "1." + zeros + integer;
      double d = 0;
      std::from_chars(fraction.data(), fraction.data() + fraction.size(), d);
      for (const std::string& text : {fraction, "[" + fraction + "e0]", "[" + fraction + "]"}) {
        SCOPED_TRACE(text);
        auto v = json::parse(text);
        ASSERT_TRUE(v) << v.error().message();
        const json::Value& first = v->is_array() ? (*v)[std::size_t{0}] : *v;
        EXPECT_EQ(first, json::Value(d));
      }
    }
  }
}

TEST(TextReaderNumbers, AccessorsRespectRanges) {
  auto big = json::parse("18446744073709551615");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->as_u64(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_FALSE(big->as_i64());
  auto min = json::parse("-9223372036854775808");
  ASSERT_TRUE(min);
  EXPECT_EQ(min->as_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(min->as_u64());
  EXPECT_EQ(json::Value(std::int64_t{5}), json::Value(std::uint64_t{5}));
  EXPECT_NE(json::Value(1), json::Value(1.0));
}

std::string nested(int levels, std::string_view open, std::string_view inner, std::string_view close) {
  std::string s;
  for (int i = 0; i < levels; ++i) s += open;
  s += inner;
  for (int i = 0; i < levels; ++i) s += close;
  return s;
}

TEST(TextReaderDepth, Level127ReadsAnd128Fails) {
  EXPECT_TRUE(json::parse(nested(127, "[", "", "]")));
  auto arrays = json::parse(nested(128, "[", "", "]"));
  ASSERT_FALSE(arrays);
  EXPECT_EQ(arrays.error().message(), "recursion limit exceeded at line 1 column 128");

  EXPECT_TRUE(json::parse(nested(127, R"({"a":)", "1", "}")));
  auto objects = json::parse(nested(128, R"({"a":)", "1", "}"));
  ASSERT_FALSE(objects);
  EXPECT_EQ(objects.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

TEST(TextReaderDepth, HundredThousandLevelsFailCleanly) {
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
    SCOPED_TRACE(open);
    auto v = json::parse(nested(100'000, open, "", close));
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message().starts_with("recursion limit exceeded at line 1 column ")) << v.error().message();
  }
}

TEST(TextReaderSkip, IterativeSkipperChecksAnyDepth) {
  // Deep but well-formed: skipped whatever the depth.
  const std::string deep = nested(100'000, "[", "{\"a\":[1,\"x\",null]}", "]");
  json::TextReader ok(deep);
  ASSERT_TRUE(ok.skip_value());
  EXPECT_TRUE(ok.finish());

  const SyntaxCase cases[] = {
      {nested(100'000, "[", "", ""), "EOF while parsing a list at line 1 column 100000"},
      {"[1,]", "expected value at line 1 column 4"},
      {R"({"a":1,})", "key must be a string at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[01]", "invalid number at line 1 column 3"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 20));
    json::TextReader r(c.text);
    auto s = r.skip_value();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

}  // namespace
