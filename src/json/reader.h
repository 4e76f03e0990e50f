// json/reader.h: the pull interface records are read through, its two
// implementations (strict text with positions, and a generic JSON value), and
// the texts of reading errors.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/string_scan.h"
#include "json/value.h"

namespace tolvex::json {

// What the next value is, judged from its first character.
enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

// A number as read: the class decides which member holds it.
struct Number {
  enum class Class : std::uint8_t { unsigned_integer, signed_integer, floating };
  Class cls = Class::unsigned_integer;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
};

// The start of an externally tagged enumeration value: its variant name, and
// whether content follows (the object form) or not (the string form).
struct EnumHead {
  std::string_view variant;
  bool has_content = false;
};

// Pull interface over one JSON document. A record reader calls peek() and the
// read_/begin_/next_/end_ functions in document order; every call returns the
// first error, after which the reader must not be used further. Views returned
// stay valid until the next call. Not thread-safe: one reader, one thread.
//
//   TextReader r(text);
//   if (auto k = r.peek(); k && *k == Kind::string) auto s = r.read_string();
//
// Errors from a text reader end in " at line L column C"; errors from a value
// reader carry no position.
class Reader {
 public:
  Reader() = default;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  virtual ~Reader() = default;

  // Kind of the next value, without consuming it.
  [[nodiscard]] virtual Result<Kind> peek() = 0;
  // Each read_ function fails with the wrong-type message when the next value
  // is of another kind; read_number names `expected` in it ("a number", "u32").
  [[nodiscard]] virtual Result<void> read_null() = 0;
  [[nodiscard]] virtual Result<bool> read_bool() = 0;
  [[nodiscard]] virtual Result<Number> read_number(std::string_view expected) = 0;
  [[nodiscard]] virtual Result<std::string_view> read_string() = 0;

  // Arrays: begin_array(), then next_element() (true: an element follows and
  // must be read) until it says false, then end_array(). Stopping early and
  // calling end_array() fails when elements remain.
  [[nodiscard]] virtual Result<void> begin_array() = 0;
  [[nodiscard]] virtual Result<bool> next_element() = 0;
  [[nodiscard]] virtual Result<void> end_array() = 0;

  // Objects: begin_object(), then next_key() (a key whose value must be read
  // next) until it says nullopt, then end_object().
  [[nodiscard]] virtual Result<void> begin_object() = 0;
  [[nodiscard]] virtual Result<std::optional<std::string_view>> next_key() = 0;
  [[nodiscard]] virtual Result<void> end_object() = 0;

  // Consumes the next value, checking that it is well-formed at any depth
  // without recursion; it does not count toward the nesting limit.
  [[nodiscard]] virtual Result<void> skip_value() = 0;
  // Consumes the next value into a generic value (it counts toward the limit).
  [[nodiscard]] virtual Result<Value> read_value() = 0;

  // Externally tagged enumerations: begin_enum(); when has_content, read the
  // content and call end_enum().
  [[nodiscard]] virtual Result<EnumHead> begin_enum() = 0;
  [[nodiscard]] virtual Result<void> end_enum() = 0;

  // The wrong-type error for the next value ("invalid type: F, expected E"),
  // consuming it when it is a scalar, as the position rules require.
  [[nodiscard]] virtual Error invalid_type(std::string_view expected) = 0;
  // A data error at the current position (after the last value read).
  [[nodiscard]] virtual Error error_here(std::string message) const = 0;
};

// Strict reader over UTF-8 text: exactly one value (checked by finish()),
// nesting limited to 127 levels of arrays and objects, counted from the
// outermost value.
class TextReader final : public Reader {
 public:
  // The reader keeps a view of the text: it must outlive the reader.
  explicit TextReader(std::string_view text) noexcept;
  explicit TextReader(std::string&&) = delete;

  // Only whitespace may follow the value: "trailing characters" otherwise.
  [[nodiscard]] Result<void> finish();

  // next_key() in the form the record readers use: true with the key in
  // `key`, false at the end of the object. The key is not handed over inside
  // an optional, whose two halves, stored apart and read back whole, stall
  // the load on every key.
  [[nodiscard]] Result<bool> next_key_into(std::string_view& key);

