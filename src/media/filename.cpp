#include "media/filename.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>

#include "base/text.h"

namespace tolvex::media {
namespace {

// Length in bytes of the UTF-8 sequence starting at `s[i]`; 1 for a byte that
// does not start a complete sequence (kept as it is).
std::size_t sequence_length(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t n = 1;
  if ((lead & 0xE0U) == 0xC0U) {
    n = 2;
  } else if ((lead & 0xF0U) == 0xE0U) {
    n = 3;
  } else if ((lead & 0xF8U) == 0xF0U) {
    n = 4;
  }
  if (n == 1 || i + n > s.size()) return 1;
  for (std::size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0U) != 0x80U) return 1;
  }
  return n;
}

// The last path component without its extension, as a path library gives
// it; empty when the title names no file (for example "a/..").
std::string_view path_stem(std::string_view title) {
  std::string_view name;
  std::size_t end = title.size();
  while (end > 0) {
    std::size_t start = end;
    while (start > 0 && title[start - 1] != '/' && title[start - 1] != '\\') --start;
    std::string_view part = title.substr(start, end - start);
    end = start == 0 ? 0 : start - 1;
    if (part.empty() || part == ".") continue;
    name = part;
    break;
  }
  if (name.empty() || name == "..") return {};
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

bool is_forbidden_ascii(unsigned char c) {
  static constexpr std::string_view kForbidden = "/?<>\\:*|\"";
  return c < 0x20 || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

// C1 control characters U+0080 to U+009F, encoded as C2 80 to C2 9F.
bool is_c1_control(std::string_view seq) {
  return seq.size() == 2 && static_cast<unsigned char>(seq[0]) == 0xC2 &&
         static_cast<unsigned char>(seq[1]) <= 0x9F;
}

// CON, PRN, AUX, NUL, COM0-9, LPT0-9, alone or followed by an extension.
bool is_windows_reserved(std::string_view name) {
  const auto base = name.substr(0, name.find('.'));
  static constexpr std::array<std::string_view, 4> kPlain = {"con", "prn", "aux", "nul"};
  for (auto r : kPlain) {
    if (ascii_iequals(base, r)) return true;
  }
  if (base.size() == 4 && std::isdigit(static_cast<unsigned char>(base[3])) != 0) {
    return ascii_iequals(base.substr(0, 3), "com") || ascii_iequals(base.substr(0, 3), "lpt");
  }
  return false;
}

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a
// character boundary.
std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto n = sequence_length(s, i);
    if (i + n > max_bytes) break;
    i += n;
  }
  return s.substr(0, i);
}

std::string_view cut_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; i < s.size() && count < max_chars; ++count) i += sequence_length(s, i);
  return s.substr(0, i);
}

// A title of dots and white space only ("..", "   ") names nothing.
bool names_nothing(std::string_view stem) {
  return stem.find_first_not_of(". \t\n\r\v\f") == std::string_view::npos;
}

// The rule of both helpers on the text it keeps.
std::string sanitize_text(std::string_view stem, std::size_t max_chars) {
  if (names_nothing(stem)) return "recording";
  std::string out;
  out.reserve(stem.size());
  for (std::size_t i = 0; i < stem.size();) {
    const auto n = sequence_length(stem, i);
    const auto seq = stem.substr(i, n);
    if ((n == 1 && is_forbidden_ascii(static_cast<unsigned char>(seq[0]))) || is_c1_control(seq)) {
      out.push_back('_');
    } else {
      out.append(seq);
    }
    i += n;
  }
  if (!out.empty() && std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) out = "_";
  if (is_windows_reserved(out)) out = "_";
  const auto kept = out.find_last_not_of(". ");
  if (kept == std::string::npos && !out.empty()) {
    out = "_";
  } else if (kept != std::string::npos && kept + 1 < out.size()) {
    out.erase(kept + 1);
    out.push_back('_');
  }
  out = std::string(cut_bytes(out, 255));

  std::string result(ascii_trim(out));
  if (result.size() > max_chars) {
    result = std::string(cut_chars(result, max_chars));
    while (!result.empty() && (result.back() == '_' || result.back() == '.')) result.pop_back();
  }
  if (result.empty()) return "recording";
  return result;
}

}  // namespace

std::string sanitize_recording_filename(std::string_view title) {
  std::string_view stem = path_stem(title);
  if (stem.empty()) stem = title;
  return sanitize_text(stem, kMaxRecordingStemChars);
}

std::string sanitize_recording_title(std::string_view title, std::size_t max_chars) {
  return sanitize_text(title, max_chars);
}

bool is_recording_file_in(const std::filesystem::path& file, const std::vector<std::filesystem::path>& folders) {
  namespace fs = std::filesystem;
  if (!file.is_absolute() || !file.has_filename()) return false;
  for (const auto& part : file) {
    if (part == "." || part == "..") return false;
  }
  const auto extension = file.extension();
  if (extension != ".m4a" && extension != ".mp4") return false;
  std::error_code ec;
  if (fs::is_symlink(fs::symlink_status(file, ec))) return false;
  const auto parent = fs::weakly_canonical(file.parent_path(), ec);
  if (ec) return false;
  for (const auto& folder : folders) {
    if (folder.empty()) continue;
    const auto root = fs::weakly_canonical(folder, ec);
    if (ec) continue;
    auto [in_root, in_parent] = std::mismatch(root.begin(), root.end(), parent.begin(), parent.end());
    (void)in_parent;
    if (in_root == root.end()) return true;
  }
  return false;
}

}  // namespace tolvex::media
