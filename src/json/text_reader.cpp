// The strict text reader. Positions are computed only when an error is made:
// the line is 1 + the newlines before the point, the column the number of bytes
// since the last newline. "Here" errors point at the last character consumed,
// "peek" errors at the next one.
#include <bit>
#include <cfloat>
#include <charconv>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/utf.h"
#include "json/reader.h"
#include "json/string_scan.h"

namespace tolvex::json {

namespace {

// When parse_any runs out of input, [1 gives the list message and {"a":1 the object one, while
// input that stops right after a comma gives the value message, because a new value or key was due
// there.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kNumberOutOfRange = "number out of range";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kUnexpectedEndOfHex = "unexpected end of hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";

using detail::eight_digits;
using detail::eight_digits_value;
using detail::load8;

// The exact fast path of decimal conversion: integers up to 2^53 and powers
// of ten up to 10^22 are doubles exactly. It needs operations on doubles to
// round to double (not to a wider format).
static_assert(FLT_EVAL_METHOD == 0, "double arithmetic must round to double");
constexpr std::uint64_t kExactDigits = std::uint64_t{1} << 53;
constexpr long kMaxExactPower = 22;
// The index is the size of the power, so the range test against kMaxExactPower in
// parse_number_rest is also the bounds check for this table.
constexpr double kExactPowers[kMaxExactPower + 1] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Both letter cases count, and -1 marks a byte that is no hex digit, which decode_hex turns into
// an error.
inline int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Only pointers into the text are kept, and strings without escapes are handed out as views into
// it, so the text must outlive the reader and those views.
TextReader::TextReader(std::string_view text) noexcept
    : begin_(text.data()), cur_(text.data()), end_(text.data() + text.size()) {}

Error TextReader::error_at(std::string_view message, const char* at) const {
  std::size_t line = 1;
  const char* line_start = begin_;
  for (const char* p = begin_; p != at; ++p) {
    if (*p == '\n') {
      ++line;
      line_start = p + 1;
    }
  }
  const auto column = static_cast<std::size_t>(at - line_start);
  std::string text;
  text.reserve(message.size() + 32);
  text.append(message).append(" at line ").append(std::to_string(line)).append(" column ").append(std::to_string(column));
  return Error(std::move(text));
}

Error TextReader::error_here(std::string message) const { return pos_error(message); }

inline void TextReader::skip_ws() noexcept {
  while (cur_ != end_ && (*cur_ == ' ' || *cur_ == '\n' || *cur_ == '\t' || *cur_ == '\r')) ++cur_;
}

// The colon after a key is not read with the key: next_key_slow and begin_enum set pending_colon_,
// and the next value read consumes the colon here. A missing colon is therefore reported when the
// value is asked for. The first character of the value is returned but not consumed, so calling
// this again before consuming it is harmless.
Result<char> TextReader::value_start_slow() {
  if (pending_colon_) {
    pending_colon_ = false;
    skip_ws();
    if (cur_ == end_) return fail(peek_error(kEofObject));
    if (*cur_ != ':') return fail(peek_error(kExpectedColon));
    ++cur_;
  }
  skip_ws();
  if (cur_ == end_) return fail(peek_error(kEofValue));
  return *cur_;
}

// Meant for after the root value: whitespace may follow it, anything else is an error.
Result<void> TextReader::finish() {
  skip_ws();
  if (cur_ != end_) return fail(peek_error(kTrailingCharacters));
  return {};
}

// The caller has already consumed the first letter of the literal. The mismatching character is
// consumed before the error is made, so the position points at it. What follows a complete word is
// not looked at: in nullx the x is left for whoever reads next.
Result<void> TextReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (cur_ == end_) return fail(pos_error(kEofValue));
    if (*cur_++ != expected) return fail(pos_error(kExpectedIdent));
  }
  return {};
}

