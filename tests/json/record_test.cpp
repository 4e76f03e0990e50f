// Record descriptions: reading from text and from values, every data message
// form with its position, duplicates, unknown keys, enumerations, untagged
// alternatives, flattened keys, the positional form, writing and debug text.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "json/demo_records.h"
#include "json/json.h"

namespace json = tolvex::json;
using demo::User;

namespace {

// Carries just the three members a User can't be read without; email, quota, workspace and opt_in
// are left out so tests can check what their absence yields.
constexpr std::string_view kMinimal = R"({"id":"u","billing_account":{"plan":"pro"},"gdpr":true})";

// An error case: the message, and the text whose last occurrence ends at the
// reported column (line 1).
struct ErrorCase {
  std::string text;
  std::string message;
  // Must occur in text: if rfind finds nothing it returns npos, and the sum in expected_error
  // wraps to a small, meaningless column. The last occurrence counts, so a key given twice points
  // at its second appearance.
  std::string column_after;
};

std::string expected_error(const ErrorCase& c) {
  // The zero-based offset plus the length gives the one-based column of the fragment's last
  // character. For "{}" and "}" the offset is 1, so the column is 1 + 1 = 2.
  const auto at = c.text.rfind(c.column_after);
  return c.message + " at line 1 column " + std::to_string(at + c.column_after.size());
}

// Supplies id and billing_account, leaving the caller to add gdpr. The members are pasted in
// unchecked after a comma, so they must not be empty, and they may be malformed on purpose: a
// stray "}" at their end produces the "}}" of the trailing characters case.
std::string user_with(std::string_view members) {
  std::string s = R"({"id":"u","billing_account":{"plan":"pro"},)";
  s += members;
  s += "}";
  return s;
}

TEST(RecordRead, ObjectFormReadsEveryFieldKind) {
  // Members come out of declaration order, opt_in arrives under its other accepted key "optIn",
  // and the unknown key holds nested data that must be skipped without disturbing what follows.
  auto u = json::from_text<User>(user_with(
      R"("gdpr":false,"email":"a@b","quota":-5,"workspace":{"z":1,"a":[1.5,null]},"optIn":true,"unknown":{"deep":[[[]]]})"));
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->id, "u");
  EXPECT_EQ(u->billing_account.plan, demo::Plan::pro);
  EXPECT_EQ(u->email, "a@b");
  EXPECT_FALSE(u->gdpr);
  EXPECT_EQ(u->quota, -5);
  ASSERT_TRUE(u->workspace);
  // The keys come back as z then a, so a kept value preserves the order of the input instead of
  // sorting it.
  EXPECT_EQ(json::to_string(*u->workspace), R"({"z":1,"a":[1.5,null]})");
  EXPECT_TRUE(u->opt_in);

  // Absent optional fields read as empty and an absent opt_in as false, with no missing field
  // error.
  auto minimal = json::from_text<User>(kMinimal);
  ASSERT_TRUE(minimal) << minimal.error().message();
  EXPECT_FALSE(minimal->email);
  EXPECT_FALSE(minimal->quota);
  EXPECT_FALSE(minimal->workspace);
  EXPECT_FALSE(minimal->opt_in);
}

