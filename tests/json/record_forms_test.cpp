// Record forms beyond plain field tables: struct variants of tagged
// enumerations, the positional form with trailing defaults, catch-all
// enumeration values, a record flattened into another, defaults computed only
// for a missing key, and the debug names of enumeration values.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "json/demo_records.h"
#include "json/json.h"

namespace json = tolvex::json;

namespace {

// ---------------------------------------------------------------------------
// A tagged enumeration with two variants without content (distinct empty
// structs), a struct variant, a single record and a single text.

struct Event {
  // `Idle` and `Paused` are separate types so that each alternative of `value` can be picked by
  // type. Neither has content, so each is written as its bare name.
  struct Idle {};
  struct Paused {};
  struct Moved {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::optional<std::string> note;
    // The two names are joined in messages, as in `struct variant Event::Moved`. `note` is left
    // out when writing an empty optional, and a missing key reads as empty although the field has
    // no `with_default`.
    static json::Record<Moved> describe() {
      return json::struct_variant<Moved>("Event", "Moved",
                                         {json::field<&Moved::x>("x"), json::field<&Moved::y>("y"),
                                          json::field<&Moved::note>("note").skip_if_none()});
    }
  };
  // The order here must match the names in `describe`: the alternative at index 2 is `Moved` and
  // the name at index 2 is `"Moved"`.
  std::variant<Idle, Paused, Moved, demo::Circle, std::string> value;
  static auto describe() {
    return json::tagged("Event", &Event::value, {"Idle", "Paused", "Moved", "Circle", "Label"});
  }
};

// Written form, or "error: " + message.
template <class T>
std::string round_trip_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return "error: " + r.error().message();
  return json::to_text(*r).value_or("write error");
}

template <class T>
std::string round_trip_value(std::string_view text) {
  auto v = json::parse(text);
  // A syntax error gets its own prefix, so it cannot pass for the `error: ` that a case expects
  // from `from_value`.
  if (!v) return "parse error: " + v.error().message();
  auto r = json::from_value<T>(*v);
  if (!r) return "error: " + r.error().message();
  return json::to_text(*r).value_or("write error");
}

struct FormCase {
  std::string text;
  std::string from_text;   // written form or "error: ..."
  std::string from_value;  // empty: the same as from_text without its position
};

std::string without_position(const std::string& s) {
  const auto at = s.find(" at line ");
  return at == std::string::npos ? s : s.substr(0, at);
}

// `T` cannot be deduced from the case, so callers must name it. The same text goes through the
// direct text reader and through a parsed `json::Value`, which keeps the two paths in agreement
// except where a case states a separate result.
template <class T>
void check_forms(const FormCase& c) {
  SCOPED_TRACE(c.text);
  EXPECT_EQ(round_trip_text<T>(c.text), c.from_text);
  EXPECT_EQ(round_trip_value<T>(c.text), c.from_value.empty() ? without_position(c.from_text) : c.from_value);
}

