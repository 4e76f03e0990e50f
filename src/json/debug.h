// json/debug.h: debug texts of records and values for log lines, in the form
// `Type { a: 1, b: Some("x"), c: None }`.
#pragma once

#include <string>
#include <string_view>

namespace tolvex::json {

// Appends s in double quotes with \", \\, \n, \r, \t, \0 and other control
// characters escaped (\u{1b}); other characters as they are.
void append_debug_string(std::string& out, std::string_view s);
[[nodiscard]] std::string debug_string(std::string_view s);

// Appends the debug text of any value a record can hold (defined in record.h).
template <class T>
void append_debug(std::string& out, const T& value);

// Builds `Name { a: 1, b: None }` field by field, for types that write their
// debug text by hand (for example to leave a secret out).
//
//   std::string s;
//   DebugStruct(s, "Token").field("kind", kind).field_text("secret", "<hidden>").finish();
class DebugStruct {
 public:
  DebugStruct(std::string& out, std::string_view name) : out_(out) { out_.append(name); }

  template <class T>
  DebugStruct& field(std::string_view name, const T& value) {
    start_field(name);
    append_debug(out_, value);
    return *this;
  }
  // A field whose value text is given as is.
  DebugStruct& field_text(std::string_view name, std::string_view text) {
    start_field(name);
    out_.append(text);
    return *this;
  }
  void finish() {
    if (any_) out_.append(" }");
  }

 private:
  void start_field(std::string_view name) {
    out_.append(any_ ? ", " : " { ");
    any_ = true;
    out_.append(name).append(": ");
  }

  std::string& out_;
  bool any_ = false;
};

}  // namespace tolvex::json
