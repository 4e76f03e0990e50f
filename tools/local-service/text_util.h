// local-service/text_util: small text helpers the handlers share: path
// patterns, multipart form bodies, Base64 and random identifiers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tolvex::local_service {

// Matches `path` against `pattern`, segment by segment: "*" matches exactly one
// non-empty segment, every other segment must be equal. On a match the
// segments matched by "*" are returned in order.
//
//   match_path("/sessions/*", "/sessions/abc")  // {"abc"}
//   match_path("/sessions/*", "/sessions/a/b")  // nullopt
[[nodiscard]] std::optional<std::vector<std::string>> match_path(std::string_view pattern,
                                                                 std::string_view path);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string content;
};

// The name, file name and content type of one part from its header lines
// (the text between the boundary line and the empty line, CRLF-separated).
[[nodiscard]] FormPart parse_part_head(std::string_view head);

// The boundary parameter of a multipart Content-Type, when it is one.
[[nodiscard]] std::optional<std::string> multipart_boundary(std::string_view content_type);
// Splits a multipart/form-data body into its parts, in order.
[[nodiscard]] Result<std::vector<FormPart>> parse_multipart(std::string_view body, std::string_view boundary);

// Base64 in the standard alphabet ("+", "/"). The encoding is padded with
// "="; decoding takes the text with or without that padding and refuses any
// other text.
[[nodiscard]] std::string base64_encode(std::string_view bytes);
[[nodiscard]] Result<std::string> base64_decode(std::string_view text);

// `bytes` random bytes as lower-case hexadecimal (twice as many characters).
[[nodiscard]] std::string random_hex(std::size_t bytes);

}  // namespace tolvex::local_service