TEST(StructVariant, ReadingAndWriting) {
  // The two paths part in two cases. Reading text meets the second `x` and rejects it, but a
  // parsed object has already merged the two, so the value path sees only 3. With two variant
  // names, the text path stops at what follows the first, while the value path sees the whole map
  // and asks for a single key. A missing field is reported at the closing brace of the inner
  // object, here column 16.
  const FormCase cases[] = {
      {R"("Idle")", R"("Idle")", ""},
      {R"({"Paused":null})", R"("Paused")", ""},
      {R"({"Moved":{"y":2,"x":-1,"zz":[{}]}})", R"({"Moved":{"x":-1,"y":2}})", ""},
      {R"({"Moved":{"x":1,"y":2,"note":"n"}})", R"({"Moved":{"x":1,"y":2,"note":"n"}})", ""},
      {R"({"Moved":[1,2,null]})", R"({"Moved":{"x":1,"y":2}})", ""},
      {R"({"Circle":{"r":1}})", R"({"Circle":{"r":1.0}})", ""},
      {R"({"Label":"a"})", R"({"Label":"a"})", ""},
      {R"("Moved")", "error: invalid type: unit variant, expected struct variant at line 1 column 7", ""},
      {R"("Circle")", "error: invalid type: unit variant, expected newtype variant at line 1 column 8", ""},
      {R"({"Moved":"x"})", "error: invalid type: string \"x\", expected struct variant Event::Moved at line 1 column 12",
       ""},
      {R"({"Moved":null})", "error: invalid type: null, expected struct variant Event::Moved at line 1 column 13", ""},
      {R"({"Moved":{"x":1}})", "error: missing field `y` at line 1 column 16", ""},
      {R"({"Moved":{"x":1,"y":2,"x":3}})", "error: duplicate field `x` at line 1 column 25",
       R"({"Moved":{"x":3,"y":2}})"},
      {R"({"Moved":[1]})", "error: invalid length 1, expected struct variant Event::Moved with 3 elements at line 1 column 12",
       ""},
      {R"({"Idle":{}})", "error: invalid type: map, expected unit at line 1 column 8", ""},
      {R"({"Paused":false})", "error: invalid type: boolean `false`, expected unit at line 1 column 15", ""},
      {R"("Stopped")",
       "error: unknown variant `Stopped`, expected one of `Idle`, `Paused`, `Moved`, `Circle`, `Label` at line 1 "
       "column 9",
       ""},
      {R"({"Idle":null,"Paused":null})", "error: expected value at line 1 column 12",
       "error: invalid value: map, expected map with a single key"},
  };
  for (const auto& c : cases) check_forms<Event>(c);
}

TEST(StructVariant, DebugTextShowsTheVariantByName) {
  // Debug text follows a different layout from JSON. A struct variant shows its fields directly
  // under its name, while a variant holding a record shows both names, as in `Circle(Circle { r:
  // 2.0 })`. An empty `note` appears as `None` here although writing JSON omits it.
  EXPECT_EQ(json::debug_text(Event{Event::Idle{}}), "Idle");
  EXPECT_EQ(json::debug_text(Event{Event::Paused{}}), "Paused");
  EXPECT_EQ(json::debug_text(Event{Event::Moved{1, -2, "a\"b"}}), R"(Moved { x: 1, y: -2, note: Some("a\"b") })");
  EXPECT_EQ(json::debug_text(Event::Moved{3, 4, std::nullopt}), "Moved { x: 3, y: 4, note: None }");
  EXPECT_EQ(json::debug_text(Event{demo::Circle{2}}), "Circle(Circle { r: 2.0 })");
  EXPECT_EQ(json::debug_text(Event{std::string("x")}), R"(Label("x"))");
}

// ---------------------------------------------------------------------------
// Defaults: trailing positional elements, and a default function called only
// when the key is missing.

int g_default_calls = 0;
// The counter is shared by the whole program, and reading positional arrays raises it too, so a
// test that checks it must reset it first.
std::string counted_default() {
  ++g_default_calls;
  return "computed";
}

struct Progress {
  std::uint32_t step = 0;
  bool done = false;
  std::string arm;
  std::optional<std::string> label;
  std::int64_t tail = 7;
  // `with_default()` without an argument keeps the initial value of the member, so a missing
  // `tail` is 7 and not 0. `arm` differs: its initial value is empty, but a missing key calls
  // `counted_default` and gives `"computed"`.
  static json::Record<Progress> describe() {
    return json::record<Progress>("Progress", {
                                                  json::field<&Progress::step>("step"),
                                                  json::field<&Progress::done>("done").with_default(),
                                                  json::field<&Progress::arm>("arm").with_default(&counted_default),
                                                  json::field<&Progress::label>("label").with_default(),
                                                  json::field<&Progress::tail>("tail").with_default(),
                                              });
  }
};

struct Gapped {
  std::uint32_t a = 0;
  bool b = false;
  std::string c;
  // `b` has a default but the required `c` follows it, so `b` can be missing from an object and
  // not from an array.
  static json::Record<Gapped> describe() {
    return json::record<Gapped>("Gapped", {json::field<&Gapped::a>("a"), json::field<&Gapped::b>("b").with_default(),
                                           json::field<&Gapped::c>("c")});
  }
};

