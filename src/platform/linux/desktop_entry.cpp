/*
 * Edits desktop-entry text as a list of lines, without building a parsed model, so lines that do
 * not matter to a request are passed through as they are. Lookup and replacement both walk the
 * lines and remember whether the last group header was the wanted one; a key counts only inside
 * its group. Lookup undoes the value escaping itself, while replacement writes the value it is
 * given, so an Exec argument has to be quoted first and escaped second.
 */
#include "platform/linux/desktop_entry.h"

#include <vector>

#include "base/text.h"

namespace tolvex::platform::linux_impl {
namespace {

// The views point into `content`, which must outlive them. A final newline adds no empty line:
// "a\n" gives one line, "a\n\nb" gives three, and empty content gives none.
std::vector<std::string_view> split_lines(std::string_view content) {
  std::vector<std::string_view> lines;
  while (!content.empty()) {
    auto end = content.find('\n');
    lines.push_back(content.substr(0, end));
    if (end == std::string_view::npos) break;
    content.remove_prefix(end + 1);
  }
  return lines;
}

// A line's blanks and tabs at both ends, and a carriage return left at its end.
std::string_view trim(std::string_view text) { return ascii_trim_end(ascii_trim_start(text, " \t"), " \t\r"); }

bool is_group_header(std::string_view line) {
  line = trim(line);
  return line.size() >= 2 && line.front() == '[' && line.back() == ']';
}

bool is_group(std::string_view line, std::string_view group) {
  line = trim(line);
  return is_group_header(line) && line.substr(1, line.size() - 2) == group;
}

// The raw value when `line` is `key=value` (spaces around '=' allowed).
std::optional<std::string_view> key_value(std::string_view line, std::string_view key) {
  auto text = trim(line);
  if (!text.starts_with(key)) return std::nullopt;
  auto rest = trim(text.substr(key.size()));
  // The character after the key rejects longer keys with the same start: for "Name", the line
  // "Name[de]=x" leaves "[de]=x", which does not begin with '='.
  if (rest.empty() || rest.front() != '=') return std::nullopt;
  rest.remove_prefix(1);
  return ascii_trim_start(rest, " \t");
}

}  // namespace

std::string escape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Reading trims blanks after '=', so a plain leading space would be lost; spaces further in
      // survive unescaped.
      case ' ': out += i == 0 ? "\\s" : " "; break;
      default: out += c;
    }
  }
  return out;
}

std::string unescape_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // A backslash that ends the text has nothing to escape and is kept.
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    switch (text[++i]) {
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 's': out += ' '; break;
      // An unknown escape keeps its backslash, so "\;" comes back unchanged.
      default: out += '\\', out += text[i];
    }
  }
  return out;
}

std::string quote_exec_argument(std::string_view argument) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // Without quotes an empty argument would vanish from the command line.
  bool needs_quotes = argument.empty() || argument.find_first_of(kReserved) != std::string_view::npos;
  std::string out;
  if (needs_quotes) out += '"';
  for (char c : argument) {
    if (needs_quotes && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    // '%' starts a field code in Exec, quoted or not; it forces no quotes by itself, so 50%
    // becomes 50%%.
    if (c == '%') out += '%';
    out += c;
  }
  if (needs_quotes) out += '"';
  return out;
}

std::optional<std::string> find_key(std::string_view content, std::string_view group, std::string_view key) {
  bool in_group = false;
  for (auto line : split_lines(content)) {
    if (is_group_header(line)) {
      in_group = is_group(line, group);
      continue;
    }
    if (!in_group) continue;
    if (auto value = key_value(line, key)) return unescape_value(*value);
  }
  return std::nullopt;
}

std::string set_key(std::string_view content, std::string_view group, std::string_view key,
                    std::string_view raw_value) {
  std::string entry = std::string(key) + "=" + std::string(raw_value);
  auto lines = split_lines(content);
  std::vector<std::string> out;
  bool in_group = false;
  bool seen_group = false;
  bool done = false;
  for (auto line : lines) {
    if (is_group_header(line)) {
      // The group ends here without the key. The entry goes in before this header is appended:
      // with "[A]", "x=1", a blank line and "[B]", it lands right after "x=1" and the blank line
      // still separates the groups.
      if (in_group && !done) {
        // Place the key after the group's last non-blank line.
        auto at = out.end();
        while (at != out.begin() && trim(*(at - 1)).empty()) --at;
        out.insert(at, entry);
        done = true;
      }
      in_group = is_group(line, group);
      seen_group = seen_group || in_group;
      out.emplace_back(line);
      continue;
    }
    if (in_group && !done && key_value(line, key)) {
      out.push_back(entry);
      done = true;
      continue;
    }
    out.emplace_back(line);
  }
  if (!done) {
    // A wanted group followed by another header was already served in the loop, so what remains is
    // a missing group or one that runs to the end.
    if (!seen_group) {
      if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
      out.push_back("[" + std::string(group) + "]");
      out.push_back(entry);
    } else {
      // The group is the last one: place the key after its last non-blank line.
      auto at = out.end();
      while (at != out.begin() && trim(*(at - 1)).empty()) --at;
      out.insert(at, entry);
    }
  }
  std::string result;
  // Every line gets a newline, so content that lacked the final one gains it.
  for (const auto& line : out) result.append(line).append("\n");
  return result;
}

}  // namespace tolvex::platform::linux_impl
