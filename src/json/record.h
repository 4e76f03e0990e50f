// json/record.h: record descriptions. A type describes its JSON form once (a
// field table, possibly with a flattened record or extra keys; an
// enumeration's variants, possibly with a catch-all; tagged alternatives,
// including struct variants; untagged alternatives) and reading from text or
// values, writing and debug text follow from it.
//
//   struct Point {
//     std::int32_t x = 0;
//     std::string label;
//     static json::Record<Point> describe() {
//       return json::record<Point>("Point", {json::field<&Point::x>("x"),
//                                            json::field<&Point::label>("label").with_default(&default_label)});
//     }
//   };
//   auto p = json::from_text<Point>(R"({"x":1})");   // label = default_label()
//
// Descriptions are built once per type (function-local statics) and are
// read-only afterwards, so any thread may read and write records.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf.h"
#include "json/debug.h"
#include "json/reader.h"
#include "json/writer.h"

namespace tolvex::json {

// Tag type for describing types that cannot have a static member (enums):
//   Enum<Color> json_describe(json::type_tag<Color>);  // found by argument-dependent lookup
template <class T>
struct type_tag {};

// How a type is read, written and shown. Specialised below for the scalar,
// container and described types; a field may name its own codec type with
// the same three static functions.
template <class T, class = void>
struct Codec;

// ---------------------------------------------------------------------------
// Field tables

enum class Presence : std::uint8_t {
  required,   // missing key fails with "missing field `k`"
  optional,   // std::optional member: missing or null reads as none
  defaulted,  // missing key keeps the member's default value (or its default function's)
};

enum class WhenNone : std::uint8_t {
  write_null,  // an absent optional value is written as null
  leave_out,   // ... or its member is left out
};

namespace detail {
class ObjectState;
struct WrittenKeys;
}  // namespace detail

// One member of a record: its key, alternative keys that count as the same
// key for duplicates, and the functions that read, write and show it.
template <class T>
struct Field {
  std::string_view key;
  std::string_view write_key;  // empty: the same as key
  std::array<std::string_view, 4> alt_keys{};
  std::size_t alt_count = 0;
  Presence presence = Presence::required;
  WhenNone when_none = WhenNone::write_null;
  bool flatten = false;
  bool in_debug = true;
  Result<void> (*read)(Reader&, T&) = nullptr;
  // The same for text: the codecs' text path, without calls through Reader.
  Result<void> (*read_text)(TextReader&, T&) = nullptr;
  void (*write)(Writer&, const T&) = nullptr;
  bool (*is_none)(const T&) = nullptr;
  void (*debug)(std::string&, const T&) = nullptr;
  // Flattened extra keys (a json::Object member).
  Object* (*extra)(T&) = nullptr;
  const Object* (*extra_const)(const T&) = nullptr;
  // A default computed when the key is missing: `default_fn` is the member
  // type's function, stored type-erased and called back by `apply_default`.
  void (*default_fn)() = nullptr;
  void (*apply_default)(T&, void (*)()) = nullptr;
  // A flattened record member: its fields are read from and written into
  // this record's object (`write` writes the members without braces).
  std::unique_ptr<detail::ObjectState> (*nested_state)() = nullptr;
  Result<bool> (*nested_member)(Reader&, T&, detail::ObjectState&, std::string_view) = nullptr;
  Result<void> (*nested_finish)(Reader&, T&, const detail::ObjectState&) = nullptr;
  void (*nested_write)(Writer&, const T&, const detail::WrittenKeys&) = nullptr;
  bool (*nested_writes)(std::string_view) = nullptr;  // whether the flattened record writes a key itself

  // Another key read as this field (at most four).
  [[nodiscard]] Field alt(std::string_view k) const {
    Field f = *this;
    if (f.alt_count < f.alt_keys.size()) f.alt_keys[f.alt_count++] = k;
    return f;
  }
  // Written under another key than the one read.
  [[nodiscard]] Field write_as(std::string_view k) const {
    Field f = *this;
    f.write_key = k;
    return f;
  }
  // A missing key keeps the member's default value.
  [[nodiscard]] Field with_default() const {
    Field f = *this;
    f.presence = Presence::defaulted;
    return f;
  }
  // Absent optional value: member left out when writing.
  [[nodiscard]] Field skip_if_none() const {
    Field f = *this;
    f.when_none = WhenNone::leave_out;
    return f;
  }
  // Left out of the debug text.
  [[nodiscard]] Field no_debug() const {
    Field f = *this;
    f.in_debug = false;
    return f;
  }
  [[nodiscard]] [[gnu::always_inline]] bool matches(std::string_view k) const noexcept {
    if (same_key(k, key)) return true;
    for (std::size_t i = 0; i < alt_count; ++i) {
      if (same_key(k, alt_keys[i])) return true;
    }
    return false;
  }
  // Equality with the size and the first byte tried first: most keys of a
  // record differ in one of them. Keys of up to 16 bytes are compared with two
  // overlapping fixed-size loads instead of a call to memcmp.
  [[nodiscard]] [[gnu::always_inline]] static bool same_key(std::string_view a, std::string_view b) noexcept {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    if (n == 0) return true;
    if (a.front() != b.front()) return false;
    const char* p = a.data();
    const char* q = b.data();
    if (n >= 8 && n <= 16) return load<std::uint64_t>(p) == load<std::uint64_t>(q) &&
                                  load<std::uint64_t>(p + n - 8) == load<std::uint64_t>(q + n - 8);
    if (n >= 4 && n < 8) return load<std::uint32_t>(p) == load<std::uint32_t>(q) &&
                                load<std::uint32_t>(p + n - 4) == load<std::uint32_t>(q + n - 4);
    if (n < 4) return p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
    return a == b;
  }
  template <class U>
  [[nodiscard]] static U load(const char* p) noexcept {
    U u;
    std::memcpy(&u, p, sizeof u);
    return u;
  }
  [[nodiscard]] std::string_view written_key() const noexcept { return write_key.empty() ? key : write_key; }
  [[nodiscard]] bool is_nested() const noexcept { return nested_member != nullptr; }
};

namespace detail {
template <class M>
struct member_traits;
template <class C, class M>
struct member_traits<M C::*> {
  using object = C;
  using type = M;
};
template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;
}  // namespace detail

// The field of one member, as json::field returns it: a Field whose builder
// functions keep the member's type, so that with_default(fn) can check the
// default function's type.
template <auto Member>
struct MemberField : Field<typename detail::member_traits<decltype(Member)>::object> {
  using Owner = typename detail::member_traits<decltype(Member)>::object;
  using Member_type = typename detail::member_traits<decltype(Member)>::type;
  using Base = Field<Owner>;