TEST(Defaults, PositionalFormMayLeaveOutTrailingDefaultedFields) {
  // `[3]` is enough because every field after `step` has a default, and `[]` fails because `step`
  // has none. With six elements the text path finds the extra one where it expected the end, at
  // column 20; the value path knows the length beforehand and names 6.
  const FormCase cases[] = {
      {"[3]", R"({"step":3,"done":false,"arm":"computed","label":null,"tail":7})", ""},
      {R"([3,true,"x"])", R"({"step":3,"done":true,"arm":"x","label":null,"tail":7})", ""},
      {R"([3,true,"x","l",-1])", R"({"step":3,"done":true,"arm":"x","label":"l","tail":-1})", ""},
      {"[]", "error: invalid length 0, expected struct Progress with 5 elements at line 1 column 2", ""},
      {R"([3,true,"x","l",-1,0])", "error: trailing characters at line 1 column 20",
       "error: invalid length 6, expected fewer elements in array"},
  };
  for (const auto& c : cases) check_forms<Progress>(c);
  // The position named is that of the first field that cannot be left out.
  const FormCase gapped[] = {
      {"[1]", "error: invalid length 2, expected struct Gapped with 3 elements at line 1 column 3", ""},
      {R"([1,true,"c"])", R"({"a":1,"b":true,"c":"c"})", ""},
  };
  for (const auto& c : gapped) check_forms<Gapped>(c);
}