TEST(RecordRead, DataErrorsFromTextCarryThePositionOfTheValue) {
  // Columns follow how far the reader has got. A wrong scalar is reported at its last character, a
  // missing field at the closing brace, and a duplicate at the end of the second key, before its
  // value is read. A wrong array or object is reported before its bracket is consumed, hence the
  // fragment "quota": ending at the colon, or at the space after it. 9223372036854775808 is one
  // above the i64 maximum but still an integer, so it is an invalid value; 18446744073709551616
  // exceeds 64 bits, becomes floating point and is an invalid type.
  const ErrorCase cases[] = {
      {"{}", "missing field `id`", "}"},
      {R"({"id":"u","gdpr":true})", "missing field `billing_account`", "}"},
      {R"({"id":"u","billing_account":{"plan":"free"}})", "missing field `gdpr`", "}"},
      {R"({"billingAccount":{},"firstName":"x","id":"u","gdpr":true})", "missing field `billing_account`", "}"},
      {"null", "invalid type: null, expected struct User", "null"},
      {"\"u\"", "invalid type: string \"u\", expected struct User", "\"u\""},
      {user_with(R"("gdpr":null)"), "invalid type: null, expected a boolean", "null"},
      {user_with(R"("gdpr":1)"), "invalid type: integer `1`, expected a boolean", "1"},
      {user_with(R"("gdpr":true,"email":5)"), "invalid type: integer `5`, expected a string", "5"},
      {user_with(R"("gdpr":true,"email":"a\"b\n","email":null)"), "duplicate field `email`", "\"email\""},
      {user_with(R"("gdpr":true,"email":null,"email":"x")"), "duplicate field `email`", "\"email\""},
      {user_with(R"("gdpr":true,"opt_in":true,"optIn":false)"), "duplicate field `opt_in`", "\"optIn\""},
      {user_with(R"("gdpr":true,"quota":10.0)"), "invalid type: floating point `10.0`, expected i64", "10.0"},
      {user_with(R"("gdpr":true,"quota":1e3)"), "invalid type: floating point `1000.0`, expected i64", "1e3"},
      {user_with(R"("gdpr":true,"quota":"10")"), "invalid type: string \"10\", expected i64", "\"10\""},
      {user_with(R"("gdpr":true,"quota":9223372036854775808)"),
       "invalid value: integer `9223372036854775808`, expected i64", "9223372036854775808"},
      {user_with(R"("gdpr":true,"quota":18446744073709551616)"),
       "invalid type: floating point `1.8446744073709552e19`, expected i64", "18446744073709551616"},
      {user_with(R"("gdpr":true,"quota":[1])"), "invalid type: sequence, expected i64", "\"quota\":"},
      {user_with(R"("gdpr":true,"quota": {})"), "invalid type: map, expected i64", "\"quota\": "},
      {user_with(R"("gdpr":true,"quota":true)"), "invalid type: boolean `true`, expected i64", "true"},
      {user_with(R"("gdpr":true,"zzz":[1,})"), "expected value", "[1,}"},
      {user_with(R"("gdpr":true,"zzz":{"a" 1})"), "expected `:`", "{\"a\" 1"},
      {user_with(R"("gdpr":true,"zzz":"\x")"), "invalid escape", "\"\\x"},
      {user_with(R"("gdpr":true})"), "trailing characters", "}}"},
      {std::string(kMinimal) + " x", "trailing characters", " x"},
      {R"({"id":"u","billing_account":{"plan":"Pro"},"gdpr":true})",
       "unknown variant `Pro`, expected one of `free`, `pro`, `enterprise_plus`", "\"Pro\""},
      {R"({"id":"u","billing_account":{"plan":null},"gdpr":true})", "expected value", ":n"},
      {R"({"id":"u","billing_account":{"plan":5},"gdpr":true})", "expected value", ":5"},
      {R"({"id":"u","billing_account":{"plan":{"pro":1}},"gdpr":true})", "invalid type: integer `1`, expected unit",
       "\"pro\":1"},
      {R"({"id":"u","billing_account":{"plan":{"pro":null,"x":1}},"gdpr":true})", "expected value", "null"},
      {R"({"id":"u","billing_account":{"plan":{"pro":null}, "plan":"free"},"gdpr":true})", "duplicate field `plan`",
       "\"plan\""},
      {R"({"id":"u","billing_account":{},"gdpr":true})", "missing field `plan`", "{}"},
      {R"({"id":"u","billing_account":[],"gdpr":true})", "invalid length 0, expected struct Billing with 1 element",
       "[]"},
      {R"({"id":"u","billing_account":["pro","x"],"gdpr":true})", "trailing characters", "\"pro\",\""},
      {R"({"id":"u","billing_account":["pro",],"gdpr":true})", "trailing comma", "\"pro\",]"},
      {R"({"id":"u","billing_account":null,"gdpr":true})", "invalid type: null, expected struct Billing", "null"},
      {R"(["u",["pro"],null,true,null])", "invalid length 5, expected struct User with 7 elements", "]"},
  };
  for (const auto& c : cases) {
    // Names the input in any failure below, since the cases share the same assertions.
    SCOPED_TRACE(c.text);
    auto u = json::from_text<User>(c.text);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), expected_error(c));
  }
}