// The caller must have seen a minus sign or a digit at cur_, as it is read without a bounds check.
// This part takes the sign and the integer digits, and parse_number_rest then decides between
// integer and floating point.
Result<Number> TextReader::parse_number_slow() {
  const char* start = cur_;
  bool negative = false;
  if (*cur_ == '-') {
    negative = true;
    ++cur_;
  }
  if (cur_ == end_) return fail(pos_error(kEofValue));
  const char first = *cur_++;
  std::uint64_t significand = 0;
  bool overflow = false;
  const char* int_start = cur_ - 1;
  // A zero must stand alone before the point or exponent, so 01 is refused, and the significand
  // stays 0.
  if (first == '0') {
    if (cur_ != end_ && is_digit(*cur_)) return fail(peek_error(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    // Nineteen digits always fit in 64 bits; only later ones can overflow.
    const char* safe_end = end_ - cur_ > 18 ? cur_ + 18 : end_;
    // For 1234567890 the first digit gives 1, the word 23456789 makes it 1 * 100000000 + 23456789
    // = 123456789, and the byte loop below adds the last 0. The word loop needs eight bytes before
    // safe_end, so load8 cannot read past the text.
    while (safe_end - cur_ >= 8 && eight_digits(load8(cur_))) {
      significand = significand * 100000000 + eight_digits_value(load8(cur_));
      cur_ += 8;
    }
    while (cur_ != safe_end && is_digit(*cur_)) {
      significand = significand * 10 + static_cast<std::uint64_t>(*cur_ - '0');
      ++cur_;
    }
    while (cur_ != end_ && is_digit(*cur_)) {
      const auto digit = static_cast<std::uint64_t>(*cur_ - '0');
      // A twentieth digit may still fit: 18446744073709551615 does, and one more fails in the
      // addition. After a failure the significand holds a wrapped value that must not be used, and
      // the flag stops further arithmetic while the remaining digits are still consumed.
      if (!overflow && (__builtin_mul_overflow(significand, std::uint64_t{10}, &significand) ||
                        __builtin_add_overflow(significand, digit, &significand))) {
        overflow = true;
      }
      ++cur_;
    }
  } else {
    return fail(pos_error(kInvalidNumber));
  }
  return parse_number_rest(start, negative, int_start, significand, overflow);
}

// cur_ is just past the integer part (from int_start), whose value is
// `significand` unless it overflowed.
Result<Number> TextReader::parse_number_rest(const char* start, bool negative, const char* int_start,
                                             std::uint64_t significand, bool overflow) {
  // The pointers taken here and below mark off the parts of the token, and the digit counts
  // further down are differences between them.
  const char* int_end = cur_;
  Number n;
  const bool is_float = cur_ != end_ && (*cur_ == '.' || *cur_ == 'e' || *cur_ == 'E');
  if (!is_float && !overflow) {
    if (!negative) {
      n.cls = Number::Class::unsigned_integer;
      n.u = significand;
      return n;
    }
    // Negative zero has no integer form, so -0 falls through to the double -0.0, which keeps its
    // sign. Integers below -2^63, such as -9223372036854775809, become doubles as well.
    if (significand != 0 && significand <= (std::uint64_t{1} << 63)) {
      n.cls = Number::Class::signed_integer;
      // The magnitude 2^63 does not fit a signed 64-bit integer before it is negated, so the
      // minimum is named directly.
      n.i = significand == (std::uint64_t{1} << 63) ? std::numeric_limits<std::int64_t>::min()
                                                    : -static_cast<std::int64_t>(significand);
      return n;
    }
    n.cls = Number::Class::floating;
    n.d = -static_cast<double>(significand);
    return n;
  }
  // Floating point: fraction and exponent are checked, then the whole token is
  // converted with correct rounding.
  std::size_t leading_fraction_zeros = 0;
  // Without a point, the start and end of the fraction coincide and the fraction has zero digits.
  const char* fraction_start = cur_;
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    fraction_start = cur_;
    while (cur_ != end_ && *cur_ == '0') ++cur_;
    leading_fraction_zeros = static_cast<std::size_t>(cur_ - fraction_start);
    while (end_ - cur_ >= 8 && eight_digits(load8(cur_))) cur_ += 8;
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
    // At least one digit must follow the point. The zeros skipped above count, so 1.0 passes and
    // 1. does not.
    if (cur_ == fraction_start) return fail(peek_error(cur_ == end_ ? kEofValue : kInvalidNumber));
  }
  const char* fraction_end = cur_;
  long exponent = 0;
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    bool exp_negative = false;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) {
      exp_negative = *cur_ == '-';
      ++cur_;
    }
    if (cur_ == end_) return fail(pos_error(kEofValue));
    if (!is_digit(*cur_++)) return fail(pos_error(kInvalidNumber));
    exponent = cur_[-1] - '0';
    while (cur_ != end_ && is_digit(*cur_)) {
      // The cap keeps the exponent from overflowing however many digits it has: it stops growing
      // once it reaches a million, at 9999999 at most, which is far outside the range of a double.
      // The extra digits are still consumed.
      if (exponent < 1'000'000) exponent = exponent * 10 + (*cur_ - '0');
      ++cur_;
    }
    if (exp_negative) exponent = -exponent;
  }
  n.cls = Number::Class::floating;
  // Few digits and a small power of ten: the digits and the power are both
  // doubles exactly, so one multiplication or division rounds the value
  // correctly, as the full conversion below would.
  // Zeros between the point and the first digit of a number below one are
  // not digits of its value.
  const bool below_one = int_end - int_start == 1 && *int_start == '0';
  const char* first_fraction_digit = below_one ? fraction_start + leading_fraction_zeros : fraction_start;
  const auto int_digits = below_one ? 0 : int_end - int_start;
  const auto fraction_digits = fraction_end - fraction_start;
  // Nineteen digits fit in 64 bits, so the loops below cannot wrap. A significand that overflowed
  // has at least twenty integer digits and fails this test, so its wrapped value is not used.
  if (int_digits + (fraction_end - first_fraction_digit) <= 19) {
    std::uint64_t digits = significand;
    const char* p = first_fraction_digit;
    for (; fraction_end - p >= 8; p += 8) digits = digits * 100000000 + eight_digits_value(load8(p));
    for (; p != fraction_end; ++p) digits = digits * 10 + static_cast<std::uint64_t>(*p - '0');
    // The digits are gathered as if there were no point, and the power makes up for it. For 12.5e3
    // they are 125 and the power is 3 - 1 = 2, giving 12500. For 0.00123 the leading zeros are
    // left out of the digits but counted in the power: 123 and -5, so 123 / 1e5.
    const long power = exponent - static_cast<long>(fraction_digits);
    if (digits <= kExactDigits && power >= -kMaxExactPower && power <= kMaxExactPower) {
      double d = static_cast<double>(digits);
      // A negative power divides by the exact positive one, because 1e-5 and its like are not
      // exact doubles and multiplying by them would round twice.
      d = power < 0 ? d / kExactPowers[-power] : d * kExactPowers[power];
      n.d = negative ? -d : d;
      return n;
    }
  }
  double d = 0;
  // The conversion starts at the sign, so the result already carries it. It covers what the fast
  // path leaves: long digit strings, large powers and integers too big for 64 bits.
  auto r = std::from_chars(start, cur_, d);
  if (r.ec == std::errc::result_out_of_range) {
    const bool int_nonzero = !(int_end - int_start == 1 && *int_start == '0');
    // An out-of-range result may mean too large or too small, and the decimal exponent of the
    // first nonzero digit tells which. For 1e400 it is 0 + 400, an error. For 0.001e-400 it is -2
    // - 1 - 400 = -403, which is rounded to a zero with the number's sign.
    const long magnitude =
        (int_nonzero ? static_cast<long>(int_end - int_start) - 1 : -static_cast<long>(leading_fraction_zeros) - 1) +
        exponent;
    if (magnitude > 0) return fail(pos_error(kNumberOutOfRange));
    d = negative ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != cur_) {
    return fail(pos_error(kInvalidNumber));
  }
  n.d = d;
  return n;
}

