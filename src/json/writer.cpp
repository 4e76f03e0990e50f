#include "json/writer.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/utf.h"
#include "json/string_scan.h"

namespace tolvex::json {

namespace {

// Appends at most `max` bytes, written by `fill` from the pointer it is given
// (it returns the end of what it wrote): one capacity check and no copy
// through a temporary for the small pieces the writers are made of.
template <class F>
inline void append_direct(std::string& out, std::size_t max, F&& fill) {
  const std::size_t old = out.size();
  out.resize_and_overwrite(old + max, [&](char* data, std::size_t) {
    return static_cast<std::size_t>(fill(data + old) - data);
  });
}

// Copies s to p. Short texts (most keys and values) are copied with two
// overlapping fixed-size moves instead of a call to memcpy.
inline char* put(char* p, std::string_view s) noexcept {
  const char* q = s.data();
  const std::size_t n = s.size();
  if (n > 16) {
    std::memcpy(p, q, n);
  } else if (n >= 8) {
    std::uint64_t head = 0;
    std::uint64_t tail = 0;
    std::memcpy(&head, q, 8);
    std::memcpy(&tail, q + n - 8, 8);
    std::memcpy(p, &head, 8);
    std::memcpy(p + n - 8, &tail, 8);
  } else if (n >= 4) {
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, q, 4);
    std::memcpy(&tail, q + n - 4, 4);
    std::memcpy(p, &head, 4);
    std::memcpy(p + n - 4, &tail, 4);
  } else if (n > 0) {
    p[0] = q[0];
    p[n / 2] = q[n / 2];
    p[n - 1] = q[n - 1];
  }
  return p + n;
}

// Lays out shortest digits: `digits` (no sign, no point) times 10^(exp10 - len + 1).
// Writes at most kMaxShortest bytes.
constexpr std::size_t kMaxShortest = 48;

char* layout_decimal(char* p, bool negative, std::string_view digits, int exp10) {
  if (negative) *p++ = '-';
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - length + 1;  // value = digits * 10^k
  const int kk = length + k;         // position of the decimal point
  if (k >= 0 && kk <= 16) {
    p = put(p, digits);
    std::memset(p, '0', static_cast<std::size_t>(k));
    p += k;
    return put(p, ".0");
  }
  if (kk > 0 && kk <= 16) {
    p = put(p, digits.substr(0, static_cast<std::size_t>(kk)));
    *p++ = '.';
    return put(p, digits.substr(static_cast<std::size_t>(kk)));
  }
  if (kk > -5 && kk <= 0) {
    p = put(p, "0.");
    std::memset(p, '0', static_cast<std::size_t>(-kk));
    p += -kk;
    return put(p, digits);
  }
  *p++ = digits[0];
  if (length > 1) {
    *p++ = '.';
    p = put(p, digits.substr(1));
  }
  *p++ = 'e';
  return std::to_chars(p, p + 8, kk - 1).ptr;
}

// Writes the shortest form of a finite value (at most kMaxShortest bytes).
template <class F>
char* put_shortest(char* p, F value) {
  if (value == 0) return put(p, std::signbit(value) ? "-0.0" : "0.0");
  const bool negative = std::signbit(value);
  const F magnitude = negative ? -value : value;
  char digits[32];
  // An integer below 2^53 (2^24 for a float) is its own shortest form: every
  // integer up to there is a value of the type, so a text with fewer digits
  // names another one. Its digits without the trailing zeros are what the
  // shortest conversion gives.
  constexpr F kExactIntegers = static_cast<F>(std::uint64_t{1} << std::numeric_limits<F>::digits);
  if (magnitude < kExactIntegers && magnitude == std::trunc(magnitude)) {
    const char* end = std::to_chars(digits, digits + sizeof digits, static_cast<std::uint64_t>(magnitude)).ptr;
    const int exp10 = static_cast<int>(end - digits) - 1;
    while (end[-1] == '0') --end;
    return layout_decimal(p, negative, std::string_view(digits, static_cast<std::size_t>(end - digits)), exp10);
  }
  // Otherwise the shortest digits in scientific form: "d[.ddd]e[+-]xx".
  char buf[64];
  const char* text = buf;
  const char* end = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific).ptr;
  const char* e = text + 1;
  std::size_t n = 1;
  digits[0] = text[0];
  if (*e == '.') {
    ++e;
    while (*e != 'e') digits[n++] = *e++;
  }
  ++e;  // past 'e'
  const bool exp_negative = *e == '-';
  ++e;  // past the sign
  int exp10 = 0;
  for (; e != end; ++e) exp10 = exp10 * 10 + (*e - '0');
  return layout_decimal(p, negative, std::string_view(digits, n), exp_negative ? -exp10 : exp10);
}