  [[nodiscard]] MemberField alt(std::string_view k) const { return wrap(Base::alt(k)); }
  [[nodiscard]] MemberField write_as(std::string_view k) const { return wrap(Base::write_as(k)); }
  [[nodiscard]] MemberField with_default() const { return wrap(Base::with_default()); }
  // A missing key sets the member to fn(), called only then (not when the key
  // is present, whatever its value).
  //   json::field<&S::location>("location").with_default(&default_location)
  template <class F>
    requires std::is_convertible_v<F, Member_type (*)()>
  [[nodiscard]] MemberField with_default(F fn) const {
    MemberField f = with_default();
    f.default_fn = reinterpret_cast<void (*)()>(static_cast<Member_type (*)()>(fn));
    f.apply_default = [](Owner& o, void (*g)()) { o.*Member = reinterpret_cast<Member_type (*)()>(g)(); };
    return f;
  }
  [[nodiscard]] MemberField skip_if_none() const { return wrap(Base::skip_if_none()); }
  [[nodiscard]] MemberField no_debug() const { return wrap(Base::no_debug()); }

 private:
  [[nodiscard]] static MemberField wrap(const Base& b) {
    MemberField f;
    static_cast<Base&>(f) = b;
    return f;
  }
};

// A record: type name (for messages), fields in declaration order, and
// whether the positional array form is accepted.
template <class T>
struct Record {
  std::string name;
  std::vector<Field<T>> fields;
  bool positional = true;
  std::size_t flatten_index = static_cast<std::size_t>(-1);  // the extra keys' member
  std::size_t nested_index = static_cast<std::size_t>(-1);   // the flattened record member
  // A struct variant (see json::struct_variant): shown in debug texts by its
  // variant name, and read by a tagged enumeration as content that a bare
  // name cannot stand for.
  bool struct_variant = false;
  std::string debug_name;  // empty: the name

  // Whether no two fields read the same key (set by json::record): then the
  // field a key names can be tried first without missing an earlier one.
  bool unique_keys = false;
  // The fields read by key, one bit each (set by json::record; empty with
  // more than 64 fields): an object that had them all has nothing missing.
  std::uint64_t keyed_fields = 0;

  [[nodiscard]] Record no_positional() const {
    Record r = *this;
    r.positional = false;
    return r;
  }
  [[nodiscard]] std::size_t find(std::string_view k) const noexcept {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!fields[i].flatten && fields[i].matches(k)) return i;
    }
    return static_cast<std::size_t>(-1);
  }
  // find(k), trying field `hint` first: objects mostly hold their keys in
  // declaration order, so the field after the last one read usually matches.
  [[nodiscard]] std::size_t find_from(std::string_view k, std::size_t hint) const noexcept {
    if (unique_keys && hint < fields.size() && !fields[hint].flatten && fields[hint].matches(k)) return hint;
    return find(k);
  }
  [[nodiscard]] std::string_view shown_name() const noexcept { return debug_name.empty() ? name : debug_name; }
  // Whether writing writes the key itself: a field's key, or one of a record
  // flattened into it (extra keys do not count).
  [[nodiscard]] bool writes_key(std::string_view k) const noexcept {
    for (const auto& f : fields) {
      if (f.is_nested() ? f.nested_writes(k) : (!f.flatten && f.written_key() == k)) return true;
    }
    return false;
  }
};

// A field reading and writing `Member` with its type's codec, or with codec C.
//   json::field<&User::id>("id"), json::field<&User::email>("email").skip_if_none()
template <auto Member, class C = void>
[[nodiscard]] MemberField<Member> field(std::string_view key) {
  using Obj = typename detail::member_traits<decltype(Member)>::object;
  using M = typename detail::member_traits<decltype(Member)>::type;
  using Cd = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
  MemberField<Member> f;
  f.key = key;
  f.presence = detail::is_optional_v<M> ? Presence::optional : Presence::required;
  f.read = [](Reader& r, Obj& o) -> Result<void> { return Cd::read(r, o.*Member); };
  f.read_text = [](TextReader& r, Obj& o) -> Result<void> { return Cd::read(r, o.*Member); };
  f.write = [](Writer& w, const Obj& o) { Cd::write(w, o.*Member); };
  f.debug = [](std::string& s, const Obj& o) { Cd::debug(s, o.*Member); };
  if constexpr (detail::is_optional_v<M>) {
    f.is_none = [](const Obj& o) { return !(o.*Member).has_value(); };
  }
  return f;
}

// Flattening, in two forms:
// - a json::Object member collects the keys the record does not know; they
//   are written back after the fields before it, in the order read:
//     json::flatten<&Settings::extra>()
// - a described record member has its members read from and written into
//   this record's object, at this place in the order; `name` is the member's
//   name in debug texts (empty: left out of them):
//     json::flatten<&AppSettings::settings>("settings")
//   Keys neither record knows go to the inner record's extra keys if it has
//   them, else to this record's, else they are skipped.
// An extra key that the outermost record (with what is flattened into it)
// writes itself is not written again: one object never holds a key twice.
// A record with a flattened member has no positional form.
template <auto Member>
[[nodiscard]] Field<typename detail::member_traits<decltype(Member)>::object> flatten(std::string_view name = {});