Result<std::uint16_t> TextReader::decode_hex() {
  if (end_ - cur_ < 4) {
    cur_ = end_;
    return fail(pos_error(kEofString));
  }
  int value = 0;
  bool ok = true;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(cur_[i]);
    if (h < 0) ok = false;
    value = value * 16 + (h < 0 ? 0 : h);
  }
  cur_ += 4;
  if (!ok) return fail(pos_error(kInvalidEscape));
  return static_cast<std::uint16_t>(value);
}

// cur_ is just past the backslash. The decoded character is appended to out, which
// scan_string_slow has already filled with the text before the escape.
Result<void> TextReader::parse_escape(std::string& out) {
  if (cur_ == end_) return fail(pos_error(kEofString));
  const char c = *cur_++;
  switch (c) {
    case '"': out.push_back('"'); return {};
    case '\\': out.push_back('\\'); return {};
    case '/': out.push_back('/'); return {};
    case 'b': out.push_back('\b'); return {};
    case 'f': out.push_back('\f'); return {};
    case 'n': out.push_back('\n'); return {};
    case 'r': out.push_back('\r'); return {};
    case 't': out.push_back('\t'); return {};
    case 'u': break;
    default: return fail(pos_error(kInvalidEscape));
  }
  auto n1 = decode_hex();
  if (!n1) return fail(n1.error());
  // A trailing surrogate cannot come first. Any other value outside the leading range is a
  // complete code point and is appended as it is.
  if (*n1 >= 0xDC00 && *n1 <= 0xDFFF) return fail(pos_error(kLoneSurrogate));
  if (*n1 < 0xD800 || *n1 > 0xDBFF) {
    append_utf8(out, *n1);
    return {};
  }
  // A leading surrogate must be followed by an escaped trailing one.
  if (cur_ == end_) return fail(pos_error(kEofString));
  if (*cur_++ != '\\') return fail(pos_error(kUnexpectedEndOfHex));
  if (cur_ == end_) return fail(pos_error(kEofString));
  if (*cur_++ != 'u') return fail(pos_error(kUnexpectedEndOfHex));
  auto n2 = decode_hex();
  if (!n2) return fail(n2.error());
  if (*n2 < 0xDC00 || *n2 > 0xDFFF) return fail(pos_error(kLoneSurrogate));
  const std::uint32_t cp = ((static_cast<std::uint32_t>(*n1 - 0xD800) << 10) | static_cast<std::uint32_t>(*n2 - 0xDC00)) + 0x10000;
  append_utf8(out, cp);
  return {};
}

