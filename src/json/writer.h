// json/writer.h: JSON text output, compact or pretty, and the shortest
// round-trip number forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace tolvex::json {

// Appends the shortest text that reads back as the same double, with ".0"
// added when it would look like an integer ("1.0", "0.1", "1e16", "1.5e-7").
// Callers handle non-finite values.
void append_double(std::string& out, double d);
// The same for a single-precision number (shortest for the float).
void append_float(std::string& out, float f);
// Appends a JSON string literal: quote, backslash and control characters
// escaped (\b \f \n \r \t, others as \u00xx), UTF-8 as is. Bytes that are not
// UTF-8 never reach the output: each maximal ill-formed part (a byte that
// cannot start a sequence, or the longest start of a sequence that breaks
// off) becomes one U+FFFD, so the text is always valid JSON.
//   append_quoted(out, "a\xFFb")      // "a\u{FFFD}b" as UTF-8
//   append_quoted(out, "\xE2\x82z")  // one U+FFFD, then z
void append_quoted(std::string& out, std::string_view s);
// `s` with each maximal ill-formed UTF-8 part replaced by one U+FFFD, by the
// rule of append_quoted; valid text comes back unchanged.
[[nodiscard]] std::string utf8_lossy(std::string_view s);

// Streams JSON text into a string the caller owns. Compact style has no
// whitespace; pretty style indents by two spaces with ": " after keys (the
// form of the store files). A failure (e.g. a path that is not UTF-8) is kept
// and reported by status(); output after a failure is meaningless.
// Not thread-safe.
//
//   std::string out;
//   Writer w(out);
//   w.begin_object(); w.key("a"); w.integer(1); w.end_object();  // {"a":1}
class Writer {
 public:
  enum class Style : std::uint8_t { compact, pretty };

  explicit Writer(std::string& out, Style style = Style::compact) : out_(out), style_(style) {}

  void null();
  void boolean(bool b);
  void integer(std::int64_t n);
  void unsigned_integer(std::uint64_t n);
  // Non-finite numbers are written as null.
  void floating(double d);
  void floating(float f);
  void string(std::string_view s);
  void begin_array();
  void end_array();
  void begin_object();
  void key(std::string_view k);
  void end_object();
  void value(const Value& v);

  void fail(Error error) {
    if (!error_) error_ = std::move(error);
  }
  [[nodiscard]] bool failed() const noexcept { return error_.has_value(); }
  [[nodiscard]] Result<void> status() const {
    if (error_) return std::unexpected(*error_);
    return {};
  }

 private:
  // Whether a comma goes before the next value; notes that the container has one.
  [[nodiscard]] bool take_comma();
  void before_value();
  void newline_indent();

  std::string& out_;
  Style style_;
  // Per open container: whether it has a member yet (1) or not (0).
  std::vector<std::uint8_t> has_items_;
  bool after_key_ = false;
  std::optional<Error> error_;
};

namespace detail {
// The size of the last text written for one type and style on this thread.
// The next text is reserved at that size before it is written, so a large one
// is not grown by doubling (each step a new allocation, a copy and fresh
// pages); one left with more than twice its size in spare room gives it back.
class OutputSizeHint {
 public:
  OutputSizeHint(std::size_t& last, std::string& out) : last_(last) {
    if (last_ > out.capacity()) out.reserve(last_);
  }
  void done(std::string& out) {
    last_ = out.size();
    if (out.capacity() > kKeptSpareBytes && out.capacity() / 2 > out.size()) out.shrink_to_fit();
  }

 private:
  static constexpr std::size_t kKeptSpareBytes = 4096;
  std::size_t& last_;
};

template <class T>
[[nodiscard]] std::size_t& last_text_size(Writer::Style style) noexcept {
  thread_local std::size_t sizes[2] = {0, 0};
  return sizes[style == Writer::Style::compact ? 0 : 1];
}
}  // namespace detail

// Compact text of a generic value.
[[nodiscard]] std::string to_string(const Value& v);
// Pretty text of a generic value.
[[nodiscard]] std::string to_pretty_string(const Value& v);

}  // namespace tolvex::json