template <class T>
[[nodiscard]] Record<T> record(std::string_view name, std::initializer_list<Field<T>> fields) {
  Record<T> r{std::string(name), std::vector<Field<T>>(fields)};
  r.unique_keys = true;
  for (std::size_t i = 0; i < r.fields.size() && r.unique_keys; ++i) {
    const auto& f = r.fields[i];
    if (f.flatten) continue;
    for (std::size_t j = 0; j < i && r.unique_keys; ++j) {
      if (r.fields[j].flatten) continue;
      if (r.fields[j].matches(f.key)) r.unique_keys = false;
      for (std::size_t a = 0; a < f.alt_count; ++a) {
        if (r.fields[j].matches(f.alt_keys[a])) r.unique_keys = false;
      }
    }
  }
  for (std::size_t i = 0; i < r.fields.size() && r.fields.size() <= 64; ++i) {
    if (!r.fields[i].flatten) r.keyed_fields |= std::uint64_t{1} << i;
  }
  for (std::size_t i = 0; i < r.fields.size(); ++i) {
    if (!r.fields[i].flatten) continue;
    r.positional = false;
    if (r.fields[i].is_nested()) {
      r.nested_index = i;
    } else {
      r.flatten_index = i;
    }
  }
  return r;
}

// A record that is the content of one variant of a tagged enumeration
// ({"Variant": {...}}). Messages name it "variant Enum::Variant" ("invalid
// type: string \"x\", expected struct variant Enum::Variant"); debug texts
// show it as `Variant { a: 1 }`; the bare name "Variant" is refused with
// "invalid type: unit variant, expected struct variant".
//   json::struct_variant<Stopped>("CaptureState", "Stopped", {json::field<&Stopped::reason>("reason")})
template <class T>
[[nodiscard]] Record<T> struct_variant(std::string_view enum_name, std::string_view variant,
                                       std::initializer_list<Field<T>> fields) {
  std::string name = "variant ";
  name.append(enum_name).append("::").append(variant);
  Record<T> r = record<T>(name, fields);
  r.struct_variant = true;
  r.debug_name = std::string(variant);
  return r;
}

// ---------------------------------------------------------------------------
// Enumerations without content (C++ enums): variant texts in order.

template <class E>
struct EnumVariant {
  std::string_view text;
  E value;
  std::string_view debug_name = {};  // empty: the text
};

template <class E>
struct Enum {
  std::string_view name;
  std::vector<EnumVariant<E>> variants;
  std::vector<std::string_view> texts;
  std::optional<E> other;  // read for any text that is not a variant's

  // Any other variant name reads as `v` (content, if any, must be null);
  // `v` is written by its own text.
  //   json::enumeration<P>("Platform", {{"zoom", P::Zoom}, {"unknown", P::Unknown}}).catch_all(P::Unknown)
  [[nodiscard]] Enum catch_all(E v) const {
    Enum e = *this;
    e.other = v;
    return e;
  }
};

template <class E>
[[nodiscard]] Enum<E> enumeration(std::string_view name, std::initializer_list<EnumVariant<E>> variants) {
  Enum<E> e{name, std::vector<EnumVariant<E>>(variants), {}, std::nullopt};
  for (const auto& v : e.variants) e.texts.push_back(v.text);
  return e;
}

// Externally tagged alternatives held in a std::variant member, one name per
// alternative:
// - std::monostate or an empty struct (not described): a variant without
//   content ("Name", or {"Name": null});
// - a record described with json::struct_variant: {"Name": {...}}, shown as
//   `Name { a: 1 }`;
// - anything else: {"Name": content}, shown as `Name(content)`.
// Distinct empty structs make several variants without content.
template <class T, class V>
struct Tagged {
  std::string_view name;
  V T::*member;
  std::array<std::string_view, std::variant_size_v<V>> names;
};

template <class T, class V, std::size_t N>
[[nodiscard]] Tagged<T, V> tagged(std::string_view name, V T::*member, const std::string_view (&names)[N]) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  Tagged<T, V> t{name, member, {}};
  for (std::size_t i = 0; i < N; ++i) t.names[i] = names[i];
  return t;
}

template <class T, class V, std::size_t N>
[[nodiscard]] Tagged<T, V> tagged(std::string_view name, V T::*member, const std::array<std::string_view, N>& names) {
  static_assert(N == std::variant_size_v<V>, "one name per alternative");
  return Tagged<T, V>{name, member, names};
}

// Untagged alternatives: the value is buffered and each alternative of the
// variant is tried in order; none fits: "data did not match any variant of
// untagged enum Name".
template <class T, class V>
struct Untagged {
  std::string_view name;
  V T::*member;
};

template <class T, class V>
[[nodiscard]] Untagged<T, V> untagged(std::string_view name, V T::*member) {
  return Untagged<T, V>{name, member};
}

// A type is described by `static auto describe()` or by
// `json_describe(json::type_tag<T>)` found by argument-dependent lookup,
// returning a Record, Enum, Tagged or Untagged.
template <class T>
concept Described = requires { T::describe(); } || requires { json_describe(type_tag<T>{}); };

template <Described T>
[[nodiscard]] const auto& description_of() {
  if constexpr (requires { T::describe(); }) {
    static const auto d = T::describe();
    return d;
  } else {
    static const auto d = json_describe(type_tag<T>{});
    return d;
  }
}

// ---------------------------------------------------------------------------
// Entry points

// Reads the next value with T's codec, or with codec C.
template <class T, class C = Codec<T>, class R>
  requires std::is_base_of_v<Reader, R>
[[nodiscard]] Result<T> read(R& r) {
  T value{};
  if (auto res = C::read(r, value); !res) return fail(res.error());
  return value;
}

// Reads a whole text: one value, then only whitespace.
//   json::from_text<User>(body); json::from_text<std::vector<std::string>, json::SequenceOf<Url>>(body)
template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> from_text(std::string_view text) {
  TextReader r(text);
  auto value = read<T, C>(r);
  if (!value) return value;
  if (auto end = r.finish(); !end) return fail(end.error());
  return value;
}

template <class T, class C = Codec<T>>
[[nodiscard]] Result<T> from_value(const Value& v) {
  ValueReader r(v);
  return read<T, C>(r);
}