TEST(RecordRead, EnumerationForms) {
  // A variant without data may be a bare string or a one-key object holding null, and whitespace
  // inside the object makes no difference.
  for (std::string_view plan : {R"("enterprise_plus")", R"({"enterprise_plus":null})", R"( { "enterprise_plus" : null } )"}) {
    SCOPED_TRACE(plan);
    // An unknown key placed before plan shows that skipping it leaves the reader at the right
    // place for the field that follows.
    auto b = json::from_text<demo::Billing>(std::string(R"({"extra":1,"plan":)") + std::string(plan) + "}");
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(b->plan, demo::Plan::enterprise_plus);
  }
  // Billing has one field, so its positional form is an array of one element.
  auto positional = json::from_text<demo::Billing>(R"(["pro"])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->plan, demo::Plan::pro);
  EXPECT_EQ(json::enum_text(demo::Plan::enterprise_plus), "enterprise_plus");
}

TEST(RecordRead, PositionalFormReadsLikeTheObjectForm) {
  // Elements match fields by declaration order: id, billing_account, email, gdpr, quota,
  // workspace, opt_in. The nested Billing is positional too, though either form could be used for
  // it.
  auto u = json::from_text<User>(R"(["u",["free"],"e",true,7,{"k":[]},true])");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->email, "e");
  EXPECT_EQ(u->quota, 7);
  EXPECT_TRUE(u->opt_in);
  auto extra = json::from_text<User>(R"(["u",["free"],"e",true,7,{},true,1])");
  ASSERT_FALSE(extra);
  // The reader stops after the seventh element and finds another one where it wants the closing
  // bracket; column 34 is that eighth element, the 1.
  EXPECT_EQ(extra.error().message(), "trailing characters at line 1 column 34");
}

// Wraps inner in the given number of arrays, so nested(2, "1") is [[1]]. The count must not be
// negative, because the cast to size_t would turn it into a huge length.
std::string nested(int levels, std::string_view inner) {
  return std::string(static_cast<std::size_t>(levels), '[') + std::string(inner) +
         std::string(static_cast<std::size_t>(levels), ']');
}

