// tolvex-records: one entry per record name the tool accepts. Each entry reads
// the record from a JSON text (reader messages carry the position suffix) or
// from a json::Value (the store path) and gives back the written form as
// compact JSON, or the debug text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/value.h"

namespace tolvex::records_tool {

// One record name. `write_from_text` reads the whole text with the record's
// text reader and returns the written form (compact JSON, no line feed);
// `write_from_value` does the same from an already parsed value;
// `debug_from_text` returns the debug text instead. A record that nothing
// writes is printed with its main keys in declaration order.
struct Entry {
  std::string name;
  std::function<Result<std::string>(std::string_view text)> write_from_text;
  std::function<Result<std::string>(const json::Value& value)> write_from_value;
  std::function<Result<std::string>(std::string_view text)> debug_from_text;
};

// Entries of the two record halves; the tool lists them in this order.
std::vector<Entry> entries_a();
std::vector<Entry> entries_b();

}  // namespace tolvex::records_tool
