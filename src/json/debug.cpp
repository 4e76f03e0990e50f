/*
 * Escapes text for log lines byte by byte, appending to the caller's string so that longer texts
 * build up in one buffer.
 */
#include "json/debug.h"

namespace tolvex::json {

void append_debug_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the `< 0x20` test
    // below.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out.append("\\u{");
          if (c >= 0x10) out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          out.push_back('}');
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

std::string debug_string(std::string_view s) {
  std::string out;
  append_debug_string(out, s);
  return out;
}

}  // namespace tolvex::json