TEST(RecordRead, SkippedMembersDoNotCountTowardTheLimitButKeptOnesDo) {
  // The record is level 1, so a kept value may nest 126 more levels.
  EXPECT_TRUE(json::from_text<User>(user_with(R"("gdpr":true,"workspace":)" + nested(126, ""))));
  // One array more than the case above: 1 level for the record plus 127 for the value makes 128,
  // which is refused, while 127 in total is accepted.
  auto deep_kept = json::from_text<User>(user_with(R"("gdpr":true,"workspace":)" + nested(127, "")));
  ASSERT_FALSE(deep_kept);
  EXPECT_TRUE(deep_kept.error().message().starts_with("recursion limit exceeded at line 1 column ")) << deep_kept.error().message();

  // Both depths lie beyond the limit for kept values. At 100,000 levels, skipping that used a
  // stack frame per level would risk exhausting the stack.
  for (int levels : {200, 100'000}) {
    SCOPED_TRACE(levels);
    auto skipped = json::from_text<User>(user_with(R"("gdpr":true,"unknown":)" + nested(levels, "{\"a\":1}")));
    ASSERT_TRUE(skipped) << skipped.error().message();
    EXPECT_TRUE(skipped->gdpr);
    // The brackets are not closed, but user_with still appends its "}". The skipper therefore
    // meets a brace where a value should start and reports "expected value" instead of an end of
    // input.
    auto unclosed = json::from_text<User>(user_with(R"("gdpr":true,"unknown":)" + std::string(static_cast<std::size_t>(levels), '[')));
    ASSERT_FALSE(unclosed);
    EXPECT_TRUE(unclosed.error().message().starts_with("expected value at line 1 column ")) << unclosed.error().message();
  }
}

TEST(RecordRead, FromValueHasNoPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Some messages differ from the text reader's for the same data, not just by the lost position.
  // A plan of 5 gives "expected string or map" here but "expected value" from text, and an array
  // with an eighth element is an invalid length here but trailing characters there. In the
  // positional form even an optional field needs its element: ["u",["pro"]] stops at email and
  // reports length 2.
  const Case cases[] = {
      {"{}", "missing field `id`"},
      {R"({"id":"u","billing_account":{"plan":"pro"},"gdpr":null})", "invalid type: null, expected a boolean"},
      {R"({"id":"u","billing_account":{"plan":5},"gdpr":true})", "invalid type: integer `5`, expected string or map"},
      {R"({"id":"u","billing_account":{"plan":{"pro":null,"x":null}},"gdpr":true})",
       "invalid value: map, expected map with a single key"},
      {R"({"id":"u","billing_account":{"plan":"x"},"gdpr":true})",
       "unknown variant `x`, expected one of `free`, `pro`, `enterprise_plus`"},
      {R"(["u",["pro"],null,true,null,null,false,1])", "invalid length 8, expected fewer elements in array"},
      {R"(["u",["pro"]])", "invalid length 2, expected struct User with 7 elements"},
      {R"({"id":"u","billing_account":{"plan":"pro"},"gdpr":true,"quota":256.5})",
       "invalid type: floating point `256.5`, expected i64"},
      {"[]", "invalid length 0, expected struct User with 7 elements"},
      {"true", "invalid type: boolean `true`, expected struct User"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Parsing must succeed first, so that the failure below can come only from converting the
    // value to a record.
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << v.error().message();
    auto u = json::from_value<User>(*v);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.message);
  }
  // The success path from a value: the unknown key zzz is ignored, and workspace accepts an array
  // as readily as an object.
  auto v = json::parse(user_with(R"("gdpr":true,"workspace":[1],"zzz":{"a":[1,2]})"));
  ASSERT_TRUE(v);
  auto u = json::from_value<User>(*v);
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(json::to_string(*u->workspace), "[1]");
}

template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? std::string("ok") : r.error().message();
}