template <class T>
void write(Writer& w, const T& value) {
  Codec<T>::write(w, value);
}

// Compact (or pretty) text; fails only for paths that are not UTF-8.
template <class T>
[[nodiscard]] Result<std::string> to_text(const T& value, Writer::Style style = Writer::Style::compact) {
  std::string out;
  detail::OutputSizeHint hint(detail::last_text_size<T>(style), out);
  Writer w(out, style);
  Codec<T>::write(w, value);
  if (auto s = w.status(); !s) return fail(s.error());
  hint.done(out);
  return out;
}

// The value form of a record, with the same shape as its text form.
template <class T>
[[nodiscard]] Result<Value> to_value(const T& value) {
  auto text = to_text(value);
  if (!text) return fail(text.error());
  return parse(*text);
}

template <class T>
void append_debug(std::string& out, const T& value) {
  Codec<T>::debug(out, value);
}

template <class T>
[[nodiscard]] std::string debug_text(const T& value) {
  std::string out;
  Codec<T>::debug(out, value);
  return out;
}

// Tries each alternative in order on the buffered next value.
template <class... Alts>
[[nodiscard]] Result<std::variant<Alts...>> read_untagged(Reader& r, std::string_view enum_name);

// ---------------------------------------------------------------------------
// Codecs of scalars and containers

// Whether `s` is UTF-8 (base/utf.h).
using ::tolvex::is_valid_utf8;

namespace detail {
template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_signed_v<I>) {
    if constexpr (sizeof(I) == 1) return "i8";
    if constexpr (sizeof(I) == 2) return "i16";
    if constexpr (sizeof(I) == 4) return "i32";
    if constexpr (sizeof(I) == 8) return "i64";
  } else {
    if constexpr (sizeof(I) == 1) return "u8";
    if constexpr (sizeof(I) == 2) return "u16";
    if constexpr (sizeof(I) == 4) return "u32";
    if constexpr (sizeof(I) == 8) return "u64";
  }
}

template <class T>
concept Integer = std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
                  !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> && !std::is_same_v<T, char32_t> &&
                  !std::is_same_v<T, wchar_t>;

// Fails with the wrong-type message unless the next value is of kind k.
template <class R>
[[nodiscard]] Result<void> expect_kind(R& r, Kind k, std::string_view expected) {
  auto got = r.peek();
  if (!got) return fail(got.error());
  if (*got != k) return fail(r.invalid_type(expected));
  return {};
}
}  // namespace detail

template <>
struct Codec<bool> {
  // read_bool fails for any other kind as expect_kind would.
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, bool& out) {
    auto b = r.read_bool();
    if (!b) return fail(b.error());
    out = *b;
    return {};
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
  static void debug(std::string& out, bool v) { out.append(v ? "true" : "false"); }
};

template <>
struct Codec<std::string> {
  // read_string fails for any other kind as expect_kind would.
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, std::string& out) {
    auto s = r.read_string();
    if (!s) return fail(s.error());
    // The view is into the text or the reader's buffer, never into `out`, so
    // it is copied without assign's check for overlap.
    const std::string_view v = *s;
    out.resize_and_overwrite(v.size(), [v](char* p, std::size_t) noexcept {
      std::memcpy(p, v.data(), v.size());
      return v.size();
    });
    return {};
  }
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static void debug(std::string& out, const std::string& v) { append_debug_string(out, v); }
};

// Integers: exact width and sign; a fraction or exponent is a wrong type.
template <detail::Integer I>
struct Codec<I> {
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, I& out) {
    constexpr std::string_view name = detail::integer_name<I>();
    auto n = r.read_number(name);  // fails for any other kind as expect_kind would
    if (!n) return fail(n.error());
    switch (n->cls) {
      case Number::Class::floating: return fail(r.error_here(invalid_type_message(found_number(*n), name)));
      case Number::Class::unsigned_integer:
        if (n->u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
          return fail(r.error_here(invalid_value_message(found_number(*n), name)));
        }
        out = static_cast<I>(n->u);
        return {};
      case Number::Class::signed_integer:
        if constexpr (std::is_unsigned_v<I>) {
          return fail(r.error_here(invalid_value_message(found_number(*n), name)));
        } else {
          if (n->i < static_cast<std::int64_t>(std::numeric_limits<I>::min())) {
            return fail(r.error_here(invalid_value_message(found_number(*n), name)));
          }
          out = static_cast<I>(n->i);
          return {};
        }
    }
    return {};
  }
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.integer(static_cast<std::int64_t>(v));
    } else {
      w.unsigned_integer(static_cast<std::uint64_t>(v));
    }
  }
  static void debug(std::string& out, I v) { out.append(std::to_string(v)); }
};

template <class F>
  requires std::is_floating_point_v<F>
struct Codec<F> {
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, F& out) {
    constexpr std::string_view name = sizeof(F) == 4 ? "f32" : "f64";
    auto n = r.read_number(name);  // fails for any other kind as expect_kind would
    if (!n) return fail(n.error());
    switch (n->cls) {
      case Number::Class::unsigned_integer: out = static_cast<F>(n->u); break;
      case Number::Class::signed_integer: out = static_cast<F>(n->i); break;
      case Number::Class::floating: out = static_cast<F>(n->d); break;
    }
    return {};
  }
  static void write(Writer& w, F v) { w.floating(v); }
  static void debug(std::string& out, F v) {
    if (v != v) {
      out.append("NaN");
    } else if (v == std::numeric_limits<F>::infinity()) {
      out.append("inf");
    } else if (v == -std::numeric_limits<F>::infinity()) {
      out.append("-inf");
    } else if constexpr (sizeof(F) == 4) {
      append_float(out, v);
    } else {
      append_double(out, static_cast<double>(v));
    }
  }
};