// From `start`, just past the opening quote (cur_ may be further on, after
// plain bytes). Returns a view into the text when the string has no escapes,
// into `scratch` otherwise. Invalid UTF-8 is reported
// at the closing quote, after control characters and the end of input.
Result<std::string_view> TextReader::scan_string_slow(std::string& scratch, const char* start) {
  bool copied = false;
  bool bad_utf8 = false;
  for (;;) {
    // After this jump cur_ is at the end or at a byte that needs a decision: a quote, a multi-byte
    // sequence, a backslash or a control character.
    cur_ += detail::plain_run(cur_, end_);
    if (cur_ == end_) return fail(pos_error(kEofString));
    const auto c = static_cast<unsigned char>(*cur_);
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = std::string_view(start, static_cast<std::size_t>(cur_ - start));
      } else {
        // The plain text since the last escape is still only in the input, so it is added before
        // the result is taken. The view then points into scratch and holds until scratch is next
        // changed.
        scratch.append(start, cur_);
        result = scratch;
      }
      ++cur_;
      if (bad_utf8) return fail(pos_error(kInvalidCodePoint));
      return result;
    }
    if (c >= 0x80) {
      const std::size_t len = utf8_length(cur_, end_);
      if (len == 0) {
        // The fault is only remembered, and one byte is skipped rather than a whole presumed
        // sequence, so that a closing quote right after a broken lead byte is still seen.
        bad_utf8 = true;
        ++cur_;
      } else {
        cur_ += len;
      }
      continue;
    }
    if (c == '\\') {
      if (!copied) {
        // The scratch may hold an earlier string. It is cleared at the first escape, and strings
        // without escapes do not touch it.
        scratch.clear();
        copied = true;
      }
      scratch.append(start, cur_);
      ++cur_;
      if (auto r = parse_escape(scratch); !r) return fail(r.error());
      // The next stretch of text to copy begins after the escape, whose decoded form is already in
      // scratch.
      start = cur_;
      continue;
    }
    ++cur_;
    return fail(pos_error(kControlChar));
  }
}