TEST(RecordRead, IntegerWidthsAndSignsAreExact) {
  // Bounds are tested on both sides where they matter: 255 fits u8 and 256 does not. An integer
  // outside the target's range is an invalid value, whereas a number with a fraction is an invalid
  // type.
  EXPECT_EQ(read_error<std::uint8_t>("255"), "ok");
  EXPECT_EQ(read_error<std::uint8_t>("256"), "invalid value: integer `256`, expected u8 at line 1 column 3");
  EXPECT_EQ(read_error<std::uint8_t>("-1"), "invalid value: integer `-1`, expected u8 at line 1 column 2");
  EXPECT_EQ(read_error<std::int8_t>("-128"), "ok");
  EXPECT_EQ(read_error<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8 at line 1 column 4");
  EXPECT_EQ(read_error<std::int8_t>("128"), "invalid value: integer `128`, expected i8 at line 1 column 3");
  EXPECT_EQ(read_error<std::uint16_t>("65536"), "invalid value: integer `65536`, expected u16 at line 1 column 5");
  EXPECT_EQ(read_error<std::int16_t>("-32768"), "ok");
  EXPECT_EQ(read_error<std::uint32_t>("4294967295"), "ok");
  EXPECT_EQ(read_error<std::uint32_t>("1.5"), "invalid type: floating point `1.5`, expected u32 at line 1 column 3");
  EXPECT_EQ(read_error<std::int32_t>("-2147483649"),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(read_error<std::uint64_t>("18446744073709551615"), "ok");
  EXPECT_EQ(read_error<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64 at line 1 column 2");
  EXPECT_EQ(read_error<std::int64_t>("-9223372036854775808"), "ok");
  // One below the i64 minimum no longer fits any 64-bit integer, so the number is held as floating
  // point and the complaint is about its type, with the rounded value shown.
  EXPECT_EQ(read_error<std::int64_t>("-9223372036854775809"),
            "invalid type: floating point `-9.223372036854776e18`, expected i64 at line 1 column 20");
  EXPECT_EQ(read_error<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
  // Column 0 means nothing has been consumed yet: the type mismatch is seen on the opening
  // bracket, which is the first character.
  EXPECT_EQ(read_error<float>("[]"), "invalid type: sequence, expected f32 at line 1 column 0");
  EXPECT_EQ(read_error<std::vector<int>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the map
  // type.
  EXPECT_EQ((read_error<std::map<std::string, int>>("[]")), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(read_error<std::filesystem::path>("1"), "invalid type: integer `1`, expected path string at line 1 column 1");
  // Floating point targets accept integers, although integer targets refuse numbers such as 10.0.
  auto f = json::from_text<float>("1");
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, 1.0f);
}

TEST(RecordRead, ContainersAndPaths) {
  auto v = json::from_text<std::vector<std::optional<std::uint16_t>>>("[1, null, 3]");
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (std::vector<std::optional<std::uint16_t>>{1, std::nullopt, 3}));
  // A plain map lets the last duplicate win, so "b" ends as "3". Records differ: a repeated known
  // key is an error there.
  auto m = json::from_text<std::map<std::string, std::string>>(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));
  auto p = json::from_text<std::filesystem::path>(R"("/home/u/Documents/Tolvex")");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, std::filesystem::path("/home/u/Documents/Tolvex"));
  EXPECT_EQ(read_error<std::vector<int>>("[1,2,]"), "trailing comma at line 1 column 6");
}

TEST(Tagged, VariantFormsAndErrors) {
  auto empty = json::from_text<demo::Shape>(R"("Empty")");
  ASSERT_TRUE(empty);
  // The index follows the order of the alternatives, with Empty at 0, ahead of Circle and Label.
  EXPECT_EQ(empty->v.index(), 0U);
  auto empty_object = json::from_text<demo::Shape>(R"({"Empty":null})");
  ASSERT_TRUE(empty_object);
  EXPECT_EQ(empty_object->v.index(), 0U);
  auto circle = json::from_text<demo::Shape>(R"({"Circle":{"r":1.5}})");
  ASSERT_TRUE(circle) << circle.error().message();
  EXPECT_EQ(std::get<demo::Circle>(circle->v).r, 1.5);
  // Goes through a value instead of text, so the tagged form is covered for both sources.
  auto label = json::from_value<demo::Shape>(json::Object{{"Label", "x"}});
  ASSERT_TRUE(label) << label.error().message();
  EXPECT_EQ(std::get<std::string>(label->v), "x");

  // A tagged object must hold exactly one key. With {"Circle":{"r":1},"x":1} the error sits at
  // column 17, the inner closing brace, because a comma follows where the outer object should end.
  // A bare string works only for a variant without data, so "Circle" alone fails even though the
  // name is known.
  const std::pair<std::string, std::string> errors[] = {
      {R"("Circle")", "invalid type: unit variant, expected newtype variant at line 1 column 8"},
      {R"("Square")", "unknown variant `Square`, expected one of `Empty`, `Circle`, `Label` at line 1 column 8"},
      {R"({"Empty":1})", "invalid type: integer `1`, expected unit at line 1 column 10"},
      {R"({"Circle":{"r":1},"x":1})", "expected value at line 1 column 17"},
      {R"({"Circle":{"r":1})", "EOF while parsing an object at line 1 column 17"},
      {R"({})", "expected value at line 1 column 2"},
      {R"({5:1})", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
      {"5", "expected value at line 1 column 1"},
  };
  for (const auto& [text, message] : errors) {
    SCOPED_TRACE(text);
    auto s = json::from_text<demo::Shape>(text);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), message);
  }

  // A default-constructed Shape holds the first alternative, Empty, and is written as a bare
  // string.
  demo::Shape shape;
  EXPECT_EQ(*json::to_text(shape), R"("Empty")");
  shape.v = demo::Circle{2};
  // The double 2 is written as 2.0, which keeps it recognisable as floating point when read again.
  EXPECT_EQ(*json::to_text(shape), R"({"Circle":{"r":2.0}})");
  EXPECT_EQ(json::debug_text(shape), "Circle(Circle { r: 2.0 })");
}

TEST(Untagged, AlternativesTriedInOrder) {
  // The integer alternative comes first, so a whole number that fits i64 never reaches the string.
  auto n = json::from_text<demo::NumberOrString>("-42");
  ASSERT_TRUE(n);
  EXPECT_EQ(std::get<std::int64_t>(n->v), -42);
  auto s = json::from_text<demo::NumberOrString>(R"("00042")");
  ASSERT_TRUE(s);
  // Quoted digits stay a string, which preserves the leading zeros.
  EXPECT_EQ(std::get<std::string>(s->v), "00042");
  // None of these is a string or an integer within i64; 9223372036854775808 misses by one. The
  // error comes after the whole value has been consumed, so its column equals the length of the
  // text, even for [1] and {}.
  for (std::string text : {"42.0", "1e3", "9223372036854775808", "true", "null", "[1]", "{}"}) {
    SCOPED_TRACE(text);
    auto r = json::from_text<demo::NumberOrString>(text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "data did not match any variant of untagged enum NumberOrString at line 1 column " +
                                       std::to_string(text.size()));
  }
  EXPECT_EQ(*json::to_text(*n), "-42");
}

// A field with its own element reader: a number or a string, held as text.
struct IdText {
  // Tries an integer first and then a string, so 42 and "42" both end up as the text "42". On
  // failure the error is passed on and out is left untouched. The name given here appears in the
  // error message, which the bad_id check below depends on.
  static tolvex::Result<void> read(json::Reader& r, std::string& out) {
    auto v = json::read_untagged<std::int64_t, std::string>(r, "NumberOrString");
    if (!v) return tolvex::fail(v.error());
    out = v->index() == 0 ? std::to_string(std::get<0>(*v)) : std::get<1>(*v);
    return {};
  }
  // The text is written as a string even if it was read from a number, so {"id":42} comes back as
  // "id":"42".
  static void write(json::Writer& w, const std::string& s) { w.string(s); }
  static void debug(std::string& out, const std::string& s) { json::append_debug_string(out, s); }
};

// Sets side by side the two ways of writing an empty optional: note is written as null, while hint
// is left out.
struct Account {
  std::string id;
  std::optional<std::string> note;
  std::optional<std::string> hint;
  std::string secret;
  // Collects the keys no other field claims, in the order they arrive. They are written as members
  // of the account itself, not under a key named rest.
  json::Object rest;
  // The list order is the order of writing and debug text. The secret may be missing from the
  // input and is still written to JSON, but stays out of the debug text. Switching off the
  // positional form makes an array a type error.
  static json::Record<Account> describe() {
    return json::record<Account>("Account", {
                                                json::field<&Account::id, IdText>("id"),
                                                json::field<&Account::note>("note"),
                                                json::field<&Account::hint>("hint").skip_if_none(),
                                                json::field<&Account::secret>("secret").with_default().no_debug(),
                                                json::flatten<&Account::rest>(),
                                            })
        .no_positional();
  }
};

TEST(Record, CustomReaderFlattenSkipRulesAndDebug) {
  // Unclaimed keys are interleaved with known ones, to show that x and y are gathered while id and
  // secret still reach their own fields.
  auto a = json::from_text<Account>(R"({"x":1,"id":42,"y":{"b":[true]},"secret":"s"})");
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->id, "42");
  EXPECT_EQ(json::to_string(json::Value(a->rest)), R"({"x":1,"y":{"b":[true]}})");
  // Named fields come first in declared order, then the flattened ones, wherever they stood in the
  // input. The empty hint leaves no trace until it is set below.
  EXPECT_EQ(*json::to_text(*a), R"({"id":"42","note":null,"secret":"s","x":1,"y":{"b":[true]}})");
  a->hint = "h";
  EXPECT_EQ(*json::to_text(*a), R"({"id":"42","note":null,"hint":"h","secret":"s","x":1,"y":{"b":[true]}})");
  // Neither the secret nor the flattened keys show up in debug text.
  EXPECT_EQ(json::debug_text(*a), R"(Account { id: "42", note: None, hint: Some("h") })");

  auto positional = json::from_text<Account>(R"([42])");
  ASSERT_FALSE(positional);
  // The array is refused before its bracket is consumed, hence column 0; its element is not looked
  // at.
  EXPECT_EQ(positional.error().message(), "invalid type: sequence, expected struct Account at line 1 column 0");
  auto bad_id = json::from_text<Account>(R"({"id":4.5})");
  ASSERT_FALSE(bad_id);
  EXPECT_EQ(bad_id.error().message(), "data did not match any variant of untagged enum NumberOrString at line 1 column 9");
}