TEST(Defaults, DefaultFunctionRunsOnlyForAMissingKey) {
  struct Case {
    std::string text;
    std::string arm_or_error;
    int calls;
  };
  // A null is a present key: it fails as a wrong type and does not trigger the default. In the
  // last case `arm` is given, so a missing `step` fails without a call.
  const Case cases[] = {
      {R"({"step":1})", "computed", 1},
      {R"({"step":1,"arm":""})", "", 0},
      {R"({"arm":"kept","step":1})", "kept", 0},
      {R"({"step":1,"arm":null})", "error: invalid type: null, expected a string at line 1 column 20", 0},
      {R"({"arm":"x"})", "error: missing field `step` at line 1 column 11", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Reset before each read, since the expected counts are per case and the counter would
    // otherwise add up.
    g_default_calls = 0;
    auto p = json::from_text<Progress>(c.text);
    EXPECT_EQ(p ? p->arm : "error: " + p.error().message(), c.arm_or_error);
    EXPECT_EQ(g_default_calls, c.calls);
  }
  g_default_calls = 0;
  auto from_value = json::from_value<Progress>(json::Object{{"step", 2}});
  ASSERT_TRUE(from_value) << from_value.error().message();
  EXPECT_EQ(from_value->arm, "computed");
  EXPECT_EQ(g_default_calls, 1);
  // A record built in code does not call it.
  g_default_calls = 0;
  // Member initialisers know nothing of `describe`, so a default-constructed record has an empty
  // `arm` where a read one would have `"computed"`.
  Progress built;
  EXPECT_EQ(built.arm, "");
  EXPECT_EQ(g_default_calls, 0);
}

// ---------------------------------------------------------------------------
// Catch-all enumeration values and debug names.

enum class Platform { zoom, meet, unknown };

// The catch-all value also has an entry of its own, which gives it a text to be written with. The
// original name is not kept: `"teams"` is written back as `"unknown"`.
json::Enum<Platform> json_describe(json::type_tag<Platform>) {
  return json::enumeration<Platform>("Platform", {{"zoom", Platform::zoom, "Zoom"},
                                                  {"meet", Platform::meet, "Meet"},
                                                  {"unknown", Platform::unknown, "Unknown"}})
      .catch_all(Platform::unknown);
}

enum class Plain { first, second };

// Without a third string an entry has no separate debug name, and its text serves instead.
json::Enum<Plain> json_describe(json::type_tag<Plain>) {
  return json::enumeration<Plain>("Plain", {{"first", Plain::first}, {"second", Plain::second}});
}

TEST(CatchAll, AnyOtherNameReadsAsTheCatchAllValue) {
  // Names match exactly, so `"Zoom"`, the debug name, is not `zoom` and falls to the catch-all.
  // The map form accepts an unknown name as well, but its content must still be null. A number or
  // null is not a name, so the catch-all does not cover it.
  const FormCase cases[] = {
      {R"("zoom")", R"("zoom")", ""},
      {R"("teams")", R"("unknown")", ""},
      {R"("Zoom")", R"("unknown")", ""},
      {R"("")", R"("unknown")", ""},
      {R"("unknown")", R"("unknown")", ""},
      {R"({"webex":null})", R"("unknown")", ""},
      {R"({"webex":1})", "error: invalid type: integer `1`, expected unit at line 1 column 10", ""},
      {"5", "error: expected value at line 1 column 1", "error: invalid type: integer `5`, expected string or map"},
      {"null", "error: expected value at line 1 column 1", "error: invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) check_forms<Platform>(c);
  EXPECT_EQ(json::debug_text(Platform::unknown), "Unknown");
  // Without a catch-all the unknown name still fails.
  EXPECT_EQ(round_trip_value<Plain>(R"("third")"), "error: unknown variant `third`, expected `first` or `second`");
}

TEST(CatchAll, VariantDebugNameFallsBackToTheText) {
  EXPECT_EQ(json::variant_debug_name(Platform::meet), "Meet");
  EXPECT_EQ(json::variant_debug_name(demo::Plan::enterprise_plus), "EnterprisePlus");
  EXPECT_EQ(json::variant_debug_name(Plain::second), "second");
  // 9 is a valid value of the underlying `int`, so the cast is well defined, but no entry matches
  // it and the name is empty.
  EXPECT_EQ(json::variant_debug_name(static_cast<Plain>(9)), "");
}

// ---------------------------------------------------------------------------
// A record flattened into another.

struct Inner {
  std::string name;
  bool on = true;
  json::Object extra;
  // `extra` collects the keys that no field claims, with their values, and writes them back as
  // members of the same object. Being flattened without a name, it does not appear in debug text.
  static json::Record<Inner> describe() {
    return json::record<Inner>("Inner", {json::field<&Inner::name>("name"), json::field<&Inner::on>("on").with_default(),
                                         json::flatten<&Inner::extra>()});
  }
  friend bool operator==(const Inner&, const Inner&) = default;
};

struct Outer {
  bool autostart = false;
  Inner inner;
  std::int32_t last = 0;
  // Writing follows this list, with the fields of `inner` in its place: `autostart`, `name`, `on`,
  // the extra keys, then `last`. A key claimed by `last` does not end up in `inner.extra`,
  // although `last` comes after it here. The name given to `flatten` is used in debug text, not as
  // a JSON key.
  static json::Record<Outer> describe() {
    return json::record<Outer>("Outer", {json::field<&Outer::autostart>("autostart"),
                                         json::flatten<&Outer::inner>("inner"),
                                         json::field<&Outer::last>("last").with_default()});
  }
  friend bool operator==(const Outer&, const Outer&) = default;
};

// Without extra keys of its own: keys nobody knows are skipped.
struct Strict {
  std::string name;
  static json::Record<Strict> describe() {
    return json::record<Strict>("Strict", {json::field<&Strict::name>("name")});
  }
};
struct Wrapper {
  std::int32_t id = 0;
  Strict strict;
  // `strict` is flattened without a name, so debug text omits it and shows `Wrapper { id: 2 }`;
  // JSON still contains its `name`.
  static json::Record<Wrapper> describe() {
    return json::record<Wrapper>("Wrapper", {json::field<&Wrapper::id>("id"), json::flatten<&Wrapper::strict>()});
  }
};

TEST(FlattenRecord, MembersShareTheOuterObject) {
  // Required and repeated keys are checked across both records as if they were one: a missing
  // `name` is reported by the outer object at its closing brace. A record with a flattened member
  // has no positional form, so an array is refused at column 0, before anything is consumed.
  const FormCase cases[] = {
      {R"({"x":[1],"name":"n","autostart":true})", R"({"autostart":true,"name":"n","on":true,"x":[1],"last":0})", ""},
      {R"({"autostart":false,"last":3,"on":false,"name":""})", R"({"autostart":false,"name":"","on":false,"last":3})",
       ""},
      {R"({"autostart":true})", "error: missing field `name` at line 1 column 18", ""},
      {R"({"name":"n"})", "error: missing field `autostart` at line 1 column 12", ""},
      {R"({"autostart":true,"name":"a","name":"b"})", "error: duplicate field `name` at line 1 column 35",
       R"({"autostart":true,"name":"b","on":true,"last":0})"},
      {R"({"autostart":true,"name":5})", "error: invalid type: integer `5`, expected a string at line 1 column 26", ""},
      {R"([true,"n"])", "error: invalid type: sequence, expected struct Outer at line 1 column 0",
       "error: invalid type: sequence, expected struct Outer"},
  };
  for (const auto& c : cases) check_forms<Outer>(c);

  const FormCase wrapper[] = {
      {R"({"id":1,"zz":{"a":[]},"name":"n"})", R"({"id":1,"name":"n"})", ""},
      {R"({"id":1})", "error: missing field `name` at line 1 column 8", ""},
  };
  for (const auto& c : wrapper) check_forms<Wrapper>(c);
}

TEST(FlattenRecord, WritesReadBackAndShowsTheMemberNested) {
  Outer o{true, Inner{"n", false, json::Object{{"k", "v"}}}, 9};
  auto text = json::to_text(o);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"autostart":true,"name":"n","on":false,"k":"v","last":9})");
  EXPECT_EQ(json::from_text<Outer>(*text).value(), o);
  EXPECT_EQ(json::from_value<Outer>(json::to_value(o).value()).value(), o);
  EXPECT_EQ(json::debug_text(o), R"(Outer { autostart: true, inner: Inner { name: "n", on: false }, last: 9 })");
  EXPECT_EQ(json::debug_text(Wrapper{2, Strict{"s"}}), "Wrapper { id: 2 }");
}

}  // namespace

