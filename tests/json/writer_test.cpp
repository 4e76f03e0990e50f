// Writers (compact, pretty, escaping, shortest floats) and debug texts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "json/json.h"

namespace json = tolvex::json;

namespace {

// Compares the text of the JSON writers byte for byte, mostly with literals in the tests. One path
// builds a Value and turns it into text with to_string or to_pretty_string. The other drives a
// Writer by hand, which appends to a string owned by the caller, so that string is declared before
// the Writer. The number tests call append_double and append_float directly. Several tests parse
// the text again, so writer and parser have to agree on escapes, number classes and object order.
// The last test covers debug texts, which are not JSON.
TEST(Writer, EscapesOnlyWhatJsonRequires) {
  // The five control characters with a short escape use it, while 0x01 and 0x1f take the
  // four-digit form. The slash, 0x7f and the two bytes of U+00E9 pass through unchanged.
  EXPECT_EQ(json::to_string(json::Value("a\"\\\b\f\n\r\t\x01\x1f/\x7f\xc3\xa9")),
            "\"a\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f/\x7f\xc3\xa9\"");
  // The length 2 is explicit because the text starts with a NUL, where a plain C string would end.
  EXPECT_EQ(json::to_string(json::Value(std::string("\0x", 2))), R"("\u0000x")");
}

// Text that is not UTF-8 becomes U+FFFD, one for each maximal ill-formed part,
// and what is written always reads back; utf8_lossy applies the same rule.
TEST(Writer, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* label;
    std::string in;
    std::string out;  // between the quotes
  };
  // The number of replacements depends on where a sequence stops being possible. E2 82 is a valid
  // start of three bytes, so E2 82 z gives one replacement and keeps the z. After E0 the next byte
  // must be A0 to BF, so in E0 80 AF the lead fails alone and the two continuations follow as
  // separate errors, three in total. ED A0 and F4 90 fail at the second byte in the same way. The
  // literal "a\x80" "b" is split because b is a hex digit and would join the escape.
  const Case cases[] = {
      {"well formed", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89\xF4\x8F\xBF\xBF", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\x89\xF4\x8F\xBF\xBF"},
      {"0xFF", "tolvex://x?\xFF", "tolvex://x?" + r},
      {"two bad bytes", "\xFE\xFF", r + r},
      {"lone continuation", "a\x80" "b", "a" + r + "b"},
      {"overlong", "\xC0\xAF", r + r},
      {"overlong three bytes", "\xE0\x80\xAF", r + r + r},
      {"truncated three bytes", "\xE2\x82z", r + "z"},
      {"truncated at the end", "z\xF0\x9F\x8E", "z" + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"F5 lead", "\xF5\x80", r + r},
      {"bad then escape", "\xFF\n\"", r + "\\n\\\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string written = json::to_string(json::Value(c.in));
    EXPECT_EQ(written, "\"" + c.out + "\"");
    // The same replacement for plain text (no JSON escapes).
    if (c.in.find_first_of("\n\"") == std::string::npos) {
      EXPECT_EQ(json::utf8_lossy(c.in), c.out);
    }
    auto back = json::parse(written);
    ASSERT_TRUE(back) << back.error().message();
    json::Object o;
    o.set(c.in, 1);
    // Here it is enough that the parser accepts the text; the replaced key itself is not compared.
    EXPECT_TRUE(json::parse(json::to_pretty_string(json::Value(std::move(o)))));  // keys too
  }
}

TEST(Writer, PrettyFormIndentsByTwo) {
  auto v = json::parse(R"({"a":[1,{"x":null}],"b":{},"c":[]})");
  ASSERT_TRUE(v);
  // Empty containers stay on one line as {} and [], also in the pretty form.
  EXPECT_EQ(json::to_pretty_string(*v),
            "{\n  \"a\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"b\": {},\n  \"c\": []\n}");
}

TEST(Writer, NonFiniteNumbersAreNull) {
  json::Array a{json::Value(std::numeric_limits<double>::infinity()), json::Value(std::nan("")), json::Value(0.5f)};
  EXPECT_EQ(json::to_string(json::Value(a)), "[null,null,0.5]");
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // The float must be shortened as a float. Widened to double first, 0.1f would need many more
  // digits, since it is not the double nearest to 0.1.
  w.floating(0.1f);
  w.floating(0.1);
  w.floating(-std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(out, "[0.1,0.1,null]");
}

TEST(Writer, ShortestDoublesReadBackBitForBit) {
  std::mt19937_64 rng(20240611);
  for (int i = 0; i < 20000; ++i) {
    // Random bit patterns, unlike random values, spread over the whole exponent range. A fixed
    // seed repeats the same numbers on each run, and the few patterns that are infinities or NaN
    // are skipped below.
    const double d = std::bit_cast<double>(rng());
    if (!std::isfinite(d)) continue;
    std::string text;
    json::append_double(text, d);
    auto v = json::parse(text);
    ASSERT_TRUE(v) << text;
    ASSERT_TRUE(v->is_double()) << text;
    // The bits are compared because == would accept 0.0 for -0.0.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(v->double_unchecked()), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

// The layout of each range: integers with ".0" up to 16 digits, plain
// fractions, leading zeros down to 1e-5, exponents beyond.
TEST(Writer, DoubleForms) {
  // The pairs sit at the borders of the layouts. 1e15 has 16 digits and is written out, 1e16 has
  // 17 and takes an exponent. 9007199254740992 is 2^53, with its neighbours 1 below and 2 above.
  // The last two are the largest finite double and the smallest one above zero.
  const std::pair<double, const char*> doubles[] = {
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {123456789012345678.0, "1.2345678901234568e17"},
      {-123456.789, "-123456.789"},
      {0.001, "0.001"},
      {1e-5, "0.00001"},
      {1.5e-7, "1.5e-7"},
      {0.00012345678901234567, "0.00012345678901234567"},
      {-0.0, "-0.0"},
      {5616.0, "5616.0"},
      {-123400.0, "-123400.0"},
      {9007199254740991.0, "9007199254740991.0"},
      {9007199254740992.0, "9007199254740992.0"},
      {9007199254740994.0, "9007199254740994.0"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
  };
  std::string all = "[";
  for (const auto& [d, text] : doubles) {
    std::string out;
    json::append_double(out, d);
    EXPECT_EQ(out, text);
    // The size is 1 while only the bracket is there, so the first number gets no comma.
    all += (all.size() > 1 ? "," : "") + std::string(text);
  }
  all += "]";
  std::string out;
  json::Writer w(out);
  w.begin_array();
  // The same numbers through a Writer must give the same texts, with the commas placed by the
  // Writer.
  for (const auto& [d, text] : doubles) w.floating(d);
  w.end_array();
  EXPECT_EQ(out, all);
  const std::pair<float, const char*> floats[] = {
      {0.1f, "0.1"}, {3.4028235e38f, "3.4028235e38"}, {1e-45f, "1e-45"}, {16777216.0f, "16777216.0"},
      {16777215.0f, "16777215.0"}, {-1024.0f, "-1024.0"}, {3e9f, "3000000000.0"}};
  for (const auto& [f, text] : floats) {
    std::string fout;
    json::append_float(fout, f);
    EXPECT_EQ(fout, text);
  }
}

// Integer values below 2^53 are written as their digits and ".0", also where
// a shorter text with an exponent would be close (100000 = 1e5).
TEST(Writer, IntegerDoublesAreTheirOwnDigits) {
  std::mt19937_64 rng(20261228);
  for (int i = 0; i < 20000; ++i) {
    const int bits = 1 + static_cast<int>(rng() % 53);
    // The shift leaves the top bits of the random number: with bits = 53 it is 11, so n is at most
    // 2^53 - 1 and converts to double exactly. Drawing the width first makes short numbers as
    // frequent as long ones.
    auto n = static_cast<std::int64_t>(rng() >> (64 - bits));
    if (i % 3 == 0) n -= n % 1000;  // trailing zeros
    // Negating an integer 0 gives 0, so the text "-0.0" cannot come up here.
    if (i % 2 == 0) n = -n;
    std::string text;
    json::append_double(text, static_cast<double>(n));
    ASSERT_EQ(text, (n == 0 ? std::string("0") : std::to_string(n)) + ".0");
  }
}

// A text reserves the size of the one before it; a small text after a large
// one does not keep the large one's room.
TEST(Writer, SmallTextAfterALargeOneIsSmall) {
  const std::vector<std::string> large(2000, std::string(100, 'x'));
  // 2000 strings of 102 bytes with quotes, 1999 commas and 2 brackets make a text of 206001 bytes.
  const auto big = json::to_text(large);
  ASSERT_TRUE(big);
  const auto small = json::to_text(std::vector<std::string>{"a"});
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, R"(["a"])");
  EXPECT_LT(small->capacity(), 8192U);
  // A large text straight after the small one has to grow past the small reservation and still
  // come out whole.
  const auto again = json::to_text(large);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *big);
}

// Keys and strings of every short length, plain and with a byte to escape at
// either end, as values, keys and members, compact and pretty.
TEST(Writer, StringsOfEveryShortLength) {
  for (std::size_t n = 0; n <= 40; ++n) {
    std::string plain;
    // The letters start again at a after z, so the plain part contains nothing to escape.
    for (std::size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>('a' + i % 26));
    const std::string quoted = "\"" + plain + "\"";
    const std::string escaped_front = "\"\\n" + plain + "\"";
    const std::string escaped_back = "\"" + plain + "\\t\"";
    const std::pair<std::string, std::string> cases[] = {
        {plain, quoted}, {"\n" + plain, escaped_front}, {plain + "\t", escaped_back}};
    for (const auto& [s, q] : cases) {
      SCOPED_TRACE(std::to_string(n) + " " + q);
      EXPECT_EQ(json::to_string(json::Value(s)), q);
      std::string out;
      json::Writer w(out);
      w.begin_object();
      w.key(s);
      w.string(s);
      // The fixed key gives the lookup below a name that differs from s, which is empty, starts
      // with "a" or starts with a newline.
      w.key("k");
      w.string(s);
      w.end_object();
      EXPECT_EQ(out, "{" + q + ":" + q + ",\"k\":" + q + "}");
      std::string pretty;
      json::Writer p(pretty, json::Writer::Style::pretty);
      p.begin_array();
      p.string(s);
      p.string(s);
      p.end_array();
      EXPECT_EQ(pretty, "[\n  " + q + ",\n  " + q + "\n]");
      auto back = json::parse(out);
      ASSERT_TRUE(back) << back.error().message();
      EXPECT_EQ((*back)["k"], json::Value(s));
    }
  }
}

TEST(Writer, GenericValuesKeepNumberClassesAndOrder) {
  // The first two numbers are the largest unsigned and the smallest signed 64-bit integers. A
  // detour through double would lose the first. The keys are out of alphabetical order, so sorting
  // would show.
  const std::string text =
      R"({"z":18446744073709551615,"a":-9223372036854775808,"m":1.0,"n":[0,-1,2.5e-8,1e300],"s":"\u00e9"})";
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_EQ(json::to_string(*v),
            "{\"z\":18446744073709551615,\"a\":-9223372036854775808,\"m\":1.0,\"n\":[0,-1,2.5e-8,1e300],\"s\":\"\xc3\xa9\"}");
  auto again = json::parse(json::to_string(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
}

TEST(Value, ObjectsKeepInsertionOrder) {
  json::Object o;
  o.set("b", 1);
  o.set("a", 2);
  // Setting a key that exists replaces its value in place; after an erase the same key goes to the
  // end.
  o.set("b", 3);
  EXPECT_EQ(json::to_string(json::Value(o)), R"({"b":3,"a":2})");
  EXPECT_TRUE(o.erase("b"));
  o.set("b", 4);
  EXPECT_EQ(json::to_string(json::Value(o)), R"({"a":2,"b":4})");
  // Equality ignores the order of members, although the written text keeps it.
  EXPECT_EQ(json::Value(o), json::Value(json::Object{{"b", 4}, {"a", 2}}));
  EXPECT_EQ(json::Value(o)["b"], json::Value(4));
  EXPECT_TRUE(json::Value(o)["missing"].is_null());
}

TEST(Debug, TextsOfValuesAndStructs) {
  EXPECT_EQ(json::debug_string("a\"b\\c\nd\te\r\x01\x1b\xc3\xa9'"), R"("a\"b\\c\nd\te\r\u{1}\u{1b})" "\xc3\xa9'\"");
  EXPECT_EQ(json::debug_text(std::vector<int>{1, 2}), "[1, 2]");
  EXPECT_EQ(json::debug_text(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(json::debug_text(std::optional<double>()), "None");
  EXPECT_EQ(json::debug_text(1.0), "1.0");
  std::string s;
  // field quotes a string value, while field_text puts its text in as it stands, hence no quotes
  // around <hidden>. finish adds the closing brace.
  json::DebugStruct(s, "Token").field("kind", std::string("bearer")).field_text("secret", "<hidden>").field("n", 3).finish();
  EXPECT_EQ(s, R"(Token { kind: "bearer", secret: <hidden>, n: 3 })");
}

}  // namespace