// Missing (by the field's presence) or null: none.
template <class X>
struct Codec<std::optional<X>> {
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, std::optional<X>& out) {
    auto k = r.peek();
    if (!k) return fail(k.error());
    if (*k == Kind::null) {
      out.reset();
      return r.read_null();
    }
    X x{};
    if (auto res = Codec<X>::read(r, x); !res) return res;
    out = std::move(x);
    return {};
  }
  static void write(Writer& w, const std::optional<X>& v) {
    if (v) {
      Codec<X>::write(w, *v);
    } else {
      w.null();
    }
  }
  static void debug(std::string& out, const std::optional<X>& v) {
    if (!v) {
      out.append("None");
      return;
    }
    out.append("Some(");
    Codec<X>::debug(out, *v);
    out.push_back(')');
  }
};

// A sequence whose elements are read, written and shown with codec C:
//   json::field<&Links::urls, json::SequenceOf<UrlCodec>>("urls")
namespace detail {
// The thread's spare buffer for reading sequences of X. A sequence is read
// into it and then moved into a vector of its exact length, so a short
// sequence costs one allocation instead of one per doubling. While a read has
// it, a nested read of the same type finds it empty and grows its own.
template <class X>
std::vector<X>& spare_sequence() noexcept {
  thread_local std::vector<X> spare;
  return spare;
}

// Buffers up to this size are kept for the next read; a larger one is handed
// over whole as the result, so no thread holds on to a big buffer.
inline constexpr std::size_t kKeptSequenceBytes = 1024;

template <class X>
class SequenceBuffer {
 public:
  SequenceBuffer() noexcept : buffer_(std::move(spare_sequence<X>())) { buffer_.clear(); }
  SequenceBuffer(const SequenceBuffer&) = delete;
  SequenceBuffer& operator=(const SequenceBuffer&) = delete;
  ~SequenceBuffer() {
    if (buffer_.capacity() == 0 || buffer_.capacity() > kKeptSequenceBytes / sizeof(X)) return;
    buffer_.clear();
    spare_sequence<X>() = std::move(buffer_);
  }
  [[nodiscard]] std::vector<X>& items() noexcept { return buffer_; }
  // Moves the elements read into `out`.
  void deliver(std::vector<X>& out) {
    if (buffer_.capacity() > kKeptSequenceBytes / sizeof(X)) {
      out = std::move(buffer_);
      buffer_ = std::vector<X>();
      return;
    }
    out.assign(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(buffer_.end()));
  }

 private:
  std::vector<X> buffer_;
};
}  // namespace detail

template <class C>
struct SequenceOf {
  template <class R, class X>
  [[nodiscard]] static Result<void> read(R& r, std::vector<X>& out) {
    // The text reader's begin_array fails for any other kind as expect_kind would.
    if constexpr (!std::is_same_v<R, TextReader>) {
      if (auto k = detail::expect_kind(r, Kind::array, "a sequence"); !k) return k;
    }
    if (auto b = r.begin_array(); !b) return b;
    out.clear();
    detail::SequenceBuffer<X> buffer;
    auto& items = buffer.items();
    for (;;) {
      auto more = r.next_element();
      if (!more) return fail(more.error());
      if (!*more) break;
      if (auto res = C::read(r, items.emplace_back()); !res) return res;
    }
    if (auto e = r.end_array(); !e) return e;
    buffer.deliver(out);
    return {};
  }
  template <class X>
  static void write(Writer& w, const std::vector<X>& v) {
    w.begin_array();
    for (const auto& e : v) C::write(w, e);
    w.end_array();
  }
  template <class X>
  static void debug(std::string& out, const std::vector<X>& v) {
    out.push_back('[');
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) out.append(", ");
      C::debug(out, v[i]);
    }
    out.push_back(']');
  }
};

template <class X>
struct Codec<std::vector<X>> : SequenceOf<Codec<X>> {};

// A map with text keys; a repeated key keeps the later value.
template <class X>
struct Codec<std::map<std::string, X>> {
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, std::map<std::string, X>& out) {
    if (auto k = detail::expect_kind(r, Kind::object, "a map"); !k) return k;
    if (auto b = r.begin_object(); !b) return b;
    out.clear();
    for (;;) {
      auto key = r.next_key();
      if (!key) return fail(key.error());
      if (!*key) break;
      std::string name(**key);
      X x{};
      if (auto res = Codec<X>::read(r, x); !res) return res;
      out.insert_or_assign(std::move(name), std::move(x));
    }
    return r.end_object();
  }
  static void write(Writer& w, const std::map<std::string, X>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<X>::write(w, e);
    }
    w.end_object();
  }
  static void debug(std::string& out, const std::map<std::string, X>& v) {
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.append(", ");
      first = false;
      append_debug_string(out, k);
      out.append(": ");
      Codec<X>::debug(out, e);
    }
    out.push_back('}');
  }
};

// Any JSON value, kept whole (it counts toward the nesting limit).
template <>
struct Codec<Value> {
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, Value& out) {
    auto v = r.read_value();
    if (!v) return fail(v.error());
    out = std::move(*v);
    return {};
  }
  static void write(Writer& w, const Value& v) { w.value(v); }
  static void debug(std::string& out, const Value& v) { out.append(to_string(v)); }
};

template <>
struct Codec<Object> {
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, Object& out) {
    if (auto k = detail::expect_kind(r, Kind::object, "a map"); !k) return k;
    auto v = r.read_value();
    if (!v) return fail(v.error());
    out = std::move(*v->as_object());
    return {};
  }
  static void write(Writer& w, const Object& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      w.value(e);
    }
    w.end_object();
  }
  static void debug(std::string& out, const Object& v) {
    Value copy(v);
    out.append(to_string(copy));
  }
};

// File paths as UTF-8 strings.
template <>
struct Codec<std::filesystem::path> {
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, std::filesystem::path& out) {
    if (auto k = detail::expect_kind(r, Kind::string, "path string"); !k) return k;
    auto s = r.read_string();
    if (!s) return fail(s.error());
    out = std::filesystem::path(std::string(*s));
    return {};
  }
  static void write(Writer& w, const std::filesystem::path& v) {
    const std::string& native = v.native();
    if (!is_valid_utf8(native)) {
      w.fail(Error("path contains invalid UTF-8 characters"));
      w.null();
      return;
    }
    w.string(native);
  }
  static void debug(std::string& out, const std::filesystem::path& v) { append_debug_string(out, v.native()); }
};