TEST(Record, WriteFollowsDeclarationOrderAndReadsBack) {
  // The input puts quota ahead of gdpr, so the text below can match only if writing follows the
  // record and not the input.
  auto u = json::from_text<User>(user_with(R"("quota":3,"gdpr":true,"workspace":{"b":1,"a":2.5})"));
  ASSERT_TRUE(u) << u.error().message();
  auto text = json::to_text(*u);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"id":"u","billingAccount":{"plan":"pro"},"email":null,"gdpr":true,"quota":3,)"
            R"("workspace":{"b":1,"a":2.5},"opt_in":false})");
  // The written key is not read back.
  auto back = json::from_text<User>(*text);
  ASSERT_FALSE(back);
  // Writing uses the key billingAccount but reading wants billing_account, so the written one is
  // skipped as unknown. The error lands on the closing brace, and column 120 is thus the length of
  // the written text.
  EXPECT_EQ(back.error().message(), "missing field `billing_account` at line 1 column 120");

  // Billing has the same key in both directions, so it survives the trip through a value.
  auto value = json::to_value(demo::Billing{demo::Plan::enterprise_plus});
  ASSERT_TRUE(value);
  auto billing = json::from_value<demo::Billing>(*value);
  ASSERT_TRUE(billing);
  EXPECT_EQ(billing->plan, demo::Plan::enterprise_plus);

  // Debug text uses field and variant names instead of JSON keys: billing_account rather than
  // billingAccount, Pro rather than pro. The kept workspace value is shown as compact JSON inside
  // Some.
  EXPECT_EQ(json::debug_text(*u),
            R"(User { id: "u", billing_account: Billing { plan: Pro }, email: None, gdpr: true, quota: Some(3), )"
            R"(workspace: Some({"b":1,"a":2.5}), opt_in: false })");
}

struct WithPath {
  std::filesystem::path location;
  static json::Record<WithPath> describe() {
    return json::record<WithPath>("WithPath", {json::field<&WithPath::location>("location")});
  }
};

TEST(Record, NonUtf8PathFailsTheWholeWrite) {
  // The bytes c3 a9 are a valid two-byte UTF-8 sequence and are written unchanged, without an
  // escape.
  auto ok = json::to_text(WithPath{"/tmp/\xc3\xa9"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, "{\"location\":\"/tmp/\xc3\xa9\"}");
  // The byte ff cannot occur in UTF-8. The failure surfaces as the result of to_text, so the
  // caller gets an error and no partly written object.
  auto bad = json::to_text(WithPath{"/tmp/\xff"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
}

}  // namespace