  [[nodiscard]] Result<Kind> peek() override;
  [[nodiscard]] Result<void> read_null() override;
  [[nodiscard]] Result<bool> read_bool() override;
  [[nodiscard]] Result<Number> read_number(std::string_view expected) override;
  [[nodiscard]] Result<std::string_view> read_string() override;
  [[nodiscard]] Result<void> begin_array() override;
  [[nodiscard]] Result<bool> next_element() override;
  [[nodiscard]] Result<void> end_array() override;
  [[nodiscard]] Result<void> begin_object() override;
  [[nodiscard]] Result<std::optional<std::string_view>> next_key() override;
  [[nodiscard]] Result<void> end_object() override;
  [[nodiscard]] Result<void> skip_value() override;
  [[nodiscard]] Result<Value> read_value() override;
  [[nodiscard]] Result<EnumHead> begin_enum() override;
  [[nodiscard]] Result<void> end_enum() override;
  [[nodiscard]] Error invalid_type(std::string_view expected) override;
  [[nodiscard]] Error error_here(std::string message) const override;

 private:
  // The hot paths (the next value's first character, plain strings, short
  // integers, the punctuation of compact text) are inline below; what they do
  // not take (whitespace, escapes, UTF-8, long or fractional numbers, errors)
  // goes to the _slow functions, which start over from the same place.
  static constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
  void skip_ws() noexcept;
  [[nodiscard]] Result<char> value_start();
  [[nodiscard]] Result<char> value_start_slow();
  [[nodiscard]] Result<std::optional<std::string_view>> next_key_slow();
  [[nodiscard]] Result<bool> next_element_slow();
  [[nodiscard]] Result<void> end_array_slow();
  [[nodiscard]] Result<void> end_object_slow();
  [[nodiscard]] Result<void> read_null_slow();
  [[nodiscard]] Result<bool> read_bool_slow();
  [[nodiscard]] Result<Number> parse_number_slow();
  [[nodiscard]] Result<Number> parse_number_rest(const char* start, bool negative, const char* int_start,
                                                 std::uint64_t significand, bool overflow);
  [[nodiscard]] Result<std::string_view> scan_string_slow(std::string& scratch, const char* start);
  [[nodiscard]] Error error_at(std::string_view message, const char* at) const;
  [[nodiscard]] Error pos_error(std::string_view message) const { return error_at(message, cur_); }
  [[nodiscard]] Error peek_error(std::string_view message) const {
    return error_at(message, cur_ == end_ ? end_ : cur_ + 1);
  }
  [[nodiscard]] Result<void> enter();
  [[nodiscard]] Result<void> parse_ident(std::string_view rest);
  [[nodiscard]] Result<Number> parse_number();
  [[nodiscard]] Result<std::string_view> scan_string(std::string& scratch);
  [[nodiscard]] Result<void> parse_escape(std::string& out);
  [[nodiscard]] Result<std::uint16_t> decode_hex();
  [[nodiscard]] Result<void> parse_any(Value& out);
  [[nodiscard]] Result<void> skip_number();