Result<void> TextReader::read_null_slow() {
  auto c = value_start();
  if (!c) return fail(c.error());
  // invalid_type starts from the same character, since value_start has not consumed it.
  if (*c != 'n') return fail(invalid_type("unit"));
  ++cur_;
  return parse_ident("ull");
}

Result<bool> TextReader::read_bool_slow() {
  auto c = value_start();
  if (!c) return fail(c.error());
  if (*c == 't') {
    ++cur_;
    if (auto r = parse_ident("rue"); !r) return fail(r.error());
    return true;
  }
  if (*c == 'f') {
    ++cur_;
    if (auto r = parse_ident("alse"); !r) return fail(r.error());
    return false;
  }
  return fail(invalid_type("a boolean"));
}

// Tells whether another element follows and moves to it. A closing bracket is left in place for
// end_array_slow to consume.
Result<bool> TextReader::next_element_slow() {
  skip_ws();
  if (cur_ == end_) return fail(peek_error(kEofList));
  const char c = *cur_;
  if (c == ']') return false;
  if (c == ',' && !first_) {
    ++cur_;
    skip_ws();
    if (cur_ == end_) return fail(peek_error(kEofValue));
    if (*cur_ == ']') return fail(peek_error(kTrailingComma));
    return true;
  }
  // No comma is due before the first element. In [, the comma is left where it is, and reading the
  // value then fails on it.
  if (first_) {
    first_ = false;
    return true;
  }
  return fail(peek_error(kExpectedListCommaOrEnd));
}

// Also reached when the caller stops before the list is exhausted: a further element then gives
// the trailing characters error, while a comma directly before the bracket gives the trailing
// comma one.
Result<void> TextReader::end_array_slow() {
  skip_ws();
  if (cur_ == end_) return fail(peek_error(kEofList));
  if (*cur_ == ']') {
    ++cur_;
    ++remaining_depth_;
    // One flag serves all nesting levels. The container just closed was itself an element or
    // member of the one around it, so that one is past its first item.
    first_ = false;
    return {};
  }
  if (*cur_ == ',') {
    ++cur_;
    skip_ws();
    if (cur_ != end_ && *cur_ == ']') return fail(peek_error(kTrailingComma));
  }
  return fail(peek_error(kTrailingCharacters));
}

// An empty optional means the closing brace was reached, and it is left for end_object_slow. A
// returned key may be a view into key_scratch_, so the caller must use or copy it before another
// key is read.
Result<std::optional<std::string_view>> TextReader::next_key_slow() {
  skip_ws();
  if (cur_ == end_) return fail(peek_error(kEofObject));
  const char c = *cur_;
  if (c == '}') return std::optional<std::string_view>();
  if (c == ',' && !first_) {
    ++cur_;
    skip_ws();
    if (cur_ == end_) return fail(peek_error(kEofValue));
    if (*cur_ == '}') return fail(peek_error(kTrailingComma));
  } else if (first_) {
    first_ = false;
  } else {
    return fail(peek_error(kExpectedObjectCommaOrEnd));
  }
  if (*cur_ != '"') return fail(peek_error(kKeyMustBeString));
  ++cur_;
  auto key = scan_string(key_scratch_);
  if (!key) return fail(key.error());
  pending_colon_ = true;
  return std::optional<std::string_view>(*key);
}

