/*
 * Takes request text apart and converts bytes to and from text. For a form, multipart_boundary
 * reads the boundary from the Content-Type, parse_multipart cuts a complete body at it, and
 * parse_part_head reads each part's header lines; header_param serves the first and the last. The
 * upload sink in storage_upload.cpp uses the same two header functions but cuts the body itself,
 * so a change to the accepted form syntax has to be made in both parsers.
 */
#include "text_util.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <array>
#include <cstdint>

#include "base/text.h"
#include "http_message.h"

namespace tolvex::local_service {
namespace {

// Empty segments are kept, so a trailing slash counts: "/a/b" gives {"a", "b"}, "/a/" gives {"a",
// ""}, and both "/" and "" give {""}. The views point into `path` and are valid only as long as
// its text.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  if (!path.empty() && path.front() == '/') start = 1;
  while (start <= path.size()) {
    const std::size_t slash = path.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? path.size() : slash;
    out.push_back(path.substr(start, end - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::string_view trim(std::string_view s) { return ascii_trim(s, " \t"); }

// The value of `key` among "; key=value" parameters, quotes removed.
std::optional<std::string> header_param(std::string_view header, std::string_view key) {
  std::size_t pos = header.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = header.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim(rest.substr(0, next));
    // Only the first "=" separates key and value, so a value may itself contain "=".
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_iequals(trim(param.substr(0, eq)), key)) {
      std::string_view value = trim(param.substr(eq + 1));
      // The length test keeps a lone quote from counting as both the opening and the closing one.
      // A quoted empty value yields an empty string, not nullopt.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
    // `next` counts from the start of `rest`, which is pos + 1. In `form-data; name="f";
    // filename="a"` the first ";" is at 9 and `next` is 9, so the search goes on from 19, the
    // second ";".
    pos = next == std::string_view::npos ? std::string_view::npos : pos + 1 + next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> match_path(std::string_view pattern, std::string_view path) {
  const auto want = segments(pattern);
  const auto have = segments(path);
  if (want.size() != have.size()) return std::nullopt;
  std::vector<std::string> captures;
  for (std::size_t i = 0; i < want.size(); ++i) {
    if (want[i] == "*") {
      if (have[i].empty()) return std::nullopt;
      // Decoding comes after the split, so an encoded slash stays within its segment. Literal
      // segments are compared undecoded.
      captures.push_back(percent_decode(have[i], false));
    } else if (want[i] != have[i]) {
      return std::nullopt;
    }
  }
  return captures;
}

FormPart parse_part_head(std::string_view head) {
  FormPart part;
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
    const std::size_t colon = line.find(':');
    // A line without a colon is skipped, not refused.
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (ascii_iequals(name, "Content-Disposition")) {
      // A missing name becomes empty text, while a missing filename stays nullopt and so differs
      // from an empty one.
      part.name = header_param(value, "name").value_or("");
      part.filename = header_param(value, "filename");
    } else if (ascii_iequals(name, "Content-Type")) {
      part.content_type = std::string(value);
    }
  }
  return part;
}

std::optional<std::string> multipart_boundary(std::string_view content_type) {
  const std::string_view type = trim(content_type.substr(0, content_type.find(';')));
  if (!ascii_iequals(type, "multipart/form-data")) return std::nullopt;
  auto boundary = header_param(content_type, "boundary");
  if (!boundary || boundary->empty()) return std::nullopt;
  return boundary;
}

// With boundary b and the body --b CRLF H: x CRLF CRLF hi CRLF --b--, `pos` starts at 3, the head
// spans 5 to 9, the content 13 to 15, and `pos` moves to 20, where "--" ends the form.
Result<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary) {
  const std::string delimiter = "--" + std::string(boundary);
  std::vector<FormPart> parts;
  if (body.substr(0, delimiter.size()) != delimiter) return fail("multipart body does not start with its boundary");
  std::size_t pos = delimiter.size();
  const std::string separator = "\r\n" + delimiter;
  for (;;) {
    // `pos` never exceeds the body size, so substr cannot throw; at the very end it gives empty
    // text, which the next check refuses. Text after the closing "--" is ignored.
    if (body.substr(pos, 2) == "--") return parts;
    if (body.substr(pos, 2) != "\r\n") return fail("malformed multipart boundary line");
    pos += 2;
    const std::size_t head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string_view::npos) return fail("multipart part without a header end");
    FormPart part = parse_part_head(body.substr(pos, head_end - pos));
    const std::size_t content_start = head_end + 4;
    const std::size_t content_end = body.find(separator, content_start);
    if (content_end == std::string_view::npos) return fail("multipart part without a closing boundary");
    part.content = std::string(body.substr(content_start, content_end - content_start));
    parts.push_back(std::move(part));
    pos = content_end + separator.size();
  }
}

std::string base64_encode(std::string_view bytes) {
  // The standard alphabet with "=" padding; the length counts the terminating NUL.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  // The standard alphabet, with or without the "=" padding at the end. Any
  // other character (white space included), "=" before the end, or a last
  // character whose unused bits are set is refused.
  while (text.ends_with('=')) text.remove_suffix(1);
  // Four characters give three bytes, and a remainder of two or three gives one or two more, so 7
  // characters need 3 + 2 = 5 bytes.
  std::string out(text.size() / 4 * 3 + 2, '\0');
  std::size_t size = 0;
  // The first null means no characters are skipped; with the last null, sodium fails unless the
  // whole text was consumed.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &size, nullptr, sodium_base64_VARIANT_ORIGINAL_NO_PADDING) != 0) {
    return fail("invalid Base64 text");
  }
  out.resize(size);
  return out;
}

std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) {
    // The OpenSSL generator does not fail once seeded; an identifier that is
    // not random would still be unique within one run.
    static std::uint64_t counter = 0;
    ++counter;
    for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<unsigned char>(counter >> ((i % 8) * 8));
  }
  static constexpr std::array<char, 16> digits{'0', '1', '2', '3', '4', '5', '6', '7',
                                               '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
  std::string out;
  out.reserve(bytes * 2);
  for (const unsigned char b : raw) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

}  // namespace tolvex::local_service