template <class F>
void append_shortest(std::string& out, F value, bool comma = false) {
  append_direct(out, kMaxShortest + 1, [&](char* p) {
    if (comma) *p++ = ',';
    return put_shortest(p, value);
  });
}

constexpr char kHex[] = "0123456789abcdef";

// 0: copied as is; 'x': the start of a multi-byte sequence, checked;
// otherwise the character after the backslash ('u' for \u00xx).
constexpr auto kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 'x';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

void write_value(std::string& out, const Value& v);

// `comma` + the quoted key + ':'; a key that needs no escape is written with
// its quotes, the comma before it and the colon after it in one append.
void append_key(std::string& out, std::string_view k, bool comma) {
  if (detail::all_plain(k.data(), k.size())) {
    append_direct(out, k.size() + 4, [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      p = put(p, k);
      *p++ = '"';
      *p++ = ':';
      return p;
    });
    return;
  }
  if (comma) out.push_back(',');
  append_quoted(out, k);
  out.push_back(':');
}

// `comma` + the integer, in one append.
template <class I>
void append_integer(std::string& out, I n, bool comma) {
  append_direct(out, 24, [&](char* p) {
    if (comma) *p++ = ',';
    return std::to_chars(p, p + 22, n).ptr;
  });
}

// `comma` + the quoted string. A string without bytes to escape or check is
// copied in one piece.
void append_string(std::string& out, std::string_view s, bool comma) {
  if (detail::all_plain(s.data(), s.size())) {
    append_direct(out, s.size() + 3, [&](char* p) {
      if (comma) *p++ = ',';
      *p++ = '"';
      p = put(p, s);
      *p++ = '"';
      return p;
    });
    return;
  }
  if (comma) out.push_back(',');
  append_quoted(out, s);
}

void write_compact_array(std::string& out, const Array& a) {
  out.push_back('[');
  bool first = true;
  for (const auto& e : a) {
    if (!first) out.push_back(',');
    first = false;
    write_value(out, e);
  }
  out.push_back(']');
}

void write_compact_object(std::string& out, const Object& o) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, e] : o) {
    append_key(out, k, !first);
    first = false;
    write_value(out, e);
  }
  out.push_back('}');
}

void append_u64(std::string& out, std::uint64_t n) { append_integer(out, n, false); }
void append_i64(std::string& out, std::int64_t n) { append_integer(out, n, false); }

void append_number_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out.append("null");
  } else {
    append_double(out, d);
  }
}

void write_value(std::string& out, const Value& v) {
  switch (v.type()) {
    case Value::Type::null: out.append("null"); break;
    case Value::Type::boolean: out.append(v.bool_unchecked() ? "true" : "false"); break;
    case Value::Type::unsigned_integer: append_u64(out, v.u64_unchecked()); break;
    case Value::Type::signed_integer: append_i64(out, v.i64_unchecked()); break;
    case Value::Type::floating: append_number_double(out, v.double_unchecked()); break;
    case Value::Type::string: append_string(out, v.string_unchecked(), false); break;
    case Value::Type::array: write_compact_array(out, v.array_unchecked()); break;
    case Value::Type::object: write_compact_object(out, v.object_unchecked()); break;
  }
}

}  // namespace

void append_double(std::string& out, double d) { append_shortest(out, d); }
void append_float(std::string& out, float f) { append_shortest(out, f); }