Result<void> TextReader::end_object_slow() {
  skip_ws();
  if (cur_ == end_) return fail(peek_error(kEofObject));
  if (*cur_ == '}') {
    ++cur_;
    ++remaining_depth_;
    first_ = false;
    return {};
  }
  if (*cur_ == ',') return fail(peek_error(kTrailingComma));
  return fail(peek_error(kTrailingCharacters));
}

// Accepts a variant as a bare string, "A", or as an object with one member, {"A": ...}. The flag
// in the result is true for the object form, where the caller must read the content and then call
// end_enum. The string form opens no level and needs no closing.
Result<EnumHead> TextReader::begin_enum() {
  auto c = value_start();
  if (!c) return fail(c.error());
  if (*c == '"') {
    ++cur_;
    auto name = scan_string(key_scratch_);
    if (!name) return fail(name.error());
    return EnumHead{*name, false};
  }
  if (*c != '{') return fail(peek_error(kExpectedValue));
  if (auto r = enter(); !r) return fail(r.error());
  skip_ws();
  if (cur_ == end_) return fail(peek_error(kEofValue));
  if (*cur_ != '"') return fail(invalid_type("variant identifier"));
  ++cur_;
  auto name = scan_string(key_scratch_);
  if (!name) return fail(name.error());
  // The content is read like a member's value, so its colon is left to value_start.
  pending_colon_ = true;
  return EnumHead{*name, true};
}

Result<void> TextReader::end_enum() {
  skip_ws();
  if (cur_ == end_) return fail(pos_error(kEofObject));
  // A second member is not allowed, so a comma here is an error too.
  if (*cur_ != '}') return fail(pos_error(kExpectedValue));
  ++cur_;
  ++remaining_depth_;
  first_ = false;
  return {};
}