// ---------------------------------------------------------------------------
// Described types

namespace detail {

// Which fields were seen in one object.
class SeenSet {
 public:
  explicit SeenSet(std::size_t n) : is_big_(n > 64) {
    if (is_big_) big_.assign(n, false);
  }
  [[nodiscard]] bool test(std::size_t i) const { return !is_big_ ? ((small_ >> i) & 1U) != 0 : big_[i]; }
  // Whether every field of `mask` was seen (false with more than 64 fields).
  [[nodiscard]] bool has_all(std::uint64_t mask) const { return !is_big_ && mask != 0 && (small_ & mask) == mask; }
  void set(std::size_t i) {
    if (!is_big_) {
      small_ |= std::uint64_t{1} << i;
    } else {
      big_[i] = true;
    }
  }

 private:
  std::uint64_t small_ = 0;
  bool is_big_;  // more than 64 fields: big_ holds the set
  std::vector<bool> big_;
};

// The fields seen in one object, and those of a record flattened into it.
class ObjectState {
 public:
  explicit ObjectState(std::size_t n) : seen(n) {}
  SeenSet seen;
  std::size_t next = 0;  // the field after the one read last: tried first for the next key
  std::unique_ptr<ObjectState> nested;
};

inline std::string struct_expected(std::string_view name) {
  std::string s = "struct ";
  s.append(name);
  return s;
}

inline std::string struct_with_elements(std::string_view name, std::size_t n) {
  std::string s = struct_expected(name);
  s.append(" with ").append(std::to_string(n)).append(n == 1 ? " element" : " elements");
  return s;
}

template <class T>
void init_state(const Record<T>& d, ObjectState& state) {
  if (d.nested_index != static_cast<std::size_t>(-1)) state.nested = d.fields[d.nested_index].nested_state();
}

template <class T>
std::unique_ptr<ObjectState> make_state(const Record<T>& d) {
  auto state = std::make_unique<ObjectState>(d.fields.size());
  init_state(d, *state);
  return state;
}

// Reads the value of `key` when this record, or one flattened into it, takes
// it; false: nobody does and the value is still to be consumed.
// A field's reader: the text path for a text reader.
template <class T, class R>
Result<void> read_field(const Field<T>& f, R& r, T& out) {
  if constexpr (std::is_same_v<R, TextReader>) {
    if (f.read_text != nullptr) return f.read_text(r, out);
  }
  return f.read(r, out);
}

template <class T, class R>
Result<bool> read_member(const Record<T>& d, R& r, T& out, ObjectState& state, std::string_view key) {
  const std::size_t i = d.find_from(key, state.next);
  if (i != static_cast<std::size_t>(-1)) {
    if (state.seen.test(i)) return fail(r.error_here(duplicate_field_message(d.fields[i].key)));
    state.seen.set(i);
    state.next = i + 1;
    if (auto res = read_field(d.fields[i], r, out); !res) return fail(res.error());
    return true;
  }
  if (d.nested_index != static_cast<std::size_t>(-1)) {
    auto taken = d.fields[d.nested_index].nested_member(r, out, *state.nested, key);
    if (!taken || *taken) return taken;
  }
  if (d.flatten_index != static_cast<std::size_t>(-1)) {
    std::string name(key);
    auto v = r.read_value();
    if (!v) return fail(v.error());
    d.fields[d.flatten_index].extra(out)->set(std::move(name), std::move(*v));
    return true;
  }
  return false;
}

// After the object: the first missing required field in declaration order
// fails; missing fields with a default function get it.
template <class T>
Result<void> finish_members(const Record<T>& d, Reader& r, T& out, const ObjectState& state) {
  if (d.nested_index == static_cast<std::size_t>(-1) && state.seen.has_all(d.keyed_fields)) return {};
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i];
    if (f.is_nested()) {
      if (auto res = f.nested_finish(r, out, *state.nested); !res) return res;
      continue;
    }
    if (f.flatten || state.seen.test(i)) continue;
    if (f.presence == Presence::required) return fail(r.error_here(missing_field_message(f.key)));
    if (f.apply_default != nullptr) f.apply_default(out, f.default_fn);
  }
  return {};
}

template <class T, class R>
Result<void> read_record_object(const Record<T>& d, R& r, T& out) {
  if (auto b = r.begin_object(); !b) return b;
  ObjectState state(d.fields.size());
  init_state(d, state);
  for (;;) {
    std::string_view key;
    if constexpr (std::is_same_v<R, TextReader>) {
      auto more = r.next_key_into(key);
      if (!more) return fail(more.error());
      if (!*more) break;
    } else {
      auto next = r.next_key();
      if (!next) return fail(next.error());
      if (!*next) break;
      key = **next;
    }
    auto taken = read_member(d, r, out, state, key);
    if (!taken) return fail(taken.error());
    if (!*taken) {
      if (auto s = r.skip_value(); !s) return s;
    }
  }
  if (auto e = r.end_object(); !e) return e;
  return finish_members(d, r, out, state);
}

// The positional form: one element per field in declaration order. When the
// array ends early, the remaining fields must all have defaults; else
// "invalid length N, expected struct X with K elements" (N: the position of
// the first field that cannot be left out).
template <class T, class R>
Result<void> read_record_array(const Record<T>& d, R& r, T& out) {
  if (auto b = r.begin_array(); !b) return b;
  bool ended = false;
  for (std::size_t i = 0; i < d.fields.size(); ++i) {
    const auto& f = d.fields[i];
    if (!ended) {
      auto more = r.next_element();
      if (!more) return fail(more.error());
      if (*more) {
        if (auto res = read_field(f, r, out); !res) return res;
        continue;
      }
      ended = true;
      if (auto e = r.end_array(); !e) return e;
    }
    if (f.presence != Presence::defaulted) {
      return fail(r.error_here(invalid_length_message(i, struct_with_elements(d.name, d.fields.size()))));
    }
    if (f.apply_default != nullptr) f.apply_default(out, f.default_fn);
  }
  if (ended) return {};
  return r.end_array();
}

