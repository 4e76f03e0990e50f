// The strict text reader: syntax errors with their exact texts and positions,
// number classes, the nesting limit and very deep input.
#include <gtest/gtest.h>

#include <bit>
#include <charconv>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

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
    // The streamed text is evaluated only when the assertion fails, that is when `v` holds a
    // value, so the dereference is valid there.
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
  // The 41st member repeats `k3`. The object must still hold 40 members, with `k3` at index 3 and
  // its value 3 replaced by `"late"`.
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
  // A literal without fraction or exponent is unsigned up to 2^64-1 and signed when negative down
  // to -2^63; past either limit it becomes floating. `-0` is floating because an integer would
  // lose the sign. The written form changes to an exponent between 1e15 and 1e16. Underflow to
  // zero is accepted, unlike the overflow of `1e400`. With 317 zeros before the final 1 the value
  // is 1e-318, still above the smallest subnormal.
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
    // Takes the last `n - 1` digits of the 19, so the result has `n` digits: 3 gives `189`. For 1,
    // `substr(19)` starts exactly at the end and yields an empty string rather than throwing. The
    // longest, `11234567890123456789`, still fits in 64 unsigned bits, so `expected` is exact at
    // each length.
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
    // The extra zeros lengthen the fraction without adding to its value digits: for `189` the
    // three texts are `1.189`, `1.0189` and `1.000000000189`.
    for (const std::string& zeros : {std::string(), std::string("0"), std::string(9, '0')}) {
      const std::string fraction = "1." + zeros + integer;
      double d = 0;
      std::from_chars(fraction.data(), fraction.data() + fraction.size(), d);
      // An `e0` suffix multiplies by one, so `d` stays the right answer while the digits are
      // followed by an exponent instead of a bracket or the end.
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

// Decimals with few digits and a small power of ten are converted without the
// full conversion; at and beyond the edges of that (2^53, 10^22, 19 digits)
// every value must still be the correctly rounded one, bit for bit, read as
// a value and through a record field.
TEST(TextReaderNumbers, ShortDecimalsRoundLikeTheFullConversion) {
  // 2^53 is 9007199254740992, and the next integer has no double of its own: `9007199254740993.0`
  // lies halfway between two doubles and rounds to the even one, 9007199254740992. 10^22 is the
  // largest power of ten that a double holds exactly, so `1e23` already needs rounding. The zeros
  // check that the sign survives whatever the exponent.
  std::vector<std::string> texts = {
      "9007199254740992.0", "9007199254740993.0", "9007199254740992e0", "900719925474099.3",
      "1e22", "1e23", "1.0e22", "10e21", "9007199254740991e22", "9007199254740993e-22",
      "0.1e-22", "1e-22", "1e-23", "4.35679e-10", "0.3333333333333333", "2288.1428571428573", "0.00009997000899730081", "0.0000000000000000000000001",
      "0.000", "-0.000e-400", "0.0001234567890123456789",
      "1234567890123456789", "1234567890123456789.0", "123456789012345678.9", "0.000000000000000000001",
      "-0.0", "-0e5", "0e-400", "5616.0", "-1.5", "1.7976931348623157e308", "2.2250738585072014e-308"};
  // The sequence of this engine is fixed by the standard and is reduced with `%` rather than a
  // distribution, so the same texts are built on every platform.
  std::mt19937_64 rng(20261228);
  for (int i = 0; i < 20000; ++i) {
    std::string t = rng() % 2 ? "-" : "";
    const int int_digits = 1 + static_cast<int>(rng() % 12);
    const bool below_one = rng() % 4 == 0;  // 0.000ddd: the zeros are not digits of the value
    // A first digit from 1 to 9 avoids a leading zero such as `012`, which the reader rejects.
    t += below_one ? '0' : static_cast<char>('1' + rng() % 9);
    for (int k = 1; k < int_digits && !below_one; ++k) t += static_cast<char>('0' + rng() % 10);
    // Adds the point and up to 11 zeros; the block below must then append at least one digit
    // without a second point. Two zeros and the digits `417` make `0.00417`.
    if (below_one) t += "." + std::string(rng() % 12, '0');
    if (below_one || rng() % 4 != 0) {
      if (!below_one) t += '.';
      const int fraction_digits = 1 + static_cast<int>(rng() % 12);
      for (int k = 0; k < fraction_digits; ++k) t += static_cast<char>('0' + rng() % 10);
    }
    // Exponents run from -30 to 30. The cast comes before the subtraction, since 5 - 30 would wrap
    // in the unsigned type of `rng()`.
    if (rng() % 2 == 0) t += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    texts.push_back(t);
  }
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    double expected = 0;
    const auto r = std::from_chars(text.data(), text.data() + text.size(), expected);
    // `from_chars` stops quietly at the first character it cannot use, so `expected` belongs to
    // the whole text only if the end was reached.
    ASSERT_EQ(r.ptr, text.data() + text.size());
    auto v = json::parse(text);
    ASSERT_TRUE(v) << v.error().message();
    if (!v->is_double()) continue;  // integer literals keep their class
    // Comparing bits also tells `-0.0` from `0.0`, which `==` treats as equal.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(v->double_unchecked()), std::bit_cast<std::uint64_t>(expected));
    // The number stands once before a comma and once before the closing bracket. The second
    // element is the one compared, so the read must also have stopped at the right place after the
    // first.
    auto field = json::from_text<std::vector<double>>("[" + text + "," + text + "]");
    ASSERT_TRUE(field) << field.error().message();
    EXPECT_EQ(std::bit_cast<std::uint64_t>((*field)[1]), std::bit_cast<std::uint64_t>(expected));
  }
}