// ---------------------------------------------------------------------------
// A sequence whose elements have their own codec.

struct EvenCodec {
  // Reads with the ordinary codec first and passes its error on unchanged, then checks the value.
  // `out` already holds the odd number when the check fails, so a caller must not use it after an
  // error.
  static tolvex::Result<void> read(json::Reader& r, std::int32_t& out) {
    if (auto res = json::Codec<std::int32_t>::read(r, out); !res) return res;
    // Compared with 0 rather than 1 because the remainder of a negative odd number is -1.
    // `error_here` adds the position after the number was consumed: in `[2,3]` that is column 4.
    if (out % 2 != 0) return tolvex::fail(r.error_here("odd number"));
    return {};
  }
  static void write(json::Writer& w, std::int32_t v) { w.integer(v); }
  static void debug(std::string& out, std::int32_t v) { out.append("#").append(std::to_string(v)); }
};

TEST(SequenceOf, ElementsUseTheGivenCodec) {
  using Evens = json::SequenceOf<EvenCodec>;
  // The second template argument replaces the default codec of the vector, so `EvenCodec` handles
  // each element while `SequenceOf` deals with brackets and commas.
  auto ok = json::from_text<std::vector<std::int32_t>, Evens>("[2, -4, 0]");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (std::vector<std::int32_t>{2, -4, 0}));
  auto odd = json::from_text<std::vector<std::int32_t>, Evens>("[2,3]");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "odd number at line 1 column 4");
  auto not_array = json::from_value<std::vector<std::int32_t>, Evens>(json::Value(2));
  ASSERT_FALSE(not_array);
  EXPECT_EQ(not_array.error().message(), "invalid type: integer `2`, expected a sequence");
  std::string text;
  // The sequence adds the brackets and separators, and the `#` comes from `EvenCodec::debug`,
  // which shows that the element codec is used here too.
  Evens::debug(text, *ok);
  EXPECT_EQ(text, "[#2, #-4, #0]");
}

