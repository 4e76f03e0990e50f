// tolvex-records: one entry per record name the tool accepts. Each entry reads
// the record from a JSON text (reader messages carry the position suffix) or
// from a json::Value (the store path) and gives back the written form as
// compact JSON, or the debug text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "json/record.h"
#include "json/value.h"

namespace tolvex::records_tool {

// One record name. `write_from_text` reads the whole text with the record's
// text reader and returns the written form (compact JSON, no line feed);
// `write_from_value` does the same from an already parsed value;
// `debug_from_text` and `debug_from_value` return the debug text instead. A
// record that nothing writes is printed with its main keys in declaration
// order.
struct Entry {
  std::string name;
  std::function<Result<std::string>(std::string_view text)> write_from_text;
  std::function<Result<std::string>(const json::Value& value)> write_from_value;
  std::function<Result<std::string>(std::string_view text)> debug_from_text;
  std::function<Result<std::string>(const json::Value& value)> debug_from_value;
};

// The written form (compact JSON) of a record read, or the reading error.
template <class T>
Result<std::string> write_record(const Result<T>& read) {
  if (!read) return fail(read.error());
  return json::to_text(*read);
}

// The debug text of a record read, or the reading error.
template <class T>
Result<std::string> debug_record(const Result<T>& read) {
  if (!read) return fail(read.error());
  return json::debug_text(*read);
}

// A record (or a list of records) read with its own description and written
// the same way.
template <class T>
Entry entry(std::string name) {
  return Entry{
      std::move(name),
      [](std::string_view text) { return write_record(json::from_text<T>(text)); },
      [](const json::Value& value) { return write_record(json::from_value<T>(value)); },
      [](std::string_view text) { return debug_record(json::from_text<T>(text)); },
      [](const json::Value& value) { return debug_record(json::from_value<T>(value)); },
  };
}

// Entries of the two record halves; the tool lists them in this order.
std::vector<Entry> entries_a();
std::vector<Entry> entries_b();

}  // namespace tolvex::records_tool