// Reads the unexpected value far enough to describe it. Literals, strings and numbers are consumed
// whole, so a malformed one yields its own syntax error instead of the type error. Arrays and
// objects are named from their opening bracket, which stays unconsumed.
Error TextReader::invalid_type(std::string_view expected) {
  auto c = value_start();
  if (!c) return c.error();
  std::string found;
  switch (*c) {
    case 'n':
      ++cur_;
      if (auto r = parse_ident("ull"); !r) return r.error();
      found = "null";
      break;
    case 't':
      ++cur_;
      if (auto r = parse_ident("rue"); !r) return r.error();
      found = "boolean `true`";
      break;
    case 'f':
      ++cur_;
      if (auto r = parse_ident("alse"); !r) return r.error();
      found = "boolean `false`";
      break;
    case '"': {
      ++cur_;
      auto s = scan_string(scratch_);
      if (!s) return s.error();
      found = found_string(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (*c != '-' && !is_digit(*c)) return peek_error(kExpectedValue);
      auto n = parse_number();
      if (!n) return n.error();
      found = found_number(*n);
      break;
    }
  }
  return pos_error(invalid_type_message(found, expected));
}

// Recursive reading of a kept value; the depth counter bounds the recursion.
Result<void> TextReader::parse_any(Value& out) {
  switch (*cur_) {
    case 'n':
      ++cur_;
      return parse_ident("ull");
    case 't':
      ++cur_;
      out = Value(true);
      return parse_ident("rue");
    case 'f':
      ++cur_;
      out = Value(false);
      return parse_ident("alse");
    case '"': {
      ++cur_;
      auto s = scan_string(scratch_);
      if (!s) return fail(s.error());
      out = Value(std::string(*s));
      return {};
    }
    case '[': {
      // Taking a level here is matched by the increment of remaining_depth_ after the closing
      // bracket. Error paths do not give it back.
      if (auto r = enter(); !r) return r;
      Array array;
      skip_ws();
      if (cur_ == end_) return fail(peek_error(kEofList));
      if (*cur_ == ']') {
        ++cur_;
      } else {
        for (;;) {
          // The element is created first and filled in place. Nested arrays build their own local
          // Array, so this reference stays valid during the call.
          if (auto r = parse_any(array.emplace_back()); !r) return r;
          skip_ws();
          if (cur_ == end_) return fail(peek_error(kEofList));
          if (*cur_ == ',') {
            ++cur_;
            skip_ws();
            if (cur_ == end_) return fail(peek_error(kEofValue));
            if (*cur_ == ']') return fail(peek_error(kTrailingComma));
            continue;
          }
          if (*cur_ == ']') {
            ++cur_;
            break;
          }
          return fail(peek_error(kExpectedListCommaOrEnd));
        }
      }
      ++remaining_depth_;
      out = Value(std::move(array));
      return {};
    }
    case '{': {
      if (auto r = enter(); !r) return r;
      Object object;
      skip_ws();
      if (cur_ == end_) return fail(peek_error(kEofObject));
      if (*cur_ == '}') {
        ++cur_;
      } else {
        for (;;) {
          if (*cur_ != '"') return fail(peek_error(kKeyMustBeString));
          ++cur_;
          auto key = scan_string(key_scratch_);
          if (!key) return fail(key.error());
          // The key is copied at once, since an object nested in the value reuses key_scratch_.
          // Repeated keys are not looked for here but left to the single dedupe call after the
          // last member.
          Value& member = object.emplace_back_unchecked(std::string(*key));
          skip_ws();
          if (cur_ == end_) return fail(peek_error(kEofObject));
          if (*cur_ != ':') return fail(peek_error(kExpectedColon));
          ++cur_;
          skip_ws();
          if (cur_ == end_) return fail(peek_error(kEofValue));
          if (auto r = parse_any(member); !r) return r;
          skip_ws();
          if (cur_ == end_) return fail(peek_error(kEofObject));
          if (*cur_ == ',') {
            ++cur_;
            skip_ws();
            if (cur_ == end_) return fail(peek_error(kEofValue));
            if (*cur_ == '}') return fail(peek_error(kTrailingComma));
            continue;
          }
          if (*cur_ == '}') {
            ++cur_;
            break;
          }
          return fail(peek_error(kExpectedObjectCommaOrEnd));
        }
        object.dedupe();
      }
      ++remaining_depth_;
      out = Value(std::move(object));
      return {};
    }
    default: {
      if (*cur_ != '-' && !is_digit(*cur_)) return fail(peek_error(kExpectedValue));
      auto n = parse_number();
      if (!n) return fail(n.error());
      switch (n->cls) {
        case Number::Class::unsigned_integer: out = Value(n->u); break;
        case Number::Class::signed_integer: out = Value::signed_raw(n->i); break;
        case Number::Class::floating: out = Value(n->d); break;
      }
      return {};
    }
  }
}

Result<Value> TextReader::read_value() {
  auto c = value_start();
  if (!c) return fail(c.error());
  Value v;
  if (auto r = parse_any(v); !r) return fail(r.error());
  return v;
}

// Numbers in skipped values: syntax only, any magnitude.
Result<void> TextReader::skip_number() {
  if (*cur_ == '-') ++cur_;
  if (cur_ == end_) return fail(pos_error(kInvalidNumber));
  const char first = *cur_++;
  if (first == '0') {
    if (cur_ != end_ && is_digit(*cur_)) return fail(peek_error(kInvalidNumber));
  } else if (first >= '1' && first <= '9') {
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
  } else {
    return fail(pos_error(kInvalidNumber));
  }
  if (cur_ != end_ && *cur_ == '.') {
    ++cur_;
    bool digit_seen = false;
    while (cur_ != end_ && is_digit(*cur_)) {
      ++cur_;
      digit_seen = true;
    }
    if (!digit_seen) return fail(peek_error(kInvalidNumber));
  }
  if (cur_ != end_ && (*cur_ == 'e' || *cur_ == 'E')) {
    ++cur_;
    if (cur_ != end_ && (*cur_ == '+' || *cur_ == '-')) ++cur_;
    if (cur_ == end_ || !is_digit(*cur_++)) return fail(pos_error(kInvalidNumber));
    while (cur_ != end_ && is_digit(*cur_)) ++cur_;
  }
  return {};
}

// Iterative: the open containers are kept on skip_stack_, so any depth is
// checked without recursion and without touching the nesting limit.
Result<void> TextReader::skip_value() {
  // This also consumes the colon when the skipped value belongs to a key that was just read.
  if (auto c = value_start(); !c) return fail(c.error());
  // A skip that failed earlier may have left open brackets behind.
  skip_stack_.clear();
  for (;;) {
    // A value starts here.
    skip_ws();
    if (cur_ == end_) return fail(peek_error(kEofValue));
    bool opened = false;
    switch (*cur_) {
      case 'n':
        ++cur_;
        if (auto r = parse_ident("ull"); !r) return r;
        break;
      case 't':
        ++cur_;
        if (auto r = parse_ident("rue"); !r) return r;
        break;
      case 'f':
        ++cur_;
        if (auto r = parse_ident("alse"); !r) return r;
        break;
      case '"': {
        ++cur_;
        // The content is dropped, but escapes, control characters and UTF-8 are still checked.
        if (auto s = scan_string(scratch_); !s) return fail(s.error());
        break;
      }
      case '[':
      case '{':
        skip_stack_.push_back(*cur_);
        ++cur_;
        opened = true;
        break;
      default:
        if (*cur_ != '-' && !is_digit(*cur_)) return fail(peek_error(kExpectedValue));
        if (auto r = skip_number(); !r) return r;
        break;
    }
    // After a value (or an opening bracket): close what ends here, or find the
    // place where the next value starts.
    bool accept_comma = !opened;
    for (;;) {
      // With no container open, the value just read was the whole one asked for. Whitespace after
      // it is not consumed.
      if (skip_stack_.empty()) return {};
      const char frame = skip_stack_.back();
      skip_ws();
      if (cur_ == end_) return fail(peek_error(frame == '[' ? kEofList : kEofObject));
      const char c = *cur_;
      // A comma needs a value before it. In [1,] it is consumed here and the bracket then fails as
      // a value, so the message is expected value, not trailing comma.
      if (c == ',' && accept_comma) {
        ++cur_;
        break;
      }
      if ((frame == '[' && c == ']') || (frame == '{' && c == '}')) {
        ++cur_;
        skip_stack_.pop_back();
        // A closed container is itself a complete value in its parent, so a comma or another
        // closing bracket may follow. In [[1]] this loop closes both levels in turn.
        accept_comma = true;
        continue;
      }
      if (accept_comma) return fail(peek_error(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd));
      break;
    }
    // The stack is not empty here, as the loop above returns when it is. Inside an object a key
    // and its colon come before the next value, so they are checked before going round again.
    if (skip_stack_.back() == '{') {
      skip_ws();
      if (cur_ == end_) return fail(peek_error(kEofObject));
      if (*cur_ != '"') return fail(peek_error(kKeyMustBeString));
      ++cur_;
      if (auto s = scan_string(scratch_); !s) return fail(s.error());
      skip_ws();
      if (cur_ == end_) return fail(peek_error(kEofObject));
      if (*cur_ != ':') return fail(peek_error(kExpectedColon));
      ++cur_;
    }
  }
}

// Reads exactly one value and requires the text to end after it.
Result<Value> parse(std::string_view text) {
  TextReader reader(text);
  auto value = reader.read_value();
  if (!value) return value;
  if (auto r = reader.finish(); !r) return fail(r.error());
  return value;
}

}  // namespace tolvex::json