namespace {

// ---------------------------------------------------------------------------
// Sequences are read through a buffer each thread keeps for the element type:
// nothing read before may show up in a later result.

struct Node {
  std::int64_t v = 0;
  // A vector may be declared with the still incomplete `Node`. Reading one `kids` starts another
  // read of the same element type before the outer one has ended, so both need the shared buffer
  // at once.
  std::vector<Node> kids;
  static json::Record<Node> describe() {
    return json::record<Node>("Node", {json::field<&Node::v>("v"), json::field<&Node::kids>("kids")});
  }
};

// Writes each node as its number followed by its children in brackets, so a misplaced child
// changes the string: node 2 with leaves 3 and 4 is `2(3()4())`.
std::string node_text(const Node& n) {
  std::string s = std::to_string(n.v) + "(";
  for (const auto& k : n.kids) s += node_text(k);
  return s + ")";
}

TEST(SequenceOf, ReadsAreIndependentOfEarlierOnes) {
  // Nested sequences of the same element type, with content after the inner ones.
  auto tree = json::from_text<Node>(
      R"({"v":1,"kids":[{"v":2,"kids":[{"v":3,"kids":[]},{"v":4,"kids":[]}]},{"v":5,"kids":[]},{"v":6,"kids":[]}]})");
  ASSERT_TRUE(tree) << tree.error().message();
  EXPECT_EQ(node_text(*tree), "1(2(3()4())5()6())");

  using Ints = std::vector<std::int64_t>;
  // A read that fails halfway leaves nothing behind for the next one.
  auto bad = json::from_text<Ints>(R"([1,2,"x"])");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid type: string \"x\", expected i64 at line 1 column 8");
  auto after_bad = json::from_text<Ints>("[7]");
  ASSERT_TRUE(after_bad);
  EXPECT_EQ(*after_bad, Ints{7});

