// Helpers for the record tables: read a JSON text through the value path (as
// the stores do) or the text path, and give back the written form, or
// "error: " followed by the reader's message.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "json/reader.h"
#include "json/record.h"

namespace tolvex::records::testing {

template <class T>
std::string via_value(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return "parse error: " + v.error().message();
  auto r = json::from_value<T>(*v);
  if (!r) return "error: " + r.error().message();
  auto out = json::to_text(*r);
  if (!out) return "write error: " + out.error().message();
  return *out;
}

template <class T>
std::string via_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (!r) return "error: " + r.error().message();
  auto out = json::to_text(*r);
  if (!out) return "write error: " + out.error().message();
  return *out;
}

// Owns its texts, so that a table may be built from temporaries.
struct Case {
  std::string label;
  std::string input;
  std::string expected;  // written form, or "error: ..." / a prefix of it
  bool text_only = false;  // repeated keys: a parsed value keeps only the later one
};

// Written form equal, or the error text starting with `expected`.
inline bool matches(const std::string& got, std::string_view expected) {
  if (expected.starts_with("error: ")) return std::string_view(got).starts_with(expected);
  return got == expected;
}

// Runs one case through the text path and (unless text_only) the value path.
template <class T>
void check_case(const Case& c) {
  SCOPED_TRACE(c.label);
  const std::string text = via_text<T>(c.input);
  EXPECT_TRUE(matches(text, c.expected)) << "text path: " << text;
  if (!c.text_only) {
    const std::string value = via_value<T>(c.input);
    EXPECT_TRUE(matches(value, c.expected)) << "value path: " << value;
  }
}

}  // namespace tolvex::records::testing