  const char* begin_;
  const char* cur_;
  const char* end_;
  int remaining_depth_ = 128;
  bool first_ = false;
  bool pending_colon_ = false;
  std::string scratch_;
  std::string key_scratch_;
  std::vector<char> skip_stack_;
};

// The text reader's hot paths. Compact text (no whitespace between tokens) is
// read here; anything else goes to the slow function of the same step. They
// are inlined into the codecs' text path (json::from_text), whose calls reach
// the reader without going through Reader.

[[gnu::always_inline]] inline Result<char> TextReader::value_start() {
  const char* p = cur_;
  if (pending_colon_) {
    if (p == end_ || *p != ':') return value_start_slow();
    ++p;
  }
  if (p == end_ || static_cast<unsigned char>(*p) <= ' ') return value_start_slow();
  pending_colon_ = false;
  cur_ = p;
  return *p;
}

// cur_ is just past the opening quote.
[[gnu::always_inline]] inline Result<std::string_view> TextReader::scan_string(std::string& scratch) {
  const char* start = cur_;
  const char* p = start + detail::plain_run(start, end_);
  if (p == end_ || *p != '"') {
    cur_ = p;
    return scan_string_slow(scratch, start);
  }
  cur_ = p + 1;
  return std::string_view(start, static_cast<std::size_t>(p - start));
}

// The integer part is read here, eight digits at a time where eight follow;
// a fraction or exponent goes on in parse_number_rest. Longer digit runs and
// malformed numbers go to parse_number_slow.
[[gnu::always_inline]] inline Result<Number> TextReader::parse_number() {
  const char* start = cur_;
  const char* p = start;
  const bool negative = *p == '-';
  if (negative) ++p;
  if (p == end_ || !is_digit(*p) || (*p == '0' && end_ - p > 1 && is_digit(p[1]))) return parse_number_slow();
  // Nineteen digits always fit in 64 bits.
  const char* digits_end = end_ - p > 19 ? p + 19 : end_;
  const char* q = p;
  std::uint64_t value = 0;
  while (digits_end - q >= 8 && detail::eight_digits(detail::load8(q))) {
    value = value * 100000000 + detail::eight_digits_value(detail::load8(q));
    q += 8;
  }
  if (digits_end - q >= 4 && detail::four_digits(detail::load4(q))) {
    value = value * 10000 + detail::four_digits_value(detail::load4(q));
    q += 4;
  }
  while (q != digits_end && is_digit(*q)) value = value * 10 + static_cast<std::uint64_t>(*q++ - '0');
  if (q != end_ && is_digit(*q)) return parse_number_slow();
  if (q != end_ && (*q == '.' || *q == 'e' || *q == 'E')) {
    cur_ = q;
    return parse_number_rest(start, negative, p, value, false);
  }
  cur_ = q;
  Number n;
  if (!negative) {
    n.cls = Number::Class::unsigned_integer;
    n.u = value;
  } else if (value != 0 && value < (std::uint64_t{1} << 63)) {
    n.cls = Number::Class::signed_integer;
    n.i = -static_cast<std::int64_t>(value);
  } else {
    return parse_number_rest(start, negative, p, value, false);
  }
  return n;
}

[[gnu::always_inline]] inline Result<void> TextReader::read_null() {
  auto c = value_start();
  if (!c) return fail(c.error());
  if (end_ - cur_ < 4 || std::memcmp(cur_, "null", 4) != 0) return read_null_slow();
  cur_ += 4;
  return {};
}

[[gnu::always_inline]] inline Result<bool> TextReader::read_bool() {
  auto c = value_start();
  if (!c) return fail(c.error());
  if (end_ - cur_ >= 4 && std::memcmp(cur_, "true", 4) == 0) {
    cur_ += 4;
    return true;
  }
  if (end_ - cur_ >= 5 && std::memcmp(cur_, "false", 5) == 0) {
    cur_ += 5;
    return false;
  }
  return read_bool_slow();
}

[[gnu::always_inline]] inline Result<Kind> TextReader::peek() {
  auto c = value_start();
  if (!c) return fail(c.error());
  switch (*c) {
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-': return Kind::number;
    default:
      if (is_digit(*c)) return Kind::number;
      return fail(peek_error("expected value"));
  }
}

[[gnu::always_inline]] inline Result<Number> TextReader::read_number(std::string_view expected) {
  auto c = value_start();
  if (!c) return fail(c.error());
  if (*c != '-' && !is_digit(*c)) return fail(invalid_type(expected));
  return parse_number();
}

[[gnu::always_inline]] inline Result<std::string_view> TextReader::read_string() {
  auto c = value_start();
  if (!c) return fail(c.error());
  if (*c != '"') return fail(invalid_type("a string"));
  ++cur_;
  return scan_string(scratch_);
}

[[gnu::always_inline]] inline Result<void> TextReader::begin_array() {
  auto c = value_start();
  if (!c) return fail(c.error());
  if (*c != '[') return fail(invalid_type("a sequence"));
  if (auto r = enter(); !r) return r;
  first_ = true;
  return {};
}

[[gnu::always_inline]] inline Result<bool> TextReader::next_element() {
  if (cur_ != end_ && static_cast<unsigned char>(*cur_) > ' ') {
    const char c = *cur_;
    if (c == ']') return false;
    if (c != ',') {
      if (first_) {
        first_ = false;
        return true;
      }
    } else if (!first_ && end_ - cur_ > 1 && static_cast<unsigned char>(cur_[1]) > ' ' && cur_[1] != ']') {
      ++cur_;
      return true;
    }
  }
  return next_element_slow();
}

[[gnu::always_inline]] inline Result<void> TextReader::end_array() {
  if (cur_ == end_ || *cur_ != ']') return end_array_slow();
  ++cur_;
  ++remaining_depth_;
  first_ = false;
  return {};
}

[[gnu::always_inline]] inline Result<void> TextReader::begin_object() {
  auto c = value_start();
  if (!c) return fail(c.error());
  if (*c != '{') return fail(invalid_type("a map"));
  if (auto r = enter(); !r) return r;
  first_ = true;
  return {};
}

[[gnu::always_inline]] inline Result<std::optional<std::string_view>> TextReader::next_key() {
  if (cur_ == end_) return next_key_slow();
  if (*cur_ == '"' && first_) {
    first_ = false;
  } else if (*cur_ == ',' && !first_ && end_ - cur_ > 1 && cur_[1] == '"') {
    ++cur_;
  } else if (*cur_ == '}') {
    return std::optional<std::string_view>();
  } else {
    return next_key_slow();
  }
  ++cur_;
  auto key = scan_string(key_scratch_);
  if (!key) return fail(key.error());
  pending_colon_ = true;
  return std::optional<std::string_view>(*key);
}

[[gnu::always_inline]] inline Result<bool> TextReader::next_key_into(std::string_view& key) {
  if (cur_ != end_ && *cur_ == '"' && first_) {
    first_ = false;
  } else if (cur_ != end_ && *cur_ == ',' && !first_ && end_ - cur_ > 1 && cur_[1] == '"') {
    ++cur_;
  } else if (cur_ != end_ && *cur_ == '}') {
    return false;
  } else {
    auto slow = next_key_slow();
    if (!slow) return fail(slow.error());
    if (!*slow) return false;
    key = **slow;
    return true;
  }
  const char* start = ++cur_;
  const char* p = start + detail::plain_run(start, end_);
  if (p == end_ || *p != '"') {
    cur_ = p;
    auto rest = scan_string_slow(key_scratch_, start);
    if (!rest) return fail(rest.error());
    key = *rest;
  } else {
    cur_ = p + 1;
    key = std::string_view(start, static_cast<std::size_t>(p - start));
  }
  pending_colon_ = true;
  return true;
}

[[gnu::always_inline]] inline Result<void> TextReader::end_object() {
  if (cur_ == end_ || *cur_ != '}') return end_object_slow();
  ++cur_;
  ++remaining_depth_;
  first_ = false;
  return {};
}

[[gnu::always_inline]] inline Result<void> TextReader::enter() {
  if (--remaining_depth_ == 0) return fail(peek_error("recursion limit exceeded"));
  ++cur_;
  return {};
}

// Reader over a generic value, for records kept as values (stores). Positional
// arrays with elements left over fail with "invalid length N, expected fewer
// elements in array".
class ValueReader final : public Reader {
 public:
  explicit ValueReader(const Value& root) noexcept : current_(&root) {}