  // A long sequence (beyond what a thread keeps), then short and empty ones.
  std::string long_text = "[";
  Ints long_expected;
  for (std::int64_t i = 0; i < 3000; ++i) {
    long_text += (i == 0 ? "" : ",") + std::to_string(i * 3);
    long_expected.push_back(i * 3);
  }
  long_text += "]";
  // The second round reads the long text again after a short and an empty one, so each size is
  // also read after the others have used the buffer.
  for (int round = 0; round < 2; ++round) {
    auto long_read = json::from_text<Ints>(long_text);
    ASSERT_TRUE(long_read);
    EXPECT_EQ(*long_read, long_expected);
    auto short_read = json::from_text<Ints>("[8,9]");
    ASSERT_TRUE(short_read);
    // The extra parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(*short_read, (Ints{8, 9}));
    auto empty = json::from_text<Ints>("[]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
  }

  // Reading into a vector that holds elements replaces them, from text and from a value.
  Ints target{1, 2, 3};
  json::TextReader reader(std::string_view("[4]"));
  ASSERT_TRUE(json::Codec<Ints>::read(reader, target));
  EXPECT_EQ(target, Ints{4});
  const json::Value five_six(json::Array{json::Value(5), json::Value(6)});
  json::ValueReader value_reader(five_six);
  ASSERT_TRUE(json::Codec<Ints>::read(value_reader, target));
  EXPECT_EQ(target, (Ints{5, 6}));
}

// ---------------------------------------------------------------------------
// Keys are matched in any order; a key that two fields could read goes to the
// first of them.

struct Triple {
  std::int32_t a = 0;
  std::int32_t b = 0;
  std::int32_t c = 0;
  static json::Record<Triple> describe() {
    return json::record<Triple>("Triple", {json::field<&Triple::a>("a"), json::field<&Triple::b>("b"),
                                           json::field<&Triple::c>("c")});
  }
};

struct Shadowed {
  std::int32_t first = 0;
  std::int32_t second = 0;
  // `"second"` matches both entries, and the one listed first takes it, so the order of the two
  // decides the result. Both have defaults, so an object with only one of the keys can still be
  // read.
  static json::Record<Shadowed> describe() {
    return json::record<Shadowed>("Shadowed", {json::field<&Shadowed::first>("first").alt("second").with_default(),
                                               json::field<&Shadowed::second>("second").with_default()});
  }
};

// Pairs of keys of one length and first byte that differ in one byte only, at
// the end, in the middle or near the start.
struct Lookalikes {
  std::array<std::int32_t, 8> v{};
  // All eight entries name the same member `v`; the number given to `KeyCodec` selects the slot,
  // so a key matched to the wrong entry shows up as a value in the wrong place. `KeyCodec` can be
  // used above its definition because member function bodies see the complete class.
  static json::Record<Lookalikes> describe() {
    return json::record<Lookalikes>(
        "Lookalikes",
        {json::field<&Lookalikes::v, KeyCodec<0>>("k_a"), json::field<&Lookalikes::v, KeyCodec<1>>("k_b"),
         json::field<&Lookalikes::v, KeyCodec<2>>("kk_a_k"), json::field<&Lookalikes::v, KeyCodec<3>>("kk_b_k"),
         json::field<&Lookalikes::v, KeyCodec<4>>("key_aaaa_one"), json::field<&Lookalikes::v, KeyCodec<5>>("key_aaaa_onf"),
         json::field<&Lookalikes::v, KeyCodec<6>>("a_rather_long_key_01"),
         json::field<&Lookalikes::v, KeyCodec<7>>("a_rather_long_key_02")});
  }
  // Reads one integer into its slot of v.
  template <std::size_t I>
  struct KeyCodec {
    // `out` is the whole array, since the field is bound to `v`, so only the element `I` may be
    // assigned; the other slots belong to other keys.
    static tolvex::Result<void> read(json::Reader& r, std::array<std::int32_t, 8>& out) {
      return json::Codec<std::int32_t>::read(r, out[I]);
    }
    static void write(json::Writer& w, const std::array<std::int32_t, 8>& v) { w.integer(v[I]); }
    static void debug(std::string& out, const std::array<std::int32_t, 8>& v) { out.append(std::to_string(v[I])); }
  };
};

TEST(RecordRead, KeysInAnyOrder) {
  // A duplicate is reported at the closing quote of the repeated key, before its value is read:
  // the second `"c"` occupies columns 20 to 22. A missing field is known only at the closing
  // brace.
  const struct {
    const char* text;
    const char* result;  // "a b c", or the error
  } cases[] = {
      {R"({"a":1,"b":2,"c":3})", "1 2 3"},
      {R"({"c":3,"b":2,"a":1})", "1 2 3"},
      {R"({"b":2,"c":3,"a":1})", "1 2 3"},
      {R"({"a":1,"c":3,"b":2,"c":4})", "duplicate field `c` at line 1 column 22"},
      {R"({"b":2,"a":1,"b":5,"c":3})", "duplicate field `b` at line 1 column 16"},
      {R"({"a":1,"b":2})", "missing field `c` at line 1 column 13"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = json::from_text<Triple>(c.text);
    const std::string got = t ? std::to_string(t->a) + " " + std::to_string(t->b) + " " + std::to_string(t->c)
                              : t.error().message();
    EXPECT_EQ(got, c.result);
  }
  // Each value is its slot plus one, so the expected array is 1 to 8. `k_c` and
  // `a_rather_long_key_03` differ from known keys in the last byte alone and must be skipped;
  // taking either for a known key would store a 0 or cause a duplicate error.
  auto look = json::from_text<Lookalikes>(
      R"({"a_rather_long_key_02":8,"k_b":2,"kk_b_k":4,"key_aaaa_onf":6,"k_c":0,"a_rather_long_key_03":0,)"
      R"("key_aaaa_one":5,"kk_a_k":3,"k_a":1,"a_rather_long_key_01":7})");
  ASSERT_TRUE(look) << look.error().message();
  EXPECT_EQ(look->v, (std::array<std::int32_t, 8>{1, 2, 3, 4, 5, 6, 7, 8}));
  // `first` has already been read when `"second"` arrives and is matched to the same field, so the
  // error names `first` although that key occurs once. Column 19 is the closing quote of
  // `"second"`.
  auto s = json::from_text<Shadowed>(R"({"first":1,"second":2})");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "duplicate field `first` at line 1 column 19");
  auto only_second = json::from_text<Shadowed>(R"({"second":2})");
  ASSERT_TRUE(only_second);
  EXPECT_EQ(only_second->first, 2);
  EXPECT_EQ(only_second->second, 0);
}

}  // namespace