template <class T, class R>
Result<void> read_described(const Record<T>& d, R& r, T& out) {
  auto k = r.peek();
  if (!k) return fail(k.error());
  if (*k == Kind::object) return read_record_object(d, r, out);
  if (*k == Kind::array && d.positional) return read_record_array(d, r, out);
  return fail(r.invalid_type(struct_expected(d.name)));
}

// The keys the outermost record of one written object writes itself.
struct WrittenKeys {
  const void* record;
  bool (*writes)(const void* record, std::string_view key);
  [[nodiscard]] bool contains(std::string_view key) const { return writes(record, key); }
};

template <class T>
WrittenKeys written_keys_of(const Record<T>& d) {
  return {&d, [](const void* r, std::string_view k) { return static_cast<const Record<T>*>(r)->writes_key(k); }};
}

// The members of v, without braces; `object` tells the keys the record that
// holds them all writes itself.
template <class T>
void write_members(const Record<T>& d, Writer& w, const T& v, const WrittenKeys& object) {
  for (const auto& f : d.fields) {
    if (f.is_nested()) {
      f.nested_write(w, v, object);
      continue;
    }
    if (f.flatten) {
      for (const auto& [k, e] : *f.extra_const(v)) {
        if (object.contains(k)) continue;
        w.key(k);
        w.value(e);
      }
      continue;
    }
    if (f.when_none == WhenNone::leave_out && f.is_none != nullptr && f.is_none(v)) continue;
    w.key(f.written_key());
    f.write(w, v);
  }
}

template <class T>
void write_described(const Record<T>& d, Writer& w, const T& v) {
  w.begin_object();
  write_members(d, w, v, written_keys_of(d));
  w.end_object();
}

template <class T>
void debug_fields(const Record<T>& d, std::string& out, std::string_view name, const T& v) {
  DebugStruct s(out, name);
  for (const auto& f : d.fields) {
    if (!f.in_debug || (f.flatten && !f.is_nested())) continue;
    std::string text;
    f.debug(text, v);
    s.field_text(f.key, text);
  }
  s.finish();
}

template <class T>
void debug_described(const Record<T>& d, std::string& out, const T& v) {
  debug_fields(d, out, d.shown_name(), v);
}

// Content of an enumeration variant without content: null only.
inline Result<void> read_unit_content(Reader& r) {
  if (auto k = expect_kind(r, Kind::null, "unit"); !k) return k;
  return r.read_null();
}

template <class E, class R>
Result<void> read_described(const Enum<E>& d, R& r, E& out) {
  auto head = r.begin_enum();
  if (!head) return fail(head.error());
  const EnumVariant<E>* match = nullptr;
  for (const auto& v : d.variants) {
    if (v.text == head->variant) {
      match = &v;
      break;
    }
  }
  if (match != nullptr) {
    out = match->value;
  } else if (d.other) {
    out = *d.other;
  } else {
    return fail(r.error_here(unknown_variant_message(head->variant, d.texts)));
  }
  if (head->has_content) {
    if (auto c = read_unit_content(r); !c) return c;
    return r.end_enum();
  }
  return {};
}

template <class E>
const EnumVariant<E>* find_variant(const Enum<E>& d, E v) {
  for (const auto& var : d.variants) {
    if (var.value == v) return &var;
  }
  return nullptr;
}

template <class E>
void write_described(const Enum<E>& d, Writer& w, const E& v) {
  const auto* var = find_variant(d, v);
  if (var == nullptr) {
    w.fail(Error("value outside the enumeration " + std::string(d.name)));
    w.null();
    return;
  }
  w.string(var->text);
}

template <class E>
void debug_described(const Enum<E>& d, std::string& out, const E& v) {
  const auto* var = find_variant(d, v);
  if (var == nullptr) {
    out.append("?");
  } else {
    out.append(var->debug_name.empty() ? var->text : var->debug_name);
  }
}

// Whether T is described by a field table.
template <class T>
consteval bool has_record_description() {
  if constexpr (Described<T>) {
    return std::is_same_v<std::decay_t<decltype(description_of<T>())>, Record<T>>;
  } else {
    return false;
  }
}

// Alternatives of a tagged enumeration: without content, a struct variant,
// or a single value.
template <class A>
inline constexpr bool is_unit_alternative_v =
    std::is_same_v<A, std::monostate> || (std::is_class_v<A> && std::is_empty_v<A> && !Described<A>);

template <class A>
[[nodiscard]] bool is_struct_alternative() {
  if constexpr (is_unit_alternative_v<A> || !has_record_description<A>()) {
    return false;
  } else {
    return description_of<A>().struct_variant;
  }
}

template <class V, std::size_t I>
Result<void> read_alternative(Reader& r, V& out, bool has_content) {
  using A = std::variant_alternative_t<I, V>;
  if constexpr (is_unit_alternative_v<A>) {
    if (has_content) {
      if (auto c = read_unit_content(r); !c) return c;
    }
    out.template emplace<I>();
    return {};
  } else {
    if (!has_content) {
      const std::string_view kind = is_struct_alternative<A>() ? "struct variant" : "newtype variant";
      return fail(r.error_here(invalid_type_message("unit variant", kind)));
    }
    A a{};
    if (auto res = Codec<A>::read(r, a); !res) return res;
    out.template emplace<I>(std::move(a));
    return {};
  }
}

template <class V, std::size_t... I>
Result<void> read_alternative_at(std::size_t index, Reader& r, V& out, bool has_content, std::index_sequence<I...>) {
  using Fn = Result<void> (*)(Reader&, V&, bool);
  static constexpr Fn table[] = {&read_alternative<V, I>...};
  return table[index](r, out, has_content);
}