  [[nodiscard]] Result<Kind> peek() override;
  [[nodiscard]] Result<void> read_null() override;
  [[nodiscard]] Result<bool> read_bool() override;
  [[nodiscard]] Result<Number> read_number(std::string_view expected) override;
  [[nodiscard]] Result<std::string_view> read_string() override;
  [[nodiscard]] Result<void> begin_array() override;
  [[nodiscard]] Result<bool> next_element() override;
  [[nodiscard]] Result<void> end_array() override;
  [[nodiscard]] Result<void> begin_object() override;
  [[nodiscard]] Result<std::optional<std::string_view>> next_key() override;
  [[nodiscard]] Result<void> end_object() override;
  [[nodiscard]] Result<void> skip_value() override;
  [[nodiscard]] Result<Value> read_value() override;
  [[nodiscard]] Result<EnumHead> begin_enum() override;
  [[nodiscard]] Result<void> end_enum() override;
  [[nodiscard]] Error invalid_type(std::string_view expected) override;
  [[nodiscard]] Error error_here(std::string message) const override;

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  [[nodiscard]] Result<const Value*> take();

  const Value* current_;
  std::vector<Frame> frames_;
};

// Reads exactly one JSON value from text.
[[nodiscard]] Result<Value> parse(std::string_view text);

// Texts of data errors, shared by both readers and the record descriptions.
// Found-value words: null, string "x", integer `5`, floating point `1.5`,
// boolean `true`, sequence, map.
[[nodiscard]] std::string found_number(const Number& n);
[[nodiscard]] std::string found_string(std::string_view s);
[[nodiscard]] std::string found_value(const Value& v);
[[nodiscard]] std::string invalid_type_message(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_value_message(std::string_view found, std::string_view expected);
[[nodiscard]] std::string invalid_length_message(std::size_t length, std::string_view expected);
[[nodiscard]] std::string missing_field_message(std::string_view key);
[[nodiscard]] std::string duplicate_field_message(std::string_view key);
// "unknown variant `x`, expected one of `a`, `b`" (or "expected `a`",
// "expected `a` or `b`", "there are no variants").
[[nodiscard]] std::string unknown_variant_message(std::string_view variant, std::span<const std::string_view> expected);
[[nodiscard]] std::string untagged_message(std::string_view enum_name);

}  // namespace tolvex::json