// Integer fields around the lengths and limits the short integer path stops
// at, with what follows them, and the messages when they do not fit.
TEST(TextReaderNumbers, IntegerFieldsAtTheEdgesOfTheShortPath) {
  struct Case {
    std::string text;
    std::string i64;  // the value read, or the error
    std::string u64;
  };
  // 18 nines and the 19-digit number after them sit on either side of a change in length; the rest
  // surround the limits of both types. An integer out of range is an invalid value and is quoted
  // as a literal, whereas anything read as floating is an invalid type and is quoted in its
  // written form: `12e1` appears as `120.0`. The column is that of the last byte of the number.
  const Case cases[] = {
      {"0", "0", "0"},
      {"7", "7", "7"},
      {"-7", "-7", "invalid value: integer `-7`, expected u64 at line 1 column 2"},
      {"999999999999999999", "999999999999999999", "999999999999999999"},
      {"-999999999999999999", "-999999999999999999",
       "invalid value: integer `-999999999999999999`, expected u64 at line 1 column 19"},
      {"1000000000000000000", "1000000000000000000", "1000000000000000000"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19",
       "9223372036854775808"},
      {"-9223372036854775808", "-9223372036854775808",
       "invalid value: integer `-9223372036854775808`, expected u64 at line 1 column 20"},
      {"-9223372036854775809", "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20",
       "invalid type: floating point `-9.223372036854776e18`, expected u64 at line 1 column 20"},
      {"18446744073709551615", "invalid value: integer `18446744073709551615`, expected i64 at line 1 column 20",
       "18446744073709551615"},
      {"18446744073709551616", "invalid type: floating point `1.8446744073709552e19`, expected i64 at line 1 column 20",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 20"},
      {"-0", "invalid type: floating point `-0.0`, expected i64 at line 1 column 2",
       "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"00", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
      {"-00", "invalid number at line 1 column 3", "invalid number at line 1 column 3"},
      {"1.0", "invalid type: floating point `1.0`, expected i64 at line 1 column 3",
       "invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
      {"12e1", "invalid type: floating point `120.0`, expected i64 at line 1 column 4",
       "invalid type: floating point `120.0`, expected u64 at line 1 column 4"},
      {"12x", "trailing characters at line 1 column 3", "trailing characters at line 1 column 3"},
  };
  // Generic because it serves both result types; it folds the value and the message into one
  // string, so a case needs only one expected text for each type.
  const auto shown = [](const auto& r) { return r ? std::to_string(*r) : r.error().message(); };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shown(json::from_text<std::int64_t>(c.text)), c.i64);
    EXPECT_EQ(shown(json::from_text<std::uint64_t>(c.text)), c.u64);
    // The same inside a record's array, followed by more text.
    auto in_array = json::from_text<std::vector<std::int64_t>>("[" + c.text + ",1]");
    auto alone = json::from_text<std::int64_t>(c.text);
    // Only success is compared, not the message: the bracket shifts columns by one, and a stray
    // `x` after `12` is no longer at the top level.
    EXPECT_EQ(in_array.has_value(), alone.has_value());
    if (in_array && alone) {
      EXPECT_EQ(in_array->front(), *alone);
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
  // Equality looks through the signed and unsigned classes but not from integer to floating, so 5
  // equals 5 while 1 differs from 1.0.
  EXPECT_EQ(json::Value(std::int64_t{5}), json::Value(std::uint64_t{5}));
  EXPECT_NE(json::Value(1), json::Value(1.0));
}

// Repeats `open` and `close` the same number of times around `inner`: `nested(2, "[", "", "]")` is
// `[[]]`. An empty `close` leaves the text unterminated, which one skipper case relies on.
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
  // Each `{"a":` is 5 bytes, so 127 of them end at column 635 and the brace that opens level 128
  // is at 636. The inner `1` is not a level.
  EXPECT_EQ(objects.error().message(), "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

TEST(TextReaderDepth, HundredThousandLevelsFailCleanly) {
  for (auto [open, close] : {std::pair{"[", "]"}, std::pair{R"({"a":)", "}"}}) {
    SCOPED_TRACE(open);
    // With an empty `inner` the object text has no innermost value, but the limit is reached long
    // before that point. Only the start of the message is compared because the column differs
    // between the two shapes.
    auto v = json::parse(nested(100'000, open, "", close));
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().message().starts_with("recursion limit exceeded at line 1 column ")) << v.error().message();
  }
}

TEST(TextReaderSkip, IterativeSkipperChecksAnyDepth) {
  // Deep but well-formed: skipped whatever the depth.
  const std::string deep = nested(100'000, "[", "{\"a\":[1,\"x\",null]}", "]");
  // Unlike `json::parse`, `skip_value` has no nesting limit, so 100'000 levels must pass. `finish`
  // is called only after a successful skip, once the one value has been consumed.
  json::TextReader ok(deep);
  ASSERT_TRUE(ok.skip_value());
  EXPECT_TRUE(ok.finish());

  // Two messages differ from those of `json::parse` on the same text: after a comma, the skipper
  // reports the closing bracket as `expected value` and the closing brace as `key must be a
  // string`, where the parser says `trailing comma`. The columns agree.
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
    // Cut short because the first text is 100'000 bytes long and would flood the output of a
    // failure.
    SCOPED_TRACE(c.text.substr(0, 20));
    json::TextReader r(c.text);
    auto s = r.skip_value();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
  }
}

}  // namespace