template <class T, class V, class R>
Result<void> read_described(const Tagged<T, V>& d, R& r, T& out) {
  auto head = r.begin_enum();
  if (!head) return fail(head.error());
  std::size_t index = d.names.size();
  for (std::size_t i = 0; i < d.names.size(); ++i) {
    if (d.names[i] == head->variant) {
      index = i;
      break;
    }
  }
  if (index == d.names.size()) {
    return fail(r.error_here(unknown_variant_message(head->variant, std::span<const std::string_view>(d.names))));
  }
  const bool has_content = head->has_content;
  if (auto res = read_alternative_at(index, r, out.*d.member, has_content,
                                     std::make_index_sequence<std::variant_size_v<V>>{});
      !res) {
    return res;
  }
  if (has_content) return r.end_enum();
  return {};
}

template <class T, class V>
void write_described(const Tagged<T, V>& d, Writer& w, const T& v) {
  const V& var = v.*d.member;
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        const std::string_view name = d.names[var.index()];
        if constexpr (is_unit_alternative_v<A>) {
          w.string(name);
        } else {
          w.begin_object();
          w.key(name);
          Codec<A>::write(w, alt);
          w.end_object();
        }
      },
      var);
}

template <class T, class V>
void debug_described(const Tagged<T, V>& d, std::string& out, const T& v) {
  const V& var = v.*d.member;
  const std::string_view name = d.names[var.index()];
  std::visit(
      [&](const auto& alt) {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (is_unit_alternative_v<A>) {
          out.append(name);
        } else {
          if constexpr (has_record_description<A>()) {
            if (is_struct_alternative<A>()) {
              debug_fields(description_of<A>(), out, name, alt);
              return;
            }
          }
          out.append(name).push_back('(');
          Codec<A>::debug(out, alt);
          out.push_back(')');
        }
      },
      var);
}

template <class V, std::size_t I>
bool try_alternative(const Value& buffered, V& out) {
  using A = std::variant_alternative_t<I, V>;
  ValueReader vr(buffered);
  A a{};
  if (!Codec<A>::read(vr, a)) return false;
  out.template emplace<I>(std::move(a));
  return true;
}

template <class V, std::size_t... I>
bool try_alternatives(const Value& buffered, V& out, std::index_sequence<I...>) {
  return (try_alternative<V, I>(buffered, out) || ...);
}

template <class V>
Result<void> read_untagged_into(Reader& r, V& out, std::string_view name) {
  auto buffered = r.read_value();
  if (!buffered) return fail(buffered.error());
  if (!try_alternatives(*buffered, out, std::make_index_sequence<std::variant_size_v<V>>{})) {
    return fail(r.error_here(untagged_message(name)));
  }
  return {};
}

template <class T, class V, class R>
Result<void> read_described(const Untagged<T, V>& d, R& r, T& out) {
  return read_untagged_into(r, out.*d.member, d.name);
}

template <class T, class V>
void write_described(const Untagged<T, V>& d, Writer& w, const T& v) {
  std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::write(w, alt); }, v.*d.member);
}

template <class T, class V>
void debug_described(const Untagged<T, V>& d, std::string& out, const T& v) {
  std::visit([&](const auto& alt) { Codec<std::decay_t<decltype(alt)>>::debug(out, alt); }, v.*d.member);
}

}  // namespace detail

template <Described T>
struct Codec<T> {
  template <class R>
  [[nodiscard]] static Result<void> read(R& r, T& out) {
    return detail::read_described(description_of<T>(), r, out);
  }
  static void write(Writer& w, const T& v) { detail::write_described(description_of<T>(), w, v); }
  static void debug(std::string& out, const T& v) { detail::debug_described(description_of<T>(), out, v); }
};

template <class... Alts>
Result<std::variant<Alts...>> read_untagged(Reader& r, std::string_view enum_name) {
  std::variant<Alts...> out;
  if (auto res = detail::read_untagged_into(r, out, enum_name); !res) return fail(res.error());
  return out;
}

template <auto Member>
Field<typename detail::member_traits<decltype(Member)>::object> flatten(std::string_view name) {
  using Obj = typename detail::member_traits<decltype(Member)>::object;
  using M = typename detail::member_traits<decltype(Member)>::type;
  Field<Obj> f;
  f.presence = Presence::defaulted;
  f.flatten = true;
  if constexpr (std::is_same_v<M, Object>) {
    f.in_debug = false;
    f.extra = [](Obj& o) { return &(o.*Member); };
    f.extra_const = [](const Obj& o) { return &(o.*Member); };
  } else {
    static_assert(detail::has_record_description<M>(),
                  "a flattened member is a json::Object or a described record");
    f.key = name;
    f.in_debug = !name.empty();
    f.nested_state = [] { return detail::make_state(description_of<M>()); };
    f.nested_member = [](Reader& r, Obj& o, detail::ObjectState& state, std::string_view key) -> Result<bool> {
      return detail::read_member(description_of<M>(), r, o.*Member, state, key);
    };
    f.nested_finish = [](Reader& r, Obj& o, const detail::ObjectState& state) -> Result<void> {
      return detail::finish_members(description_of<M>(), r, o.*Member, state);
    };
    f.nested_write = [](Writer& w, const Obj& o, const detail::WrittenKeys& object) {
      detail::write_members(description_of<M>(), w, o.*Member, object);
    };
    f.nested_writes = [](std::string_view k) { return description_of<M>().writes_key(k); };
    f.debug = [](std::string& s, const Obj& o) { Codec<M>::debug(s, o.*Member); };
  }
  return f;
}

// The name of an enumeration value as debug texts show it (its debug name,
// else its text), or "" when the value is not described.
//   json::variant_debug_name(PlanTier::EnterprisePlus)   // "EnterprisePlus"
template <class E>
  requires Described<E> && std::is_enum_v<E>
[[nodiscard]] std::string_view variant_debug_name(E v) {
  const auto* var = detail::find_variant(description_of<E>(), v);
  if (var == nullptr) return {};
  return var->debug_name.empty() ? var->text : var->debug_name;
}

// The text of an enumeration value (for example for log lines), or "" when
// the value is not described.
template <class E>
  requires Described<E> && std::is_enum_v<E>
[[nodiscard]] std::string_view enum_text(E v) {
  const auto* var = detail::find_variant(description_of<E>(), v);
  return var == nullptr ? std::string_view() : var->text;
}

}  // namespace tolvex::json