void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  for (;;) {
    p += detail::plain_run(p, end);
    if (p == end) break;
    const char esc = kEscape[static_cast<unsigned char>(*p)];
    if (esc == 'x') {
      bool valid = false;
      const std::size_t length = utf8_prefix(p, end, valid);
      if (!valid) {
        out.append(run, p);
        out.append(kReplacementCharacter);
        run = p + length;
      }
      p += length;
      continue;
    }
    out.append(run, p);
    out.push_back('\\');
    out.push_back(esc);
    if (esc == 'u') {
      const auto c = static_cast<unsigned char>(*p);
      out.append("00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
    ++p;
    run = p;
  }
  out.append(run, end);
  out.push_back('"');
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of the bytes not yet copied
  while (p != end) {
    if (static_cast<unsigned char>(*p) < 0x80) {
      ++p;
      continue;
    }
    bool valid = false;
    const std::size_t length = utf8_prefix(p, end, valid);
    if (!valid) {
      out.append(run, p);
      out.append(kReplacementCharacter);
      run = p + length;
    }
    p += length;
  }
  out.append(run, end);
  return out;
}

void Writer::newline_indent() {
  out_.push_back('\n');
  out_.append(has_items_.size() * 2, ' ');
}

bool Writer::take_comma() {
  if (after_key_) {
    after_key_ = false;
    return false;
  }
  if (has_items_.empty()) return false;
  const bool comma = has_items_.back() != 0;
  has_items_.back() = 1;
  return comma;
}

void Writer::before_value() {
  const bool in_container = !after_key_ && !has_items_.empty();
  if (take_comma()) out_.push_back(',');
  if (style_ == Style::pretty && in_container) newline_indent();
}

// The compact style writes a value's comma with the value, in one append.
void Writer::null() {
  if (style_ == Style::compact) {
    out_.append(take_comma() ? ",null" : "null");
    return;
  }
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  if (style_ == Style::compact) {
    const bool comma = take_comma();
    out_.append(b ? (comma ? ",true" : "true") : (comma ? ",false" : "false"));
    return;
  }
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::integer(std::int64_t n) {
  if (style_ == Style::compact) {
    append_integer(out_, n, take_comma());
    return;
  }
  before_value();
  append_i64(out_, n);
}

void Writer::unsigned_integer(std::uint64_t n) {
  if (style_ == Style::compact) {
    append_integer(out_, n, take_comma());
    return;
  }
  before_value();
  append_u64(out_, n);
}

void Writer::floating(double d) {
  if (style_ == Style::compact && std::isfinite(d)) {
    append_shortest(out_, d, take_comma());
    return;
  }
  before_value();
  append_number_double(out_, d);
}

void Writer::floating(float f) {
  before_value();
  if (!std::isfinite(f)) {
    out_.append("null");
  } else {
    append_float(out_, f);
  }
}

void Writer::string(std::string_view s) {
  if (style_ == Style::compact) {
    append_string(out_, s, take_comma());
    return;
  }
  before_value();
  append_string(out_, s, false);
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  has_items_.push_back(0);
}

void Writer::end_array() {
  const bool had = has_items_.back() != 0;
  has_items_.pop_back();
  if (style_ == Style::pretty && had) newline_indent();
  out_.push_back(']');
}

void Writer::begin_object() {
  before_value();
  out_.push_back('{');
  has_items_.push_back(0);
}

void Writer::key(std::string_view k) {
  if (style_ == Style::compact) {
    append_key(out_, k, take_comma());
    after_key_ = true;
    return;
  }
  before_value();
  append_quoted(out_, k);
  out_.append(": ");
  after_key_ = true;
}

void Writer::end_object() {
  const bool had = has_items_.back() != 0;
  has_items_.pop_back();
  if (style_ == Style::pretty && had) newline_indent();
  out_.push_back('}');
}

void Writer::value(const Value& v) {
  if (style_ == Style::compact) {
    before_value();
    write_value(out_, v);
    return;
  }
  switch (v.type()) {
    case Value::Type::array:
      begin_array();
      for (const auto& e : v.array_unchecked()) value(e);
      end_array();
      break;
    case Value::Type::object:
      begin_object();
      for (const auto& [k, e] : v.object_unchecked()) {
        key(k);
        value(e);
      }
      end_object();
      break;
    default:
      before_value();
      write_value(out_, v);
      break;
  }
}

std::string to_string(const Value& v) {
  std::string out;
  detail::OutputSizeHint hint(detail::last_text_size<Value>(Writer::Style::compact), out);
  write_value(out, v);
  hint.done(out);
  return out;
}

std::string to_pretty_string(const Value& v) {
  std::string out;
  detail::OutputSizeHint hint(detail::last_text_size<Value>(Writer::Style::pretty), out);
  Writer w(out, Writer::Style::pretty);
  w.value(v);
  hint.done(out);
  return out;
}

}  // namespace tolvex::json
