// net/ascii (internal to the module): ASCII case folding for the parts of a
// request that compare without regard to case (header names, schemes, hosts).
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace tolvex::net::detail {

inline char lower_char(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

inline bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return lower_char(x) == lower_char(y); });
}

}  // namespace tolvex::net::detail
